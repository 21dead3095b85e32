// Tests of the driver tool, run as a separate process the way the updater starts it:
// as root against a temporary rules folder and a stub udevadm that records how it was
// called, and as the unprivileged user "nobody", which must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test builds a throwaway folder under /tmp with a copy of the tool, an empty rules folder
// and a stub script, then forks the tool and waits for it to end. The verdict comes from four
// places: the exit code, the captured output, the files in the rules folder and the lines the stub
// appended to its log. The fixture's setup fills in the paths that the run helpers turn into
// arguments. Rule text is split into terms before it is judged, so spacing and term order do not
// matter.
const char *const ToolPath = DRIVER_INSTALLER_PATH;

// A file that is missing or cannot be opened reads as an empty string, so callers that compare
// contents must rule out "both empty" themselves.
std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const fs::path &path, const std::string &text, fs::perms perms = fs::perms::owner_read |
                                                                              fs::perms::owner_write)
{
    // The temporary stream closes at the end of this statement, so the text is flushed and the
    // file no longer open for writing when a later step executes it; running a script still open
    // for writing can fail with ETXTBSY.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Set explicitly, so the umask cannot narrow the mode the caller asked for.
    fs::permissions(path, perms);
}

// Empty text gives no lines, a final newline adds none, and blank lines are kept as empty strings:
// "a\n\nb\n" gives three entries.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

struct RunResult {
    int exitCode = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

// Runs argv (argv[0] a full path) with the given environment and collects its exit
// code and both output streams.
RunResult RunProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env, const fs::path &scratch)
{
    // Output goes to files because the parent waits before it reads; with a pipe, a child that
    // wrote more than the pipe holds would block forever. Each run truncates the same two files,
    // so their text is copied into the result before returning.
    const fs::path outPath = scratch / "stdout.txt";
    const fs::path errPath = scratch / "stderr.txt";
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before the program starts, so a child that then drops to another user keeps
        // writing through these descriptors, although mode 0600 would not let that user open the
        // files.
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // 120 marks failed redirection and 121 a failed execve, apart from the codes the tests
        // expect of the tool (0, 1, 2, 3 and 64). _exit skips the exit handlers and stream buffers
        // inherited from the test process.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(120);
        std::vector<char *> args;
        // The pointers borrow the strings in argv, which stay alive until execve replaces the
        // process; execve does not modify them.
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        // execve finds the end of both arrays by their null pointer.
        args.push_back(nullptr);
        std::vector<char *> envp;
        for (const std::string &var : env)
            envp.push_back(const_cast<char *>(var.c_str()));
        envp.push_back(nullptr);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(121);
    }
    RunResult result;
    int status = 0;
    // If the fork or the wait fails, the result keeps exit code -1 and empty text.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return result;
    // A child killed by a signal leaves -1 in place, but its output is still collected below.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

// One term of a udev rule: KEY{attribute} operator "value".
struct Term {
    // attr is empty when the key has no braces. ATTRS{idVendor}=="7c4e" becomes ATTRS, idVendor,
    // ==, 7c4e, and TAG+="uaccess" becomes TAG, an empty attr, +=, uaccess.
    std::string key, attr, op, value;
};

// Splits a rule line into its terms; nothing when the line is not well formed.
std::optional<std::vector<Term>> ParseRule(const std::string &line)
{
    // Groups 1 to 4 are the key, attribute, operator and value; group 5 is the comma after the
    // term, or empty at the end of the line. A value cannot contain a double quote.
    static const std::regex term(R"re(\s*([A-Z_]+)(?:\{([^}]+)\})?(==|!=|\+=|-=|:=|=)"([^"]*)"\s*(,|$))re");
    std::vector<Term> terms;
    auto begin = line.cbegin();
    std::smatch match;
    while (begin != line.cend()) {
        // match_continuous ties the match to the current position; without it the search would
        // jump over malformed text and accept the rest of the line.
        if (!std::regex_search(begin, line.cend(), match, term, std::regex_constants::match_continuous))
            return std::nullopt;
        terms.push_back({match[1], match[2], match[3], match[4]});
        begin = match[0].second;
        // A term without a comma must be the last one. A comma that ends the line is accepted,
        // because the loop then stops with nothing left to parse.
        if (match[5].length() == 0 && begin != line.cend())
            return std::nullopt;
    }
    if (terms.empty())
        return std::nullopt;
    return terms;
}

// All four parts must be equal, so ATTR does not stand in for ATTRS, nor = for ==.
bool HasTerm(const std::vector<Term> &rule, const Term &wanted)
{
    for (const Term &t : rule)
        if (t.key == wanted.key && t.attr == wanted.attr && t.op == wanted.op && t.value == wanted.value)
            return true;
    return false;
}

class DriverInstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/driver-installer-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
        root_ = pattern;
        // Open to everyone: the unprivileged runs need to reach the copied tool and
        // the stub, and a refused tool must fail on its own check, not on permissions.
        fs::permissions(root_, fs::perms::all);
        rulesDir_ = root_ / "rules.d";
        fs::create_directory(rulesDir_);
        // create_directory applies the umask, so the mode has to be set afterwards.
        fs::permissions(rulesDir_, fs::perms::all);
        bin_ = root_ / "bin";
        fs::create_directory(bin_);
        fs::permissions(bin_, fs::perms::all);
        tool_ = bin_ / "driver-installer.exe";
        fs::copy_file(ToolPath, tool_);
        fs::permissions(tool_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
        log_ = root_ / "udevadm.log";
        // An empty verb equals no verb the tool would pass, so this stub succeeds for every call
        // that names one.
        WriteStub("");
    }

    void TearDown() override
    {
        // The error_code overload keeps a failed cleanup from throwing out of the test.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A udevadm stand-in that appends its arguments as one line to the log and exits
    // 1 when its first argument is `failVerb`.
    void WriteStub(const std::string &failVerb)
    {
        stub_ = bin_ / "udevadm";
        // The call is logged before the verb is tested, so a failing call is counted too. "$*"
        // joins the arguments with spaces, so the log does not show where one containing a space
        // begins or ends.
        WriteFile(stub_,
                  "#!/bin/sh\n"
                  "echo \"$*\" >> '" + log_.string() + "'\n"
                  "[ \"$1\" = '" + failVerb + "' ] && exit 1\n"
                  "exit 0\n",
                  fs::perms::all);
    }

    // The environment replaces the caller's own, so the tool sees only the PATH given here.
    RunResult RunTool(std::vector<std::string> args, bool asNobody = false,
                      std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"})
    {
        args.insert(args.begin(), tool_.string());
        // setpriv goes in front of the tool's path and executes it after dropping user, group and
        // supplementary groups. When the tests are not run as root, the current user already
        // serves as the unprivileged one.
        if (asNobody && ::geteuid() == 0)
            args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        return RunProcess(args, env, root_);
    }

    // Adds the options that keep the tool away from the system's rules folder and the real
    // udevadm. It does not change user: the process must already be root.
    RunResult RunAsRoot(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--rules-dir", rulesDir_.string(), "--udevadm", stub_.string()});
        return RunTool(args);
    }

    // The log does not exist until the stub first runs, so a missing log means no calls.
    std::vector<std::string> UdevadmCalls() const { return fs::exists(log_) ? Lines(ReadFile(log_)) : std::vector<std::string> {}; }

    // Directory order is unspecified, so tests check that there is exactly one entry before using
    // the first.
    std::vector<fs::path> RulesDirEntries() const
    {
        std::vector<fs::path> entries;
        for (const auto &entry : fs::directory_iterator(rulesDir_))
            entries.push_back(entry.path());
        return entries;
    }

    // All the other paths lie below root_, so removing it cleans up everything.
    fs::path root_, rulesDir_, bin_, tool_, stub_, log_;
};

// Cases of the tool's work, which it does only as root. The skip lies in SetUp: a
// GTEST_SKIP() in a helper the test calls would leave only the helper.
class DriverInstallerAsRootTest : public DriverInstallerTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the tool only writes as root";
        DriverInstallerTest::SetUp();
    }
};

TEST_F(DriverInstallerAsRootTest, AsRootWritesOneRulesFileNumberedBelow73)
{
    RunResult run = RunAsRoot({});
    ASSERT_EQ(run.exitCode, 0) << run.err;

    auto entries = RulesDirEntries();
    ASSERT_EQ(entries.size(), 1u);
    const std::string name = entries[0].filename().string();
    std::smatch number;
    ASSERT_TRUE(std::regex_match(name, number, std::regex(R"(([0-9]{2})-[a-z0-9-]+\.rules)"))) << name;
    EXPECT_LT(std::stoi(number[1]), 73) << "uaccess is applied by 73-seat-late.rules";

    struct stat info {};
    ASSERT_EQ(::stat(entries[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_uid, 0u);
}

TEST_F(DriverInstallerAsRootTest, WritesTheSameBytesThePackageInstalls)
{
    ASSERT_EQ(RunAsRoot({}).exitCode, 0);
    const std::string packaged = ReadFile(UDEV_RULES_SOURCE_PATH);
    ASSERT_FALSE(packaged.empty());
    EXPECT_EQ(ReadFile(rulesDir_ / fs::path(UDEV_RULES_SOURCE_PATH).filename()), packaged);
}

TEST_F(DriverInstallerAsRootTest, RulesTagBothDevicesForUaccess)
{
    ASSERT_EQ(RunAsRoot({}).exitCode, 0);
    auto entries = RulesDirEntries();
    ASSERT_EQ(entries.size(), 1u);

    std::vector<std::vector<Term>> rules;
    std::vector<std::string> labels;
    for (const std::string &line : Lines(ReadFile(entries[0]))) {
        if (line.empty() || line[0] == '#')
            continue;
        auto rule = ParseRule(line);
        ASSERT_TRUE(rule) << "not a well-formed rule: " << line;
        for (const Term &t : *rule) {
            if (t.key == "GOTO") {
                EXPECT_TRUE(std::find(labels.begin(), labels.end(), t.value) == labels.end())
                    << "a GOTO must jump forward";
            }
            if (t.key == "LABEL")
                labels.push_back(t.value);
        }
        rules.push_back(*rule);
    }

    struct Wanted {
        const char *subsystem, *match, *vendor, *product;
    };
    // Sysfs gives lower-case ids and udev compares text; the hidraw node has no ids of
    // its own and must match on its USB ancestor.
    const Wanted wanted[] = {
        {"usb", "ATTR", "0483", "df11"},
        {"usb", "ATTR", "7c4e", "000a"},
        {"hidraw", "ATTRS", "7c4e", "000a"},
    };
    for (const Wanted &w : wanted) {
        int found = 0;
        for (const auto &rule : rules)
            found += HasTerm(rule, {"SUBSYSTEM", "", "==", w.subsystem}) &&
                     HasTerm(rule, {w.match, "idVendor", "==", w.vendor}) &&
                     HasTerm(rule, {w.match, "idProduct", "==", w.product}) &&
                     HasTerm(rule, {"TAG", "", "+=", "uaccess"});
        EXPECT_EQ(found, 1) << w.subsystem << " " << w.vendor << ":" << w.product;
    }

    // Every GOTO lands on a label that exists, so no rule is skipped by accident.
    for (const auto &rule : rules) {
        for (const Term &t : rule) {
            if (t.key == "GOTO") {
                EXPECT_TRUE(std::find(labels.begin(), labels.end(), t.value) != labels.end()) << t.value;
            }
        }
    }
}

TEST_F(DriverInstallerAsRootTest, ReloadsRulesThenTriggersTheDevices)
{
    ASSERT_EQ(RunAsRoot({}).exitCode, 0);
    auto calls = UdevadmCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], "control --reload-rules");
    auto triggered = [&](const std::vector<std::string> &parts) {
        for (std::size_t i = 1; i < calls.size(); ++i) {
            bool all = calls[i].starts_with("trigger ");
            for (const std::string &part : parts)
                all = all && (" " + calls[i] + " ").find(" " + part + " ") != std::string::npos;
            if (all)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(triggered({"--action=change", "--subsystem-match=usb", "--attr-match=idVendor=0483",
                           "--attr-match=idProduct=df11"}));
    EXPECT_TRUE(triggered({"--action=change", "--subsystem-match=usb", "--attr-match=idVendor=7c4e",
                           "--attr-match=idProduct=000a"}));
    EXPECT_TRUE(triggered({"--action=change", "--subsystem-match=hidraw"}));
    for (std::size_t i = 1; i < calls.size(); ++i)
        EXPECT_TRUE(calls[i].starts_with("trigger ")) << "only triggers follow the reload: " << calls[i];
}

TEST_F(DriverInstallerAsRootTest, RunningTwiceLeavesOneIdenticalFile)
{
    ASSERT_EQ(RunAsRoot({}).exitCode, 0);
    auto first = RulesDirEntries();
    ASSERT_EQ(first.size(), 1u);
    const std::string content = ReadFile(first[0]);
    const std::size_t callsPerRun = UdevadmCalls().size();

    // A stale edit of the file is replaced, and the second run leaves no temporary file.
    WriteFile(first[0], "SUBSYSTEM==\"usb\", MODE=\"0666\"\n");
    ASSERT_EQ(RunAsRoot({}).exitCode, 0);
    auto second = RulesDirEntries();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(ReadFile(second[0]), content);
    EXPECT_EQ(UdevadmCalls().size(), 2 * callsPerRun) << "both runs call udevadm the same way";
}

TEST_F(DriverInstallerAsRootTest, FindsUdevadmOnPathByDefault)
{
    RunResult run = RunTool({"--rules-dir", rulesDir_.string()}, false, {"PATH=/nonexistent:" + bin_.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto calls = UdevadmCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "control --reload-rules");
}

TEST_F(DriverInstallerAsRootTest, FailuresAreReportedWithTheirExitCodes)
{
    struct Case {
        const char *name;
        const char *rulesDir;     // relative to the test folder; nullptr: the usual one
        const char *failVerb;     // the stub fails on this udevadm verb
        const char *udevadm;      // relative to the test folder; nullptr: the stub
        int exitCode;
        bool fileWritten;
        std::size_t udevadmCalls;
        const char *message;
    };
    const Case cases[] = {
        {"missing rules folder", "no-such-dir", "", nullptr, 2, false, 0, "no-such-dir"},
        {"rules folder is a file", "udevadm.log", "", nullptr, 2, false, 0, "cannot create"},
        {"reload fails", nullptr, "control", nullptr, 3, true, 1, "control --reload-rules"},
        {"trigger fails", nullptr, "trigger", nullptr, 3, true, 2, "trigger"},
        {"udevadm missing", nullptr, "", "bin/no-udevadm", 3, true, 0, "udevadm not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(rulesDir_);
        fs::create_directory(rulesDir_);
        WriteFile(log_, "");
        WriteStub(c.failVerb);
        const fs::path dir = c.rulesDir ? root_ / c.rulesDir : rulesDir_;
        const fs::path udevadm = c.udevadm ? root_ / c.udevadm : stub_;
        RunResult run = RunTool({"--rules-dir", dir.string(), "--udevadm", udevadm.string()});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(fs::exists(rulesDir_ / "70-tolvane-updater.rules"), c.fileWritten);
        EXPECT_EQ(UdevadmCalls().size(), c.udevadmCalls);
        for (const auto &entry : fs::directory_iterator(rulesDir_))
            EXPECT_EQ(entry.path().extension(), ".rules") << "left behind: " << entry.path();
    }
}

TEST_F(DriverInstallerTest, RefusesWithoutRootAndChangesNothing)
{
    RunResult run = RunTool({"--rules-dir", rulesDir_.string(), "--udevadm", stub_.string()}, true);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("must be run as root"), std::string::npos) << run.err;
    EXPECT_TRUE(RulesDirEntries().empty());
    EXPECT_TRUE(UdevadmCalls().empty());
}

TEST_F(DriverInstallerTest, HelpNeedsNoRootAndBadArgumentsChangeNothing)
{
    RunResult help = RunTool({"--help"}, true);
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("--rules-dir DIR"), std::string::npos);
    EXPECT_NE(help.out.find("--udevadm PATH"), std::string::npos);

    for (std::vector<std::string> args : {std::vector<std::string> {"--rules-dir"},
                                          std::vector<std::string> {"--rules-dir="},
                                          std::vector<std::string> {"--frobnicate"},
                                          std::vector<std::string> {"extra"}}) {
        // Placed in front so the bad argument stays last: "--rules-dir" then really lacks its
        // value, and args.back() names the case in the trace.
        args.insert(args.begin(), {"--udevadm", stub_.string()});
        // Runs as the current user, and 64 is expected whether or not that is root.
        RunResult run = RunTool(args);
        SCOPED_TRACE(args.back());
        EXPECT_EQ(run.exitCode, 64) << run.err;
        EXPECT_NE(run.err.find("Usage:"), std::string::npos);
        EXPECT_TRUE(UdevadmCalls().empty());
    }
    EXPECT_TRUE(RulesDirEntries().empty());
}

TEST_F(DriverInstallerAsRootTest, RulesPassUdevadmVerify)
{
    const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::string udevadm;
    for (const char *candidate : {"/usr/bin/udevadm", "/bin/udevadm", "/sbin/udevadm"})
        if (::access(candidate, X_OK) == 0) {
            udevadm = candidate;
            break;
        }
    if (udevadm.empty() || RunProcess({udevadm, "verify", "--help"}, env, root_).exitCode != 0)
        GTEST_SKIP() << "this udevadm has no \"verify\" command";
    ASSERT_EQ(RunAsRoot({}).exitCode, 0);
    RunResult verify = RunProcess({udevadm, "verify", "--resolve-names=never", (rulesDir_ / "70-tolvane-updater.rules").string()},
                           env, root_);
    EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
}

}  // namespace
