// Tests of platform::StartElevated through the stand-in pkexec, run as an ordinary
// user inside the simulated world under the root broker (see README.md): the program
// runs as root from the bytes the caller holds, with its arguments and the carried
// variables, and the call returns before it ends; a declined, failed, missing or hanging
// pkexec, a root side that stalls or refuses the bytes give false, each logged once;
// whatever the user's path holds (a FIFO, a link to a device or to a root-only file, a
// planted program, a file swapped during the start or changed after it) root never opens
// it and runs exactly the caller's bytes; nothing is left in /var/tmp; and the real
// driver tool, started this way, writes its rule and gets the simulated boot loader
// granted to this user.
//
// The same tests run twice: through the fallback (pkexec runs /usr/bin/env with the
// script as text), and through the helper when ELEVATION_HELPER_DIR names a root-owned
// copy of the package's helper, with TOLVANE_PKEXEC_ACTIONS_DIR holding its polkit
// actions for the stand-in. HelperCheckTest (as root) checks when the helper counts as
// installed; RealPolkitTest runs the real pkexec against a private polkit daemon.
#include "Logger.h"
#include "TestTime.h"
#include "Platform.h"
#include "SimClient.h"

#include "ElevatedStartScript.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path StandInPkexec = STAND_IN_PKEXEC_PATH;
const fs::path RootScript = ELEVATED_START_SCRIPT;
const char *const SystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

bool Brokered()
{
    const char *broker = std::getenv("TOLVANE_ELEVATION_BROKER");
    return broker && *broker;
}

// True when every folder from / down to `dir` is as the helper's must be: root's, and
// writable by no one else. A build folder below one that others may write (such as
// /tmp) can hold no helper that the program would use.
bool FoldersAreRoots(const fs::path &dir)
{
    auto closed = [](const fs::path &p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0 &&
               ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
    };
    fs::path at = "/";
    if (!closed(at))
        return false;
    for (const auto &part : dir.relative_path()) {
        at /= part;
        if (!closed(at))
            return false;
    }
    return true;
}

// The folder of the helper this run goes through; empty for the fallback.
std::string HelperDir()
{
    const char *dir = std::getenv("ELEVATION_HELPER_DIR");
    return dir ? dir : "";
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
    std::string mode, action;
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
                if (word.starts_with("action="))
                    calls.back().action = word.substr(7);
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

// What the root side left in the /var/tmp that root programs see: the broker's own, so
// nothing but this test's starts writes there. Empty (and nothing to check) without it.
std::set<std::string> LeftInVarTmp()
{
    std::set<std::string> left;
    const char *dir = std::getenv("TOLVANE_ELEVATION_VAR_TMP");
    if (!dir || !*dir)
        return left;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(dir, error))
        if (entry.path().filename().string().starts_with("tolvane-elevated."))
            left.insert(entry.path().filename().string());
    return left;
}

// Standard error, caught for the life of the object, so a test can count the lines the
// elevated start logged.
class CaughtLog {
public:
    CaughtLog()
    {
        std::fflush(stderr);
        saved_ = ::dup(2);
        char pattern[] = "/tmp/elevation-log.XXXXXX";
        file_ = ::mkstemp(pattern);
        path_ = pattern;
        ::dup2(file_, 2);
    }
    ~CaughtLog() { Restore(); }
    // Everything caught so far, also written through to the real standard error.
    std::string Text()
    {
        std::fflush(stderr);
        return ReadFile(path_);
    }
    // How many lines hold `part`.
    int Count(const std::string &part)
    {
        std::istringstream lines(Text());
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            n += line.find(part) != std::string::npos;
        return n;
    }
    void Restore()
    {
        if (saved_ < 0)
            return;
        std::fflush(stderr);
        const std::string text = ReadFile(path_);
        ::dup2(saved_, 2);
        ::close(saved_);
        ::close(file_);
        saved_ = -1;
        (void)!::write(2, text.data(), text.size());
        fs::remove(path_);
    }

private:
    int saved_ = -1, file_ = -1;
    fs::path path_;
};

// The program the tests start elevated: `OUT RELEASE ARGS...`. It writes what it was
// given, and its own bytes, to files named OUT.*, then, unless RELEASE is "-", waits (at
// most 20 s) for that file to exist before it writes its bytes again to OUT.bytes-end
// and OUT.done; RELEASE "stop-parent" sends SIGTERM to the script that started it first.
const std::string ProbeProgram = ReadFile(PROBE_PROGRAM_PATH);

// A file of the user's that the caller does not expect: it would leave a mark if it
// ever ran.
std::string PlantedProgram(const fs::path &mark)
{
    return "#!/bin/sh\nid -u >> '" + mark.string() + "'\n";
}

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
        // Explicitly one form or the other, whatever this machine has installed.
        platform::SetElevationHelperFolder(HelperDir());
        helper_ = platform::ElevationHelper();
        if (!HelperDir().empty()) {
            if (!FoldersAreRoots(HelperDir()))
                GTEST_SKIP() << "the build's folders above " << HelperDir() << " are not root's alone";
            ASSERT_FALSE(helper_.empty()) << "the test's helper in " << HelperDir() << " is not root's own";
        }
        (void)TakeLoggedFailure();
    }

    void TearDown() override
    {
        EXPECT_TRUE(WaitFor([] { return LeftInVarTmp().empty(); }, 5000))
            << "left in /var/tmp: " << *LeftInVarTmp().begin();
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

    // What pkexec is asked to run for `task`, in this run's form.
    void ExpectAskedFor(const Call &call, platform::ElevatedTask task)
    {
        const char *word = task == platform::ElevatedTask::ContinueUpdate ? "continue-update" : "install-device-rule";
        const auto &given = call.args;
        ASSERT_GE(given.size(), 4u);
        EXPECT_EQ(given[1], "--disable-internal-agent");
        if (helper_.empty()) {
            EXPECT_EQ(given[2], "/usr/bin/env");
            EXPECT_EQ(call.action, "org.freedesktop.policykit.exec");
            EXPECT_NE(std::find(given.begin(), given.end(), word), given.end());
        } else {
            EXPECT_EQ(given[2], helper_);
            EXPECT_EQ(given[3], word) << "the task is the helper's first argument";
            EXPECT_EQ(call.action, std::string("pl.tolvane.updater.") + word);
        }
    }

    // The probe ran as root (as this user without the broker), from a copy that holds
    // exactly its bytes, named `name`.
    void ExpectProbeRan(const fs::path &out, const std::string &name)
    {
        ASSERT_TRUE(WaitFor([&] { return Exists(out, ".done"); }, 10000)) << "the program never ran to its end";
        EXPECT_EQ(ReadFile(out.string() + ".uid"), std::to_string(Brokered() ? 0 : ::getuid()) + "\n");
        EXPECT_EQ(ReadFile(out.string() + ".bytes"), ProbeProgram) << "root ran other bytes than the caller's";
        EXPECT_EQ(ReadFile(out.string() + ".bytes-end"), ProbeProgram);
        EXPECT_EQ(fs::path(ReadFile(out.string() + ".self")).filename(), name);
    }

    fs::path dir_, record_, program_;
    std::string helper_;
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

    // pkexec was asked to run the helper or /usr/bin/env, never the user's file, whose
    // path root was never given at all.
    auto calls = Calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    ExpectAskedFor(calls[0], platform::ElevatedTask::InstallDeviceRule);
    for (const std::string &arg : calls[0].args)
        EXPECT_EQ(arg.find(program_.string()), std::string::npos) << "root was given the user's path: " << arg;
    if (!helper_.empty()) {
        for (const char *name : {"DISPLAY", "XAUTHORITY"})
            for (const std::string &arg : calls[0].args)
                EXPECT_FALSE(arg.starts_with(std::string(name) + "=")) << "the action's allow_gui carries " << name;
    }

    WriteFile(release, "");
    ExpectProbeRan(out, "probe");
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(self.parent_path()); }, 5000)) << "the copy's folder was left";
    // The child that pkexec's process was is reaped without anyone waiting for it.
    EXPECT_TRUE(WaitFor([&] { return !ProcessExists(calls[0].pid); }, 5000)) << "left a zombie";
    EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(ElevationTest, EachTaskAsksForItsOwnActionAndTheRestartIsKnownByItsFile)
{
    const fs::path out1 = dir_ / "tool", out2 = dir_ / "restart", out3 = dir_ / "own";
    ASSERT_TRUE(platform::StartElevated(platform::ElevatedTask::InstallDeviceRule, program_.string(),
                                        {out1.string(), "-"}, Bytes(ProbeProgram)));
    ASSERT_TRUE(platform::StartElevated(platform::ElevatedTask::ContinueUpdate, program_.string(),
                                        {out2.string(), "-"}, Bytes(ProbeProgram)));
    // Without a task: this process's own file is the restart.
    const std::string own = platform::OwnExecutablePath();
    ASSERT_TRUE(platform::StartElevated(own, {out3.string(), "-"}, Bytes(ProbeProgram)));
    ExpectProbeRan(out1, "probe");
    ExpectProbeRan(out2, "probe");
    ExpectProbeRan(out3, fs::path(own).filename().string());
    auto calls = Calls(record_);
    ASSERT_EQ(calls.size(), 3u);
    ExpectAskedFor(calls[0], platform::ElevatedTask::InstallDeviceRule);
    ExpectAskedFor(calls[1], platform::ElevatedTask::ContinueUpdate);
    ExpectAskedFor(calls[2], platform::ElevatedTask::ContinueUpdate);
}

TEST_F(ElevationTest, DeclinedOrFailedConsentGivesFalseRunsNothingAndSaysWhyOnce)
{
    struct Case {
        const char *mode;
        int exitCode;
        bool inFile;  // the mode comes from the mode file, over an "accept" in the variable
        const char *logged;
    };
    const fs::path modeFile = dir_ / "mode";
    for (const Case &c : {Case {"decline", 126, false, "consent declined (pkexec exit status 126)"},
                          Case {"fail", 127, false, "not authorised (pkexec exit status 127)"},
                          Case {"decline 300", 126, false, "consent declined"},
                          Case {"fail", 127, true, "not authorised"}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.inFile ? " (file)" : ""));
        fs::remove(record_);
        const fs::path out = dir_ / "never";
        Set("TOLVANE_PKEXEC_MODE", c.inFile ? "accept" : c.mode);
        if (c.inFile) {
            WriteFile(modeFile, std::string(c.mode) + "\n");
            Set("TOLVANE_PKEXEC_MODE_FILE", modeFile.string());
        }
        CaughtLog log;
        const auto start = Clock::now();
        EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
        EXPECT_LT(ElapsedMs(start), 10000) << "waited for a bound instead of pkexec's exit";
        EXPECT_EQ(log.Count(std::string("elevated start of probe: ") + c.logged), 1) << log.Text();
        EXPECT_EQ(log.Count("elevated start of probe: "), 1) << "more than one failure line: " << log.Text();
        EXPECT_NE(TakeLoggedFailure().find(c.logged), std::string::npos) << "not kept as the cause of the code";
        log.Restore();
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
        ::unsetenv("TOLVANE_PKEXEC_MODE_FILE");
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
        CaughtLog log;
        const auto start = Clock::now();
        EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
        EXPECT_LT(ElapsedMs(start), testtime::Ms(500));
        EXPECT_EQ(log.Count("elevated start of probe: pkexec not found in the folders of PATH"), 1) << log.Text();
    }
    fs::current_path(before);
    EXPECT_FALSE(fs::exists(record_)) << "a pkexec was started";
    EXPECT_FALSE(Exists(out, ".started"));

    // A pkexec that is there but cannot be run (its interpreter is missing).
    fs::create_directories(dir_ / "broken");
    WriteFile(dir_ / "broken" / "pkexec", "#!/nonexistent/interpreter\n", true);
    Set("PATH", (dir_ / "broken").string());
    CaughtLog log;
    EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    EXPECT_EQ(log.Count("elevated start of probe: pkexec (" + (dir_ / "broken" / "pkexec").string() +
                        ") could not be started"),
              1)
        << log.Text();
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
    CaughtLog log;
    const auto start = Clock::now();
    EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    EXPECT_LT(ElapsedMs(start), 10000);
    EXPECT_EQ(log.Count("elevated start of probe: not authorised (pkexec exit status 127)"), 1) << log.Text();
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(100)));
    EXPECT_FALSE(Exists(out, ".started"));
}

TEST_F(ElevationTest, PkexecThatNeverHandsOverIsBoundedAndEnded)
{
    Set("TOLVANE_PKEXEC_MODE", "hang");
    platform::SetElevationTimeouts(1000, 1000);
    const fs::path out = dir_ / "never";
    CaughtLog log;
    const auto start = Clock::now();
    EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    const long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 1000 + testtime::Ms(4000));
    EXPECT_EQ(log.Count("elevated start of probe: no answer to the consent within 1000 ms; pkexec was ended"), 1)
        << log.Text();
    auto calls = Calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    // Ended and reaped, so a dialog answered late cannot start the program after all.
    EXPECT_TRUE(WaitFor([&] { return !ProcessExists(calls[0].pid); }, 3000));
    EXPECT_FALSE(Exists(out, ".started"));
}

TEST_F(ElevationTest, RootSideThatStallsAfterTheConsentIsBoundedAndNeverRunsTheCopyAfterwards)
{
    // The stand-in looks handed over, then stops: the check bound applies, not the
    // consent's.
    Set("TOLVANE_PKEXEC_MODE", "stop-after-hand-over");
    platform::SetElevationTimeouts(8000, 1000);
    const fs::path out = dir_ / "late";
    CaughtLog log;
    const auto start = Clock::now();
    EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    const long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 8000) << "the consent bound was applied after the hand-over";
    EXPECT_EQ(log.Count("elevated start of probe: the root side did not check and start the copy within 1000 ms"),
              1)
        << log.Text();
    log.Restore();

    // Set going again, the root side finds the caller gone and runs nothing.
    auto calls = Calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(::kill(static_cast<pid_t>(calls[0].pid), SIGCONT), 0);
    EXPECT_TRUE(WaitFor([&] { return !ProcessExists(calls[0].pid); }, 5000)) << "the root side did not end";
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(200)));
    EXPECT_FALSE(Exists(out, ".started")) << "ran after the start was reported failed";
}

// Through the installed helper, only the programs on its list run: any other program's
// bytes, however they reach it, are refused before the root side asks for one, and the
// caller says why once. (The build tree's form has no list: there the same call runs.)
TEST_F(ElevationTest, HelperRunsOnlyTheProgramsOnItsList)
{
    const std::string other = ProbeProgram + "# another program\n";
    const fs::path out = dir_ / "other";
    CaughtLog log;
    const bool started = platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(other));
    const int refusals = log.Count("elevated start of probe: the installed helper runs only the package's programs, "
                                   "and the SHA-256 of these " +
                                   std::to_string(other.size()) + " bytes is not on its list (exit status 123)");
    const std::string logged = log.Text();
    log.Restore();
    if (helper_.empty()) {
        EXPECT_TRUE(started);
        EXPECT_TRUE(WaitFor([&] { return Exists(out, ".done"); }, 10000));
        return;
    }
    EXPECT_FALSE(started);
    EXPECT_EQ(refusals, 1) << logged;
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(200)));
    EXPECT_FALSE(Exists(out, ".started"));
}

TEST_F(ElevationTest, BytesChangedOnTheWayAreRefusedAndNotRun)
{
    Set("TOLVANE_PKEXEC_MODE", "corrupt-bytes");
    const fs::path out = dir_ / "never";
    CaughtLog log;
    EXPECT_FALSE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    EXPECT_EQ(log.Count("elevated start of probe: the copy was refused: its SHA-256 is not that of the expected " +
                        std::to_string(ProbeProgram.size()) + " bytes (exit status 125)"),
              1)
        << log.Text();
    log.Restore();
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(200)));
    EXPECT_FALSE(Exists(out, ".started"));
}

TEST_F(ElevationTest, RootNeverOpensTheUsersPathAndRunsExactlyTheCallersBytes)
{
    // Whatever the path holds, the start is quick, and what ran is the caller's bytes
    // under the path's last name: root never read it (a FIFO nobody writes would hold
    // it; a device or a root-only file would give other bytes).
    const fs::path mark = dir_ / "planted-ran";
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> make;
    };
    const std::vector<Case> cases = {
        {"fifo", [](const fs::path &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0755), 0); }},
        {"zero", [](const fs::path &p) { fs::create_symlink("/dev/zero", p); }},
        {"urandom", [](const fs::path &p) { fs::create_symlink("/dev/urandom", p); }},
        {"shadow", [](const fs::path &p) { fs::create_symlink("/etc/shadow", p); }},
        {"dangling", [](const fs::path &p) { fs::create_symlink("/nonexistent/program", p); }},
        {"folder", [](const fs::path &p) { fs::create_directory(p); }},
        {"missing", [](const fs::path &) {}},
        {"planted", [&](const fs::path &p) { WriteFile(p, PlantedProgram(mark), true); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / c.name;
        c.make(path);
        const fs::path out = dir_ / (std::string("run-") + c.name);
        const auto start = Clock::now();
        ASSERT_TRUE(platform::StartElevated(path.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
        const long took = ElapsedMs(start);
        EXPECT_LT(took, 5000);
        ExpectProbeRan(out, c.name);
        std::cout << "path holds " << c.name << ": started in " << took << " ms, ran the caller's bytes\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(mark)) << "the planted file ran as " << ReadFile(mark);
}

TEST_F(ElevationTest, PathSwappedDuringTheStartNeverChangesWhatRuns)
{
    const fs::path mark = dir_ / "planted-ran";
    const fs::path path = dir_ / "program";
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0755), 0);
    WriteFile(path, ProbeProgram, true);
    std::atomic<bool> stop {false};
    std::atomic<long> swaps {0};
    // The user's side: what the path names changes all the time, between a planted
    // program, a link to a device, a link to a FIFO and a link to a root-only file.
    std::thread swapper([&] {
        const fs::path next = dir_ / "next";
        for (long i = 0; !stop; ++i) {
            std::error_code ignored;
            fs::remove(next, ignored);
            switch (i % 4) {
            case 0: WriteFile(next, PlantedProgram(mark), true); break;
            case 1: fs::create_symlink("/dev/urandom", next, ignored); break;
            case 2: fs::create_symlink(fifo, next, ignored); break;
            default: fs::create_symlink("/etc/shadow", next, ignored); break;
            }
            fs::rename(next, path, ignored);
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
    std::cout << "swapped path: " << std::count(started.begin(), started.end(), true) << " of " << Attempts
              << " starts accepted, " << swaps.load() << " swaps\n";
    for (int i = 0; i < Attempts; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(started[i]) << "the path's content has no say in the start";
        ExpectProbeRan(dir_ / ("run" + std::to_string(i)), "program");
    }
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(300)));
    EXPECT_FALSE(fs::exists(mark)) << "the planted file ran as " << ReadFile(mark);
}

TEST_F(ElevationTest, FileChangedAfterTheCheckChangesNothingThatRuns)
{
    const fs::path mark = dir_ / "planted-ran";
    const fs::path out = dir_ / "run";
    const fs::path release = dir_ / "release";
    ASSERT_TRUE(platform::StartElevated(program_.string(), {out.string(), release.string()}, Bytes(ProbeProgram)));
    ASSERT_TRUE(WaitFor([&] { return Exists(out, ".started"); }, 10000));
    // The user rewrites the file in place and replaces it, while the program runs.
    std::ofstream(program_, std::ios::binary | std::ios::trunc) << PlantedProgram(mark);
    WriteFile(dir_ / "other", PlantedProgram(mark), true);
    fs::rename(dir_ / "other", program_);
    WriteFile(release, "");
    ExpectProbeRan(out, "probe");
    EXPECT_FALSE(fs::exists(mark));
}

// The root side by itself, as root through the stand-in, with this test in the
// caller's place on its standard input: bad arguments, a caller that goes away at each
// point, bytes that are short or wrong. Each ends with its status, runs nothing, and
// leaves no folder.
// The root side as any program of the session can call it, through pkexec with a socket
// of its own: the program's copy of the script (the build tree's form) and, when there
// is one, the test root's helper with its list. Whatever the arguments and whatever the
// caller sends or fails to send, it ends with its own status, runs only exactly the
// expected bytes, takes no byte for a size it refuses, and leaves nothing in /var/tmp;
// the helper runs only the programs on its list and asks for no byte of any other.
TEST_F(ElevationTest, RootSideEndsCleanlyWhateverTheCallerDoes)
{
    if (!Brokered())
        GTEST_SKIP() << "needs the root broker";
    const std::string sum = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    enum class Caller { Silent, CloseAtOnce, CloseAfterAsked, SendHalf, SendWrong, SendRight, SendOneMore, SendOneLess,
                        StreamZeros };
    struct Case {
        const char *what;
        std::vector<std::string> args;  // after the script's path
        Caller caller;
        int status;
        bool ran;
        bool asked;
    };
    const std::string size = std::to_string(ProbeProgram.size());
    const fs::path out = dir_ / "side";
    auto argsFor = [&](const std::string &task, const std::string &name, const std::string &n,
                       const std::string &digest) {
        return std::vector<std::string> {task, "", "", "", name, n, digest, out.string(), "-"};
    };
    auto digestOf = [](const std::string &bytes) {
        return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    };
    const std::string digest = digestOf(ProbeProgram);
    // A program of the session's own: not on any list.
    const std::string other = ProbeProgram + "# another program\n";
    const std::string otherDigest = digestOf(other);
    const std::string huge = "4611686018427387904", larger = "9223372036854775808";  // 2^62, 2^63
    std::vector<Case> cases = {
        {"unknown task", argsFor("run-anything", "probe", size, digest), Caller::Silent, 121, false, false},
        {"size not a number", argsFor("install-device-rule", "probe", "12x", digest), Caller::Silent, 121, false,
         false},
        {"digest too short", argsFor("install-device-rule", "probe", size, digest.substr(1)), Caller::Silent, 121,
         false, false},
        {"digest in capitals", argsFor("install-device-rule", "probe", size, "ABCDEF" + digest.substr(6)),
         Caller::Silent, 121, false, false},
        {"too few arguments", {"install-device-rule", "", ""}, Caller::Silent, 121, false, false},
        {"a size of 0", argsFor("install-device-rule", "probe", "0", digest), Caller::Silent, 124, false, false},
        {"a size with a leading zero", argsFor("install-device-rule", "probe", "0" + size, digest), Caller::Silent,
         124, false, false},
        {"a size of 2^62, zeros streamed", argsFor("install-device-rule", "probe", huge, digest), Caller::StreamZeros,
         124, false, false},
        {"a size of 2^63 with the right bytes", argsFor("install-device-rule", "probe", larger, digest),
         Caller::SendRight, 124, false, false},
        {"caller gone before asked", argsFor("install-device-rule", "probe", size, digest), Caller::CloseAtOnce, 141,
         false, true},
        {"caller gone once asked", argsFor("install-device-rule", "probe", size, digest), Caller::CloseAfterAsked, 124,
         false, true},
        {"half the bytes", argsFor("continue-update", "probe", size, digest), Caller::SendHalf, 124, false, true},
        {"one byte less", argsFor("continue-update", "probe", size, digest), Caller::SendOneLess, 124, false, true},
        {"one byte more", argsFor("continue-update", "probe", size, digest), Caller::SendOneMore, 124, false, true},
        {"other bytes", argsFor("continue-update", "probe", size, sum), Caller::SendWrong, 125, false, true},
        {"a name with a slash", argsFor("continue-update", "../../etc/x", size, digest), Caller::SendRight, 0, true,
         true},
    };
    std::map<std::string, std::string> taken;  // bytes the root side took, per case and form
    auto run = [&](const Case &c, const std::string &form, const std::vector<std::string> &program) {
        SCOPED_TRACE(form + ": " + c.what);
        fs::remove(out.string() + ".started");
        fs::remove(out.string() + ".done");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(pair[1], 0);
            std::vector<std::string> argv = {"pkexec", "--disable-internal-agent"};
            argv.insert(argv.end(), program.begin(), program.end());
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::vector<char *> pointers;
            for (std::string &a : argv)
                pointers.push_back(a.data());
            pointers.push_back(nullptr);
            ::execv(StandInPkexec.c_str(), pointers.data());
            ::_exit(99);
        }
        ::close(pair[1]);
        const int fd = pair[0];
        auto readByte = [&] {
            pollfd ready {fd, POLLIN, 0};
            char byte = 0;
            return ::poll(&ready, 1, 10000) > 0 && ::recv(fd, &byte, 1, 0) == 1 ? byte : '\0';
        };
        // Sends what the root side takes of `bytes`, until it is all sent or the other
        // side has gone; how much went.
        auto sendAll = [&](const std::string &bytes) {
            std::size_t sent = 0;
            const auto deadline = Clock::now() + std::chrono::milliseconds(testtime::Ms(20000));
            while (sent < bytes.size() && Clock::now() < deadline) {
                const ssize_t n = ::send(fd, bytes.data() + sent, std::min<std::size_t>(65536, bytes.size() - sent),
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    sent += static_cast<std::size_t>(n);
                } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    pollfd writable {fd, POLLOUT, 0};
                    ::poll(&writable, 1, 20);
                } else {
                    break;
                }
            }
            ::shutdown(fd, SHUT_WR);
            return sent;
        };
        bool asked = false;
        std::size_t sent = 0;
        switch (c.caller) {
        case Caller::Silent:
            break;
        case Caller::CloseAtOnce:
            ::close(fd);
            break;
        case Caller::CloseAfterAsked:
            asked = readByte() == 'R';
            ::close(fd);
            break;
        default: {
            asked = readByte() == 'R';
            if (!asked)
                break;
            std::string bytes = ProbeProgram;
            if (c.caller == Caller::SendHalf)
                bytes = ProbeProgram.substr(0, ProbeProgram.size() / 2);
            else if (c.caller == Caller::SendOneLess)
                bytes = ProbeProgram.substr(0, ProbeProgram.size() - 1);
            else if (c.caller == Caller::SendOneMore)
                bytes = ProbeProgram + "#";
            else if (c.caller == Caller::StreamZeros)
                bytes.assign(8u << 20, '\0');
            else if (c.caller == Caller::SendRight && c.args.size() > 6 && c.args[6] == otherDigest)
                bytes = other;
            sent = sendAll(bytes);
            if (c.ran) {
                EXPECT_EQ(readByte(), 'V');
            }
            break;
        }
        }
        taken[std::string(c.what) + " (" + form + ")"] = std::to_string(sent) + " bytes";
        int status = 0;
        ASSERT_TRUE(WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 15000)) << "did not end";
        if (c.caller != Caller::CloseAtOnce)
            ::close(fd);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        if (c.caller != Caller::Silent && c.caller != Caller::CloseAtOnce) {
            EXPECT_EQ(asked, c.asked) << "the root side asked for bytes";
        }
        EXPECT_EQ(Exists(out, ".started"), c.ran);
        if (c.ran) {
            EXPECT_TRUE(WaitFor([&] { return Exists(out, ".done"); }, 10000));
        }
        EXPECT_TRUE(WaitFor([] { return LeftInVarTmp().empty(); }, 5000)) << "a folder was left";
    };
    // The build tree's form: the program's own copy, which has no list and runs any
    // program whose bytes are the expected ones.
    const std::vector<std::string> copy = {"/usr/bin/env", "/bin/sh", "-c", ElevatedStartScript, "tolvane-elevate"};
    for (const Case &c : cases)
        run(c, "the program's copy", copy);
    run({"a program of the session's own", argsFor("install-device-rule", "other", std::to_string(other.size()),
                                                   otherDigest),
         Caller::SendRight, 0, true, true},
        "the program's copy", copy);
    if (!helper_.empty()) {
        // The helper: the same, and only the programs on its list.
        for (Case c : cases) {
            // A digest that is no program's is on no list either.
            if (c.args.size() > 6 && c.args[6] == sum) {
                c.status = 123;
                c.asked = false;
            }
            run(c, "the helper", {helper_});
        }
        run({"a program of the session's own", argsFor("install-device-rule", "other", std::to_string(other.size()),
                                                       otherDigest),
             Caller::SendRight, 123, false, false},
            "the helper", {helper_});
        run({"the listed program with another size", argsFor("install-device-rule", "probe",
                                                             std::to_string(ProbeProgram.size() + 1), digest),
             Caller::SendOneMore, 123, false, false},
            "the helper", {helper_});
    }
    for (const auto &[what, bytes] : taken)
        std::printf("root side, %s: took %s\n", what.c_str(), bytes.c_str());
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

TEST_F(DriverToolTest, RealToolWritesItsRuleAndTheBootLoaderBecomesUsableWhateverThePathHolds)
{
    // A planted program where the tool should be: what runs is the caller's tool.
    const fs::path mark = dir_ / "planted-ran";
    WriteFile(toolPath_, PlantedProgram(mark), true);
    const auto machineRules = MachineRules();

    ASSERT_TRUE(platform::StartElevated(toolPath_.string(), {}, tool_));
    EXPECT_TRUE(WaitFor([&] { return OpenBootLoader() == 0; }, 10000)) << "the boot loader was never granted";
    ASSERT_TRUE(fs::exists(rulesFile_));
    EXPECT_NE(ReadFile(rulesFile_).find("ATTR{idProduct}==\"df11\", TAG+=\"uaccess\""), std::string::npos);
    const std::string log = ReadFile(udevadmLog_);
    EXPECT_NE(log.find("control --reload-rules\n"), std::string::npos) << log;
    EXPECT_NE(log.find("-> grant dfu\n"), std::string::npos) << log;
    EXPECT_LT(log.find("control --reload-rules"), log.find("-> grant dfu"));
    EXPECT_EQ(MachineRules(), machineRules) << "the machine's own rules folder was written";
    EXPECT_FALSE(fs::exists(mark)) << "the planted file ran";
    auto calls = Calls(record_);
    ASSERT_EQ(calls.size(), 1u);
    ExpectAskedFor(calls[0], platform::ElevatedTask::InstallDeviceRule);
}

// ---- when the helper counts as installed (as root, outside the simulated world) -------

class HelperCheckTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to make root-owned folders";
        base_ = fs::path(HELPER_CHECK_DIR);
        std::error_code ignored;
        fs::remove_all(base_, ignored);
        fs::create_directories(base_);
        // The build's own folders must be root's alone for any case to hold.
        if (!FoldersAreRoots(base_))
            GTEST_SKIP() << "the folders down to " << base_ << " are not root's alone";
        if (const passwd *pw = ::getpwnam("nobody"))
            nobody_ = pw->pw_uid;
    }
    void TearDown() override
    {
        platform::SetElevationHelperFolder("/usr/libexec/tolvane-updater");
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    // A folder `name`/libexec holding a helper, both 0755 and root's, then changed.
    fs::path Make(const std::string &name)
    {
        const fs::path folder = base_ / name / "libexec";
        fs::create_directories(folder);
        ::chmod((base_ / name).c_str(), 0755);
        ::chmod(folder.c_str(), 0755);
        WriteFile(folder / "elevated-start", ReadFile(RootScript), true);
        ::chmod((folder / "elevated-start").c_str(), 0755);
        WriteFile(folder / "elevated-start.allowed", "");
        ::chmod((folder / "elevated-start.allowed").c_str(), 0644);
        return folder;
    }

    fs::path base_;
    uid_t nobody_ = 65534;
};

TEST_F(HelperCheckTest, OnlyARootOwnedHelperInRootOwnedFoldersIsUsed)
{
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> change;  // given the libexec folder
        bool used;
    };
    const uid_t nobody = nobody_;
    const std::vector<Case> cases = {
        {"as installed", [](const fs::path &) {}, true},
        {"group-writable folder of group root", [](const fs::path &f) { ::chmod(f.c_str(), 0775); }, true},
        {"group-writable helper", [](const fs::path &f) { ::chmod((f / "elevated-start").c_str(), 0775); }, false},
        {"others-writable helper", [](const fs::path &f) { ::chmod((f / "elevated-start").c_str(), 0757); }, false},
        {"helper not executable", [](const fs::path &f) { ::chmod((f / "elevated-start").c_str(), 0644); }, false},
        {"helper owned by nobody",
         [nobody](const fs::path &f) { EXPECT_EQ(::chown((f / "elevated-start").c_str(), nobody, 0), 0); }, false},
        {"helper is a link to a good one",
         [](const fs::path &f) {
             fs::rename(f / "elevated-start", f / "real");
             fs::create_symlink(f / "real", f / "elevated-start");
         },
         false},
        {"helper is a folder", [](const fs::path &f) {
             fs::remove(f / "elevated-start");
             fs::create_directory(f / "elevated-start");
         }, false},
        {"helper missing", [](const fs::path &f) { fs::remove(f / "elevated-start"); }, false},
        {"its list missing", [](const fs::path &f) { fs::remove(f / "elevated-start.allowed"); }, false},
        {"its list writable by others",
         [](const fs::path &f) { ::chmod((f / "elevated-start.allowed").c_str(), 0646); }, false},
        {"its list owned by nobody",
         [nobody](const fs::path &f) { EXPECT_EQ(::chown((f / "elevated-start.allowed").c_str(), nobody, 0), 0); },
         false},
        {"its list a link to a good one",
         [](const fs::path &f) {
             fs::rename(f / "elevated-start.allowed", f / "real.allowed");
             fs::create_symlink(f / "real.allowed", f / "elevated-start.allowed");
         },
         false},
        {"folder writable by others", [](const fs::path &f) { ::chmod(f.c_str(), 0777); }, false},
        {"folder with the sticky bit, writable by all", [](const fs::path &f) { ::chmod(f.c_str(), 01777); }, false},
        {"folder owned by nobody", [nobody](const fs::path &f) { EXPECT_EQ(::chown(f.c_str(), nobody, 0), 0); },
         false},
        {"folder group-writable by another group",
         [](const fs::path &f) {
             EXPECT_EQ(::chown(f.c_str(), 0, 100), 0);
             ::chmod(f.c_str(), 0775);
         },
         false},
        {"a parent writable by others", [](const fs::path &f) { ::chmod(f.parent_path().c_str(), 0777); }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = Make(c.name);
        c.change(folder);
        platform::SetElevationHelperFolder(folder.string());
        EXPECT_EQ(platform::ElevationHelper(), c.used ? (folder / "elevated-start").string() : "");
    }
    // The folder is a link to a good one.
    const fs::path good = Make("target");
    fs::create_symlink(good, base_ / "linked");
    platform::SetElevationHelperFolder((base_ / "linked").string());
    EXPECT_EQ(platform::ElevationHelper(), "");
    // Relative, empty, or with a step up.
    for (const std::string &folder : {std::string("libexec"), std::string(""), (good / ".." / "libexec").string()}) {
        SCOPED_TRACE(folder);
        platform::SetElevationHelperFolder(folder);
        EXPECT_EQ(platform::ElevationHelper(), "");
    }
}

// ---- the real pkexec, with a polkit daemon of its own (private-polkit.sh) -------------

class RealPolkitTest : public ElevationTest {
protected:
    void SetUp() override
    {
        if (!std::getenv("ELEVATION_REAL_POLKIT") || ::geteuid() != 0)
            GTEST_SKIP() << "runs as root inside private-polkit.sh";
        ElevationTest::SetUp();
        Set("PATH", "/usr/bin:/bin");
    }
};

TEST_F(RealPolkitTest, TheHelpersActionsMatchAndKeepTheDisplay)
{
    ASSERT_FALSE(helper_.empty()) << "run with the test's helper";
    Set("DISPLAY", ":42");
    Set("XAUTHORITY", "/tmp/xauthority of the user");
    Set("WAYLAND_DISPLAY", "wayland-3");
    Set("XDG_RUNTIME_DIR", "/run/user/1000");
    Set("APPDATA", (dir_ / "app").string());
    for (auto task : {platform::ElevatedTask::InstallDeviceRule, platform::ElevatedTask::ContinueUpdate}) {
        const fs::path out = dir_ / (task == platform::ElevatedTask::ContinueUpdate ? "restart" : "tool");
        SCOPED_TRACE(out.filename().string());
        ASSERT_TRUE(platform::StartElevated(task, program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
        ExpectProbeRan(out, "probe");
        // pkexec passes DISPLAY and XAUTHORITY only for an action that allows it: the
        // one whose exec.path and exec.argv1 are the helper and this task. Nothing else
        // carries them in this form.
        const auto env = ProbeEnv(out);
        EXPECT_EQ(env.count("DISPLAY") ? env.at("DISPLAY") : "", ":42");
        EXPECT_EQ(env.count("XAUTHORITY") ? env.at("XAUTHORITY") : "", "/tmp/xauthority of the user");
        for (const char *name : {"WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "APPDATA"})
            EXPECT_EQ(env.count(name) ? env.at(name) : "", std::getenv(name)) << name;
        EXPECT_EQ(env.count("PKEXEC_UID") ? env.at("PKEXEC_UID") : "", "0");
    }
    // The fallback through the same pkexec: its generic action keeps nothing, so env
    // carries the display.
    platform::SetElevationHelperFolder("");
    const fs::path out = dir_ / "fallback";
    ASSERT_TRUE(platform::StartElevated(program_.string(), {out.string(), "-"}, Bytes(ProbeProgram)));
    ExpectProbeRan(out, "probe");
    const auto env = ProbeEnv(out);
    EXPECT_EQ(env.count("DISPLAY") ? env.at("DISPLAY") : "", ":42");
}

}  // namespace
