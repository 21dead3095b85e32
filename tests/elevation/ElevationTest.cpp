// Tests of platform::StartElevated through the stand-in pkexec, run as an ordinary
// user inside the simulated world under the root broker (see README.md): the program
// runs as root from a checked copy, with its arguments and the carried variables, and
// the call returns before it ends; a declined, failed, missing or hanging pkexec gives
// false; a file that differs from the expected bytes, also one swapped back and forth
// while the start happens, never runs as root; and the real driver tool, started this
// way, writes its rule into the test rules folder and gets the simulated boot loader
// granted to this user.
#include "TestTime.h"
#include "Platform.h"
#include "SimClient.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path StandInPkexec = STAND_IN_PKEXEC_PATH;
const char *const SystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

bool Brokered()
{
    const char *broker = std::getenv("TOLVANE_ELEVATION_BROKER");
    return broker && *broker;
}

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> Bytes(const std::string &text)
{
    return {text.begin(), text.end()};
}

void WriteFile(const fs::path &path, const std::string &text, bool executable = false)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, executable ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec
                                     : fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
}

std::vector<std::string> SplitNul(const std::string &text)
{
    std::vector<std::string> items;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\0', begin);
        if (end == std::string::npos)
            end = text.size();
        items.emplace_back(text, begin, end - begin);
        begin = end + 1;
    }
    return items;
}

bool WaitFor(const std::function<bool()> &done, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(testtime::Ms(timeoutMs));
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

long ElapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// One call of the stand-in pkexec as it recorded it.
struct Call {
    long pid = -1;
    std::string mode;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
};

std::string Unescaped(const std::string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out.push_back(text[i + 1] == 'n' ? '\n' : text[i + 1]);
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<Call> Calls(const fs::path &record)
{
    std::vector<Call> calls;
    std::istringstream in(ReadFile(record));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("call ")) {
            calls.emplace_back();
            std::istringstream words(line.substr(5));
            for (std::string word; words >> word;) {
                if (word.starts_with("pid="))
                    calls.back().pid = std::stol(word.substr(4));
                if (word.starts_with("mode="))
                    calls.back().mode = word.substr(5);
            }
        } else if (!calls.empty() && line.starts_with("arg ")) {
            calls.back().args.push_back(Unescaped(line.substr(4)));
        } else if (!calls.empty() && line.starts_with("env ")) {
            std::string entry = Unescaped(line.substr(4));
            calls.back().env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        }
    }
    return calls;
}

// True while a process with this id exists, zombies included.
bool ProcessExists(long pid)
{
    return fs::exists("/proc/" + std::to_string(pid));
}

// The program the tests start elevated: `OUT RELEASE ARGS...`. It writes what it was
// given to files named OUT.*, then, unless RELEASE is "-", waits (at most 20 s) for
// that file to exist before it writes OUT.done; RELEASE "stop-parent" sends SIGTERM
// to the script that started it first.
const std::string ProbeProgram =
    "#!/bin/sh\n"
    "out=$1 release=$2\n"
    "shift 2\n"
    "id -u >\"$out.uid\"\n"
    "printf '%s' \"$0\" >\"$out.self\"\n"
    "stat -c '%u %a' \"${0%/*}\" >\"$out.dir\"\n"
    "printf '%s\\0' \"$@\" >\"$out.args\"\n"
    "cat /proc/$$/environ >\"$out.env\"\n"
    "umask >\"$out.umask\"\n"
    "echo started >\"$out.started\"\n"
    "if [ \"$release\" = stop-parent ]; then\n"
    "  kill -TERM $PPID\n"
    "elif [ \"$release\" != - ]; then\n"
    "  i=0\n"
    "  while [ ! -e \"$release\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\n"
    "fi\n"
    "echo done >\"$out.done\"\n";

class ElevationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/elevation-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        dir_ = pattern;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        record_ = dir_ / "record.txt";
        program_ = dir_ / "probe";
        WriteFile(program_, ProbeProgram, true);
        for (const char *name : {"PATH", "TOLVANE_PKEXEC_MODE", "TOLVANE_PKEXEC_MODE_FILE", "TOLVANE_PKEXEC_RECORD",
                                 "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "APPDATA"}) {
            const char *value = std::getenv(name);
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        Set("PATH", StandInPkexec.parent_path().string() + ":" + SystemPath);
        Set("TOLVANE_PKEXEC_MODE", "accept");
        Set("TOLVANE_PKEXEC_RECORD", record_.string());
        ::unsetenv("TOLVANE_PKEXEC_MODE_FILE");
        platform::SetElevationTimeouts(10000, 10000);
    }

    void TearDown() override
    {
        for (const auto &[name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    static void Set(const char *name, const std::string &value) { ::setenv(name, value.c_str(), 1); }

    // What the probe program recorded under `out`.
    std::vector<std::string> ProbeArgs(const fs::path &out) { return SplitNul(ReadFile(out.string() + ".args")); }
    std::map<std::string, std::string> ProbeEnv(const fs::path &out)
    {
        std::map<std::string, std::string> env;
        for (const std::string &entry : SplitNul(ReadFile(out.string() + ".env")))
            env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
        return env;
    }
    static bool Exists(const fs::path &out, const char *suffix) { return fs::exists(out.string() + suffix); }

    fs::path dir_, record_, program_;
    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ElevationTest, AcceptedRunsACheckedCopyWithTheArgumentsAndVariablesAndReturnsBeforeItEnds)
{
    const fs::path out = dir_ / "run";
    const fs::path release = dir_ / "release";
    // Values that would do something if any shell read them as text.
    const fs::path pwned = dir_ / "pwned";
    const std::map<std::string, std::string> carried = {
        {"DISPLAY", ":77"},
        {"XAUTHORITY", "/tmp/x auth=1 $(touch " + pwned.string() + ")"},
        {"WAYLAND_DISPLAY", "wayland-9"},
        {"XDG_RUNTIME_DIR", "/run/user/65534"},
        {"APPDATA", (dir_ / "app data").string()},
    };
    for (const auto &[name, value] : carried)
        Set(name.c_str(), value);
    Set("TOLVANE_PKEXEC_MODE", "accept 200");
    const std::vector<std::string> args = {out.string(), release.string(), " -pointdriver", "two words", "",
                                           "$(touch " + pwned.string() + ")", "; rm -rf /", "line\nbreak"};

    const auto start = Clock::now();
    ASSERT_TRUE(platform::StartElevated(program_.string(), args, Bytes(ProbeProgram)));
    EXPECT_GE(ElapsedMs(start), 200) << "returned before the dialog's time was up";
    EXPECT_FALSE(Exists(out, ".done")) << "the call waited for the program to end";

    ASSERT_TRUE(WaitFor([&] { return Exists(out, ".started"); }, 10000)) << "the program never started";
    EXPECT_FALSE(Exists(out, ".done"));
    EXPECT_EQ(ReadFile(out.string() + ".uid"), std::to_string(Brokered() ? 0 : ::getuid()) + "\n");
    EXPECT_EQ(ProbeArgs(out), std::vector<std::string>(args.begin() + 2, args.end()));
    const auto env = ProbeEnv(out);
    for (const auto &[name, value] : carried) {
        ASSERT_TRUE(env.count(name)) << name;
        EXPECT_EQ(env.at(name), value) << name;
    }
    EXPECT_EQ(env.count("TOLVANE_PKEXEC_RECORD"), 0u) << "pkexec's reset environment leaks the caller's";
    ASSERT_TRUE(env.count("PKEXEC_UID"));
    EXPECT_EQ(env.at("PKEXEC_UID"), std::to_string(::getuid()));
    EXPECT_NE(ReadFile(out.string() + ".umask"), "0077\n") << "the program got the private folder's umask";

    // What ran is a copy in a folder of its own, private to the user it runs as.
    const fs::path self = ReadFile(out.string() + ".self");
    EXPECT_NE(self, program_);
    EXPECT_EQ(self.filename(), program_.filename());
    // /var/tmp first; a test run with it mounted noexec names the place it expects.
    const char *base = std::getenv("ELEVATION_EXPECT_COPY_UNDER");
    EXPECT_EQ(self.parent_path().parent_path(), fs::path(base && Brokered() ? base : "/var/tmp"));
    EXPECT_EQ(ReadFile(out.string() + ".dir"), std::to_string(Brokered() ? 0 : ::getuid()) + " 700\n");

    // pkexec was asked to run /usr/bin/env, never the user's file, which went as an
    // argument of its own.
    auto calls = Calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    const auto &given = calls[0].args;
    ASSERT_GE(given.size(), 4u);
    EXPECT_EQ(given[1], "--disable-internal-agent");
    EXPECT_EQ(given[2], "/usr/bin/env");
    EXPECT_EQ(std::count(given.begin(), given.end(), program_.string()), 1);

    WriteFile(release, "");
    ASSERT_TRUE(WaitFor([&] { return Exists(out, ".done"); }, 10000));
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(self.parent_path()); }, 5000)) << "the copy's folder was left";
    // The child that pkexec's process was is reaped without anyone waiting for it.
    EXPECT_TRUE(WaitFor([&] { return !ProcessExists(calls[0].pid); }, 5000)) << "left a zombie";
    EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(ElevationTest, DeclinedOrFailedConsentGivesFalseAndRunsNothing)
{
    struct Case {
        const char *mode;
        int exitCode;
        bool inFile;  // the mode comes from the mode file, over an "accept" in the variable
    };
    const fs::path modeFile = dir_ / "mode";
    for (const Case &c : {Case {"decline", 126, false}, Case {"fail", 127, false}, Case {"decline 300", 126, false},
                          Case {"fail", 127, true}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.inFile ? " (file)" : ""));
        fs::remove(record_);
        const fs::path out = dir_ / "never";
        Set("TOLVANE_PKEXEC_MODE", c.inFile ? "accept" : c.mode);
        if (c.inFile) {
            WriteFile(modeFile, std::string(c.mode) + "\n");
            Set("TOLVANE_PKEXEC_MODE_FILE", modeFile.string());
        }
        const auto start = Clock::now();
        EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
        EXPECT_LT(ElapsedMs(start), 10000) << "waited for a bound instead of pkexec's exit";
        auto calls = Calls(record_);
        ASSERT_EQ(calls.size(), 1u) << "the stand-in was not asked";
        EXPECT_FALSE(ProcessExists(calls[0].pid)) << "pkexec's process was not reaped";
        std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(100)));
        EXPECT_FALSE(Exists(out, ".started"));

        // The stand-in itself ends with the code pkexec gives.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(StandInPkexec.c_str(), "pkexec", "--disable-internal-agent", "/bin/true", nullptr);
            ::_exit(99);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << status;
    }
}

TEST_F(ElevationTest, StandInTakesItsArgumentsAsPkexecDoes)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        bool recorded;
    };
    const Case cases[] = {
        {{"--disable-internal-agent", "/bin/true"}, 0, true},
        {{"/bin/true"}, 0, true},
        {{"--user", "root", "--disable-internal-agent", "/bin/true"}, 0, true},
        {{"--disable-internal-agent", "true"}, 127, false},
        {{"--disable-internal-agent"}, 127, false},
        {{"--frobnicate", "/bin/true"}, 127, false},
        {{"--version"}, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args[0] + " ... " + c.args.back());
        fs::remove(record_);
        pid_t pid = ::fork();
        if (pid == 0) {
            // The broker is not asked: this checks the stand-in's command line only.
            ::unsetenv("TOLVANE_ELEVATION_BROKER");
            std::vector<char *> argv = {const_cast<char *>("pkexec")};
            for (const std::string &a : c.args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(StandInPkexec.c_str(), argv.data());
            ::_exit(99);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << status;
        EXPECT_EQ(fs::exists(record_), c.recorded);
    }
}

TEST_F(ElevationTest, MissingPkexecGivesFalseWithoutStartingAnything)
{
    // Not on PATH; a file of that name that cannot run, a folder of that name; and a
    // pkexec in the current directory, reached only through an empty or relative
    // PATH entry, which does not count.
    const fs::path plain = dir_ / "plain";
    const fs::path folder = dir_ / "folder";
    const fs::path cwd = dir_ / "cwd";
    fs::create_directories(plain);
    fs::create_directories(folder / "pkexec");
    fs::create_directories(cwd);
    WriteFile(plain / "pkexec", ReadFile(StandInPkexec), false);
    fs::copy_file(StandInPkexec, cwd / "pkexec");
    const fs::path before = fs::current_path();
    fs::current_path(cwd);
    const fs::path out = dir_ / "never";
    for (const std::string &path : {std::string("/nonexistent"), plain.string(), folder.string(), std::string(":"),
                                    std::string("."), std::string("cwd-relative"), std::string("")}) {
        SCOPED_TRACE("PATH=" + path);
        Set("PATH", path);
        const auto start = Clock::now();
        EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
        EXPECT_LT(ElapsedMs(start), testtime::Ms(500));
    }
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(record_)) << "a pkexec was started";
    EXPECT_FALSE(Exists(out, ".started"));
}

TEST_F(ElevationTest, CopyIsRemovedAlsoWhenTheRootSideIsToldToStop)
{
    const fs::path out = dir_ / "stopped";
    ASSERT_TRUE(platform::StartElevated(program_.string(), {out.string(), "stop-parent"}, Bytes(ProbeProgram)));
    ASSERT_TRUE(WaitFor([&] { return Exists(out, ".done"); }, 10000));
    const fs::path self = ReadFile(out.string() + ".self");
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(self.parent_path()); }, 5000)) << "left " << self;
}

TEST_F(ElevationTest, RealPkexecWithoutAnAuthorityGivesFalse)
{
    // This machine's pkexec has no polkit to ask and ends with 127 at once.
    if (!fs::exists("/usr/bin/pkexec"))
        GTEST_SKIP() << "no /usr/bin/pkexec";
    Set("PATH", SystemPath);
    const fs::path out = dir_ / "never";
    const auto start = Clock::now();
    EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    EXPECT_LT(ElapsedMs(start), 10000);
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(100)));
    EXPECT_FALSE(Exists(out, ".started"));
}

TEST_F(ElevationTest, RelativeProgramIsTakenFromTheCurrentDirectory)
{
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    const fs::path out = dir_ / "relative";
    const bool started = platform::StartElevated(program_.filename().string(), {out.string(), "-"},
                                                 Bytes(ProbeProgram));
    fs::current_path(before);
    ASSERT_TRUE(started);
    EXPECT_TRUE(WaitFor([&] { return Exists(out, ".done"); }, 10000));
}

TEST_F(ElevationTest, PkexecThatNeverHandsOverIsBoundedAndEnded)
{
    Set("TOLVANE_PKEXEC_MODE", "hang");
    platform::SetElevationTimeouts(1000, 1000);
    const fs::path out = dir_ / "never";
    const auto start = Clock::now();
    EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    const long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 1000 + testtime::Ms(4000));
    auto calls = Calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    // Ended and reaped, so a dialog answered late cannot start the program after all.
    EXPECT_TRUE(WaitFor([&] { return !ProcessExists(calls[0].pid); }, 3000));
    EXPECT_FALSE(Exists(out, ".started"));
}

TEST_F(ElevationTest, CheckThatNeverEndsIsBoundedAndTheCopyNeverRunsAfterwards)
{
    // A FIFO in the file's place keeps the root side reading after the hand-over.
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
    platform::SetElevationTimeouts(8000, 1000);
    const fs::path out = dir_ / "late";
    const auto start = Clock::now();
    EXPECT_FALSE(platform::StartElevated(fifo.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    const long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 8000) << "the consent bound was applied after the hand-over";

    // The expected bytes now arrive; the copy checks out, but the caller has given up.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << "the root side was not reading the file: " << std::strerror(errno);
    ASSERT_EQ(::write(fd, ProbeProgram.data(), ProbeProgram.size()), static_cast<ssize_t>(ProbeProgram.size()));
    ::close(fd);
    auto calls = Calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(WaitFor([&] { return !ProcessExists(calls[0].pid); }, 5000)) << "the root side did not end";
    EXPECT_FALSE(Exists(out, ".started")) << "ran after the start was reported failed";
}

// A file of the user's that the caller does not expect: it would leave a mark if it
// ever ran.
std::string PlantedProgram(const fs::path &mark)
{
    return "#!/bin/sh\nid -u >> '" + mark.string() + "'\n";
}

TEST_F(ElevationTest, FileThatDiffersFromTheExpectedBytesIsNotRun)
{
    const fs::path mark = dir_ / "planted-ran";
    const fs::path planted = dir_ / "planted";
    WriteFile(planted, PlantedProgram(mark), true);
    const fs::path out = dir_ / "never";
    EXPECT_FALSE(platform::StartElevated(planted.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    // The root side was reached (the stand-in handed over) and refused the copy.
    ASSERT_EQ(Calls(record_).size(), 1u);
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(300)));
    EXPECT_FALSE(fs::exists(mark));

    // Expected bytes that are a prefix of the file, or the file with a byte more, do
    // not match either.
    WriteFile(planted, ProbeProgram + "id -u >> '" + mark.string() + "'\n", true);
    EXPECT_FALSE(platform::StartElevated(planted.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    WriteFile(planted, ProbeProgram.substr(0, ProbeProgram.size() - 1), true);
    EXPECT_FALSE(platform::StartElevated(planted.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(300)));
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_FALSE(Exists(out, ".started"));
}

TEST_F(ElevationTest, FileSwappedDuringTheStartNeverRunsThePlantedCode)
{
    const fs::path mark = dir_ / "planted-ran";
    const fs::path path = dir_ / "program";
    const fs::path good = dir_ / "good";
    const fs::path bad = dir_ / "bad";
    WriteFile(path, ProbeProgram, true);
    std::atomic<bool> stop {false};
    std::atomic<long> swaps {0};
    // The user's side: the file at the path changes back and forth all the time.
    std::thread swapper([&] {
        for (bool planted = true; !stop; planted = !planted) {
            const fs::path &from = planted ? bad : good;
            WriteFile(from, planted ? PlantedProgram(mark) : ProbeProgram, true);
            std::error_code ignored;
            fs::rename(from, path, ignored);
            ++swaps;
        }
    });
    constexpr int Attempts = 12;
    std::vector<bool> started(Attempts);
    for (int i = 0; i < Attempts; ++i)
        started[i] = platform::StartElevated(path.string(), {(dir_ / ("run" + std::to_string(i))).string(), "-"},
                                             Bytes(ProbeProgram));
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), Attempts);
    std::cout << "swapped file: " << std::count(started.begin(), started.end(), true) << " of " << Attempts
              << " starts accepted, " << swaps.load() << " swaps\n";
    for (int i = 0; i < Attempts; ++i) {
        const fs::path out = dir_ / ("run" + std::to_string(i));
        SCOPED_TRACE(i);
        // A start reported as accepted ran the expected program; one reported as
        // failed ran nothing.
        if (started[i])
            EXPECT_TRUE(WaitFor([&] { return Exists(out, ".done"); }, 10000));
        else
            EXPECT_FALSE(Exists(out, ".started"));
    }
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(300)));
    EXPECT_FALSE(fs::exists(mark)) << "the planted file ran as " << ReadFile(mark);
}

// The boot loader's usbfs node, opened through the real libusb as this process.
int OpenBootLoader()
{
    libusb_context *context = nullptr;
    if (libusb_init(&context) != 0)
        return LIBUSB_ERROR_OTHER;
    libusb_device **list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    int result = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d {};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == 0x0483 && d.idProduct == 0xDF11) {
            libusb_device_handle *handle = nullptr;
            result = libusb_open(list[i], &handle);
            if (result == 0)
                libusb_close(handle);
            break;
        }
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(context);
    return result;
}

class DriverToolTest : public ElevationTest {
protected:
    void SetUp() override
    {
        ElevationTest::SetUp();
        if (!Brokered() || ::getuid() == 0 || !sim::SimClient::Available())
            GTEST_SKIP() << "needs the root broker and the simulated world, with the test as an ordinary user";
        const char *rules = std::getenv("TOLVANE_ELEVATION_RULES_DIR");
        const char *log = std::getenv("TOLVANE_UDEVADM_LOG");
        ASSERT_TRUE(rules && log);
        rulesFile_ = fs::path(rules) / "70-tolvane-updater.rules";
        udevadmLog_ = log;
        tool_ = Bytes(ReadFile(DRIVER_INSTALLER_PATH));
        ASSERT_FALSE(tool_.empty());
        fs::create_directories(dir_ / "Tolvane");
        toolPath_ = dir_ / "Tolvane" / "driver-installer.exe";
        world_ = std::make_unique<sim::SimClient>();
        world_->Command("deny dfu");
        ASSERT_EQ(OpenBootLoader(), LIBUSB_ERROR_ACCESS) << "the boot loader should start denied";
    }

    static std::set<std::string> MachineRules()
    {
        std::set<std::string> names;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator("/etc/udev/rules.d", error))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::unique_ptr<sim::SimClient> world_;
    fs::path rulesFile_, udevadmLog_, toolPath_;
    std::vector<std::uint8_t> tool_;
};

TEST_F(DriverToolTest, PlantedToolIsNotRunAndTheBootLoaderStaysDenied)
{
    const fs::path mark = dir_ / "planted-ran";
    WriteFile(toolPath_, PlantedProgram(mark), true);
    const bool ruleBefore = fs::exists(rulesFile_);
    const std::string logBefore = ReadFile(udevadmLog_);
    EXPECT_FALSE(platform::StartElevated(toolPath_.string(), {}, tool_));
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(500)));
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(fs::exists(rulesFile_), ruleBefore);
    EXPECT_EQ(ReadFile(udevadmLog_), logBefore) << "udevadm was run";
    EXPECT_EQ(OpenBootLoader(), LIBUSB_ERROR_ACCESS);
}

TEST_F(DriverToolTest, RealToolWritesItsRuleAndTheBootLoaderBecomesUsable)
{
    const auto machineRules = MachineRules();
    std::ofstream(toolPath_, std::ios::binary).write(reinterpret_cast<const char *>(tool_.data()),
                                                      static_cast<std::streamsize>(tool_.size()));
    fs::permissions(toolPath_, fs::perms::owner_all);

    ASSERT_TRUE(platform::StartElevated(toolPath_.string(), {}, tool_));
    EXPECT_TRUE(WaitFor([&] { return OpenBootLoader() == 0; }, 10000)) << "the boot loader was never granted";
    ASSERT_TRUE(fs::exists(rulesFile_));
    EXPECT_NE(ReadFile(rulesFile_).find("ATTR{idProduct}==\"df11\", TAG+=\"uaccess\""), std::string::npos);
    const std::string log = ReadFile(udevadmLog_);
    EXPECT_NE(log.find("control --reload-rules\n"), std::string::npos) << log;
    EXPECT_NE(log.find("-> grant dfu\n"), std::string::npos) << log;
    EXPECT_LT(log.find("control --reload-rules"), log.find("-> grant dfu"));
    EXPECT_EQ(MachineRules(), machineRules) << "the machine's own rules folder was written";
}

}  // namespace
