// tolvane-sim as a program: COMMAND's exit status passes through, COMMAND finds the
// world in its environment, scenario mistakes stop it at once with the line named,
// scripts run their timeline and events, flash and received images are loaded and
// saved, SIGTERM stops it cleanly, --as-user drops to that user.
//
// Started with --send-hid-image FILE, this program is instead a minimal host that sends
// FILE to the application device with the firmware transfer protocol (status, boot,
// header, acknowledged 60-byte blocks, completion).
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "HidAppDevice.h"   // ImageCrc32
#include "SimClient.h"
#include "SimTestSupport.h"

// Starts the simulator as a child process and judges it from outside, by its exit status, its
// output and the files it leaves behind. Most tests go through simtest::Run, which waits for the
// end; the SIGTERM test spawns the child itself, because it has to signal it while it runs. The
// image test nests one step deeper: the simulator starts this same program again, main sends it to
// SendHidImage, and the exit status of that run travels back through the simulator to the test.
extern char **environ;

namespace {

const std::string kSim = TOLVANE_SIM;
const std::string kDfuUtil = TOLVANE_DFU_UTIL;
// Path of this executable. main fills it before the tests run, and ReceivedImagesAreSaved passes
// it to the simulator as COMMAND.
std::string g_self;

std::string WriteText(const std::string &dir, const std::string &name, const std::string &text)
{
    std::string path = dir + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before a child process opens it.
    std::ofstream(path) << text;
    return path;
}

TEST(CommandLine, CommandsExitStatusPassesThrough)
{
    struct Case {
        const char *script;
        // $$ is the shell's own process ID, so the last script kills itself. A death by signal is
        // reported as 128 plus the signal number, here 128 + 9 = 137.
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 7", 7}, {"kill -KILL $$", 128 + SIGKILL}};
    for (const auto &c : cases) {
        auto r = simtest::Run({kSim, "--", "sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.output;
    }
    // 127 is the status shells use for a command that cannot be found.
    auto missing = simtest::Run({kSim, "--", "/nonexistent/program"});
    EXPECT_EQ(missing.status, 127) << missing.output;
}

TEST(CommandLine, CommandFindsTheWorldInItsEnvironment)
{
    // Each check has its own exit code from 3 to 6, and since the status passes through, the
    // failing number tells which check it was.
    auto r = simtest::Run({kSim, "--dfu", "--", "sh", "-c",
                           "test -S \"$TOLVANE_SIM_CONTROL\" || exit 3; "
                           "test -d \"$UMOCKDEV_DIR/sys\" || exit 4; "
                           "case \"$LD_PRELOAD\" in *libumockdev-preload*) ;; *) exit 5;; esac; "
                           "grep -q df11 /sys/bus/usb/devices/*/idProduct || exit 6"});
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST(CommandLine, BadCommandLinesAndScriptsStopBeforeTheCommand)
{
    const std::string dir = simtest::TempDir("cli");
    const std::string marker = dir + "/ran";
    // The mistake is on the third line. The comment line counts too, so the message must say 3,
    // not 2.
    const std::string script = WriteText(dir, "bad.txt", "plug dfu\n# fine so far\nfault dfu stall match=NOPE\n");
    auto r = simtest::Run({kSim, "--script", script, "--", "touch", marker}, 20000);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find(script + ":3: unknown request kind 'NOPE'"), std::string::npos) << r.output;
    EXPECT_FALSE(std::filesystem::exists(marker)) << "COMMAND must not run";

    // The cases are an unknown option, an unknown profile, an unknown name in a list, no COMMAND
    // at all and a script that does not exist. Each has at least two elements, which args[1] in
    // the failure message relies on.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{kSim, "--frobnicate", "--", "true"}, {kSim, "--profile", "slow", "--", "true"},
          {kSim, "--dfu-strict", "busy-silent,loud", "--", "true"},
          {kSim, "--dfu"}, {kSim, "--script", dir + "/none.txt", "--", "true"}}) {
        auto bad = simtest::Run(args, 20000);
        EXPECT_EQ(bad.status, 2) << args[1] << "\n" << bad.output;
    }
}

TEST(CommandLine, ScriptSetsUpBeforeTheCommandThenRunsItsTimeline)
{
    const std::string dir = simtest::TempDir("cli");
    // The lines before "wait" take effect before COMMAND starts, and the rest runs alongside it.
    // The shell loop polls until 000a has replaced df11, then sleeps half a second more, because
    // the world ends with COMMAND and the note at 400 must still be recorded.
    const std::string script = WriteText(dir, "route.txt",
                                         "plug dfu\n"
                                         "on unplug dfu plug hid\n"
                                         "wait 100\n"
                                         "unplug dfu\n"
                                         "at 400 note done\n");
    // The boot loader is there when the command starts; after the wait it goes and the
    // application device follows on the event.
    auto r = simtest::Run({kSim, "--script", script, "--transcript", dir + "/t.jsonl", "--", "sh", "-c",
                           "grep -q df11 /sys/bus/usb/devices/*/idProduct || exit 3; "
                           "i=0; while [ $i -lt " + std::to_string(testtime::Ms(300)) + " ]; do "
                           "  if grep -q 000a /sys/bus/usb/devices/*/idProduct 2>/dev/null && "
                           "     ! grep -q df11 /sys/bus/usb/devices/*/idProduct 2>/dev/null; then sleep 0.5; exit 0; fi; "
                           "  sleep 0.01; i=$((i+1)); done; exit 4"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::ifstream in(dir + "/t.jsonl");
    std::vector<std::string> kinds;
    for (std::string line; std::getline(in, line);) {
        auto e = sim::ParseTranscriptLine(line);
        kinds.push_back(e.dev + " " + e.kind);
    }
    // The last entry has no line in the script: the application device is still plugged in when
    // the world ends and is unplugged then. The boot loader is already gone by that time, so it
    // has no second unplug.
    EXPECT_EQ(kinds, (std::vector<std::string>{"dfu1 plug", "dfu1 unplug", "hid plug", "world note", "hid unplug"}));
}

TEST(CommandLine, FlashIsLoadedAndSaved)
{
    const std::string dir = simtest::TempDir("cli");
    const auto before = simtest::RandomBytes(4096, 11);
    const auto image = simtest::RandomBytes(2048, 12);
    ASSERT_TRUE(simtest::WriteFile(dir + "/in.bin", before));
    ASSERT_TRUE(simtest::WriteFile(dir + "/image.bin", image));
    auto r = simtest::Run({kSim, "--dfu", "--flash-in", dir + "/in.bin", "--flash-out", dir + "/out.bin", "--",
                           kDfuUtil, "-a", "0", "-s", "0x08020000", "-D", dir + "/image.bin"});
    ASSERT_EQ(r.status, 0) << r.output;
    const auto after = simtest::ReadFile(dir + "/out.bin");
    // The saved flash is the whole 1 MiB, although only 4096 bytes were loaded.
    ASSERT_EQ(after.size(), 1024u * 1024u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << "the loaded flash";
    // Flash begins at 0x08000000, so the write address 0x08020000 is offset 0x20000 in the saved
    // file. That lies far beyond the 4096 loaded bytes, which is why those survive the erase.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin() + 0x20000)) << "what dfu-util wrote";
    EXPECT_EQ(after[0x20000 + image.size()], 0xFF) << "the rest of the erased sector";
}

// The world's other threads read the environment while it starts (umockdev's worker,
// through GLib and umockdev's wrappers). A name added then moved the array and freed the
// old one under a getenv walking it: now and then the world died of SIGSEGV before its
// COMMAND ran. A probe preloaded into tolvane-sim names each name added once a thread
// has started; COMMAND still finds what the world sets for it, and no TMPDIR when it had
// none. Three worlds, about 0.1 s.
TEST(CommandLine, EnvironmentGainsNoNameOnceThreadsRun)
{
    const std::string probe = std::string("LD_PRELOAD=") + TOLVANE_ENV_PROBE;
    const std::string seesTheWorld = "test -S \"$TOLVANE_SIM_CONTROL\" && test \"$TOLVANE_SIM_PID\" -gt 1 && "
                                     "test \"$TOLVANE_SIM_PROFILE\" = stm32f4 && test -d \"$UMOCKDEV_DIR/sys\"";
    std::vector<std::vector<std::string>> runs = {
        {kSim, "--dfu", "--hid", "--profile", "stm32f4", "--", "sh", "-c", seesTheWorld},
        // umockdev makes its testbed in TMPDIR, which the world sets for that moment.
        {"env", "-u", "TMPDIR", kSim, "--dfu", "--", "sh", "-c", "test -z \"${TMPDIR+set}\""},
    };
    if (geteuid() == 0)   // COMMAND's HOME, USER and LOGNAME
        runs.push_back({kSim, "--as-user", "nobody", "--", "sh", "-c", "test \"$USER\" = nobody"});
    for (const auto &args : runs) {
        auto r = simtest::Run(args, 20000, {probe});
        EXPECT_EQ(r.status, 0) << args.back() << "\n" << r.output;
        EXPECT_NE(r.output.find("environment-probe: threads ran"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("added while threads run"), std::string::npos) << args.back() << "\n" << r.output;
    }
}

TEST(CommandLine, ReceivedImagesAreSaved)
{
    const std::string dir = simtest::TempDir("cli");
    // 16 blocks carry 960 bytes and the seventeenth the other 40, sent with 20 zeros of padding.
    // The saved file must equal the image, so the padding must not end up in it.
    const auto image = simtest::RandomBytes(1000, 21);   // 17 blocks, the last one short
    ASSERT_TRUE(simtest::WriteFile(dir + "/fw.bin", image));
    auto r = simtest::Run({kSim, "--hid", "--hid-images-out", dir + "/images", "--", g_self, "--send-hid-image",
                           dir + "/fw.bin"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(simtest::ReadFile(dir + "/images/image-1.bin"), image);
    EXPECT_FALSE(std::filesystem::exists(dir + "/images/image-2.bin"));
}

TEST(CommandLine, SigtermStopsTheWorldCleanly)
{
    const std::string dir = simtest::TempDir("cli");
    // The control socket is the caller's to place: in a short folder of its own, so that
    // its path fits a socket's whatever the depth of the checkout that TMPDIR lies in.
    struct ShortDir {
        std::string path = [] {
            char name[] = "/tmp/tolvane-cli-XXXXXX";
            return std::string(mkdtemp(name) ? name : "");
        }();
        ~ShortDir() { std::filesystem::remove_all(path); }
    } control;
    ASSERT_FALSE(control.path.empty());
    const std::string sock = control.path + "/control";
    std::string tmp = "TMPDIR=" + dir;
    std::vector<char *> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
    env.push_back(tmp.data());
    env.push_back(nullptr);
    const std::string rootFile = dir + "/world-root";
    std::vector<std::string> argv = {kSim, "--dfu", "--hid", "--control", sock, "--", "sh", "-c",
                                     "echo \"$UMOCKDEV_DIR\" > \"$0\"; exec sleep 30", rootFile};
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, kSim.c_str(), nullptr, nullptr, args.data(), env.data()), 0);
    ASSERT_TRUE(simtest::WaitUntil([&] { 
        std::error_code none;
        return std::filesystem::exists(sock) && std::filesystem::file_size(rootFile, none) > 0 && !none;
    }, 10000));
    auto t0 = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    int st = 0;
    ASSERT_TRUE(simtest::WaitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 10000));
    EXPECT_LT(simtest::MsSince(t0), 10000.0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM) << "the command was ended by the signal it was passed";
    std::string root;
    std::getline(std::ifstream(rootFile), root);
    const std::filesystem::path worldFolder = std::filesystem::path(root).parent_path();
    EXPECT_EQ(worldFolder.filename().string().rfind("tolvane-sim-", 0), 0u) << root;
    EXPECT_NE(root.rfind(dir, 0), 0u) << "the world's sockets lie in a short folder of their own, not in TMPDIR";
    EXPECT_FALSE(std::filesystem::exists(worldFolder)) << "left behind: " << worldFolder;
    EXPECT_FALSE(std::filesystem::exists(sock));
}

// A checkout deep below a long path, in a home its tests' other user may not enter: the
// world's sockets still fit (they lie in a short folder of the world's own, whatever the
// working folder and TMPDIR), and a program of that checkout runs as `nobody` with the
// access guard preloaded. About 1 s.
TEST(CommandLine, WorksFromADeepFolderAndForAnotherUserBehindAClosedFolder)
{
    std::string deep = simtest::TempDir("cli") + "/home-0700";
    std::filesystem::create_directory(deep);
    std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
    while (deep.size() < 120) deep += "/projects-firmware-checkout";
    std::filesystem::create_directories(deep + "/build");
    const std::string inDeep = "cd \"$0\" && TMPDIR=\"$0\" exec \"$@\"";

    // A socket path that cannot fit is refused with the limit named, never cut.
    auto tooLong = simtest::Run({kSim, "--control", deep + "/control", "--", "true"});
    EXPECT_EQ(tooLong.status, 3) << tooLong.output;
    EXPECT_NE(tooLong.output.find("at most 107"), std::string::npos) << tooLong.output;

    auto listed = simtest::Run({"sh", "-c", inDeep, deep, kSim, "--dfu", "--", kDfuUtil, "-l"});
    ASSERT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("Found DFU: [0483:df11]"), std::string::npos) << listed.output;
    EXPECT_EQ(listed.output.find("ioctl socket"), std::string::npos) << listed.output;

    if (geteuid() != 0) GTEST_SKIP() << "--as-user needs root";
    const std::string program = deep + "/build/sim_cli_tests";
    std::filesystem::copy_file(g_self, program);
    const auto image = simtest::RandomBytes(300, 5);
    ASSERT_TRUE(simtest::WriteFile(deep + "/build/fw.bin", image));
    auto sent = simtest::Run({"sh", "-c", inDeep, deep, kSim, "--hid", "--as-user", "nobody", "--hid-images-out",
                              deep + "/images", "--", "sh", "-c",
                              "case \"$LD_PRELOAD\" in *tolvane-sim-access-guard.so*) ;; *) exit 9;; esac; "
                              "test \"$(id -u)\" = 65534 || exit 8; exec \"$0\" --send-hid-image \"$1\"",
                              program, deep + "/build/fw.bin"});
    ASSERT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(sent.output.find("cannot be preloaded"), std::string::npos) << sent.output;
    EXPECT_EQ(simtest::ReadFile(deep + "/images/image-1.bin"), image);
}

TEST(CommandLine, AsUserRunsTheCommandAsThatUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "--as-user needs root";
    auto r = simtest::Run({kSim, "--as-user", "nobody", "--", "id", "-u"});
    EXPECT_EQ(r.status, 0) << r.output;
    // 65534 is the user ID of nobody. The output is compared as a whole, so an extra line would
    // fail too.
    EXPECT_EQ(r.output, "65534\n");
    EXPECT_EQ(simtest::Run({kSim, "--as-user", "no-such-user-here", "--", "true"}).status, 2);
}

// ---- the minimal host -------------------------------------------------------------------

bool Exchange(hid_device *d, const std::vector<uint8_t> &payload, size_t checked, const std::vector<uint8_t> &expect)
{
    // Byte 0 is the report ID, 0 for a device without numbered reports, and the payload follows
    // it. A payload shorter than 64 bytes is filled up with zeros.
    unsigned char report[65] = {0};
    std::memcpy(report + 1, payload.data(), std::min<size_t>(payload.size(), 64));
    if (hid_write(d, report, sizeof(report)) != 65) return false;
    unsigned char reply[64];
    int n = hid_read_timeout(d, reply, sizeof(reply), testtime::Ms(2000));
    // A timeout gives 0 and an error -1, so both fail the length test before the reply is
    // compared. The callers check at most 6 bytes, which 8 received bytes cover.
    return n >= 8 && std::memcmp(reply, expect.data(), checked) == 0;
}

// Goes through the protocol in its fixed order and stops at the first step that fails. Each step
// returns its own code from 10 to 16, so the status seen by the test names the step; 0 means the
// device acknowledged the completion as well.
int SendHidImage(const std::string &file)
{
    const std::vector<uint8_t> image = simtest::ReadFile(file);
    if (hid_init() != 0) return 10;
    hid_device *d = hid_open(0x7C4E, 0x000A, nullptr);
    if (d == nullptr) return 11;
    const std::vector<uint8_t> ok = {0xAC, 0xAC, 0x00, 0x00, 0x00, 0xBC};
    if (!Exchange(d, {0xFA, 0xFE}, 6, ok)) return 12;
    if (!Exchange(d, {0xDA, 0, 0, 0, 'B', 'O', 'O', 'T', 'M'}, 6, ok)) return 13;
    const uint32_t len = static_cast<uint32_t>(image.size());
    // The checksum covers whole 4-byte words only: 250 for 1000 bytes. Up to three bytes at the
    // end of another size would be sent but not covered.
    const uint32_t crc = sim::ImageCrc32(image, len / 4);
    std::vector<uint8_t> header = {0xDA, 0, 0, 0};
    // Length and checksum go low byte first: 1000 is 0x3E8 and is sent as E8 03 00 00.
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(len >> (8 * i)));
    for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    if (!Exchange(d, header, 2, {0xAC, 0xAC})) return 14;
    // Blocks count from 0. For 1000 bytes, block 16 starts at 960 and is sent; block 17 would
    // start at 1020, so the loop ends. An empty image sends no block.
    for (uint32_t block = 0; block * 60 < len; ++block) {
        std::vector<uint8_t> p = {0xDA, static_cast<uint8_t>(block), static_cast<uint8_t>(block >> 8),
                                  static_cast<uint8_t>(block >> 16)};
        for (uint32_t i = 0; i < 60; ++i) p.push_back(block * 60 + i < len ? image[block * 60 + i] : 0);
        // The acknowledgement must repeat the three index bytes, so a late reply to another block
        // is not taken for this one.
        if (!Exchange(d, p, 5, {0xAC, 0xAC, p[1], p[2], p[3]})) return 15;
    }
    if (!Exchange(d, {0xAF, 0xAF, 0xD1, 0xEA}, 6, ok)) return 16;
    hid_close(d);
    hid_exit();
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    // Resolved to a real path here, because /proc/self/exe would mean a different program once
    // another process opened it.
    g_self = std::filesystem::canonical("/proc/self/exe").string();
    // Decided before GoogleTest is set up, so a run as the minimal host never starts the tests,
    // which would launch the simulator again.
    if (argc == 3 && std::string(argv[1]) == "--send-hid-image") return SendHidImage(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
