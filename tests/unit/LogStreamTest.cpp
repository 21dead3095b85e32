// The log's name in the journal: with standard error on a stream into a stand-in journal
// (a listener on the journal's stdout socket, in a mount namespace of the test's own),
// the program opens a stream of its own named "tolvane-updater" and writes there; with
// standard error anywhere else nothing changes and the journal hears nothing.
#include "LogStream.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int Listen(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0)
        return -1;
    return fd;
}

int Connect(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    return fd;
}

// The next connection within `ms`, or -1.
int Accept(int listener, int ms)
{
    pollfd p {listener, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// What the peer has written, up to its end or `ms` of silence.
std::string ReadAll(int fd, int ms)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1)
            return text;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::string Identity(int fd)
{
    struct stat st {};
    ::fstat(fd, &st);
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The header sd_journal_stream_fd sends: identifier, unit, priority (6: info), level
// prefix off, then no forwarding to syslog, kmsg or the console.
const std::string kNamedHeader = "tolvane-updater\n\n6\n0\n0\n0\n0\n";

class LogStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the stand-in journal takes the journal's socket path in a mount namespace";
        // A /run of the test's own, so the journal's socket path is free whatever this
        // machine runs; each test is a process of its own, so this lasts for the one test.
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
        std::filesystem::create_directories("/run/systemd/journal");
        journal_ = Listen(platform::kJournalStdoutSocket);
        ASSERT_GE(journal_, 0) << std::strerror(errno);
        savedStderr_ = ::dup(STDERR_FILENO);
    }
    void TearDown() override
    {
        if (savedStderr_ >= 0) {
            std::fflush(stderr);
            ::dup2(savedStderr_, STDERR_FILENO);
            ::close(savedStderr_);
        }
        if (journal_ >= 0)
            ::close(journal_);
    }
    // Standard error on a stream into the stand-in journal, as a launcher leaves it;
    // returns the journal's end of that stream.
    int StderrOnJournal()
    {
        const int client = Connect(platform::kJournalStdoutSocket);
        const int server = Accept(journal_, 2000);
        ::dup2(client, STDERR_FILENO);
        ::close(client);
        return server;
    }

    int journal_ = -1;
    int savedStderr_ = -1;
};

TEST_F(LogStream, AJournalStreamIsReplacedByOneOfTheProgramsOwn)
{
    const int launcherStream = StderrOnJournal();
    ASSERT_GE(launcherStream, 0);
    ::setenv("JOURNAL_STREAM", Identity(STDERR_FILENO).c_str(), 1);

    ASSERT_TRUE(platform::NameJournalStream("tolvane-updater"));
    std::fprintf(stderr, "a line of the log\n");
    std::fflush(stderr);

    const int own = Accept(journal_, 2000);
    ASSERT_GE(own, 0) << "no stream of the program's own reached the journal";
    EXPECT_EQ(ReadAll(own, 500), kNamedHeader + "a line of the log\n");
    EXPECT_EQ(ReadAll(launcherStream, 100), "") << "the launcher's stream still got lines";
    EXPECT_EQ(std::string(std::getenv("JOURNAL_STREAM")), Identity(STDERR_FILENO));
    ::close(own);
    ::close(launcherStream);
}

TEST_F(LogStream, AnythingElseStaysAndTheJournalHearsNothing)
{
    const std::string other = "/run/systemd/journal/other";
    const int otherListener = Listen(other);
    ASSERT_GE(otherListener, 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const struct {
        const char *what;
        int fd;
    } cases[] = {
        {"a pipe", pipeEnds[1]},
        {"/dev/null", ::open("/dev/null", O_WRONLY | O_CLOEXEC)},
        {"a socket pair", pair[0]},
        {"a stream to another socket", Connect(other)},
        {"a closed standard error", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fd >= 0)
            ::dup2(c.fd, STDERR_FILENO);
        else
            ::close(STDERR_FILENO);
        const std::string before = c.fd >= 0 ? Identity(STDERR_FILENO) : "";
        EXPECT_FALSE(platform::NameJournalStream("tolvane-updater"));
        if (c.fd >= 0)
            EXPECT_EQ(Identity(STDERR_FILENO), before);
        else
            EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFD), -1) << "standard error was opened";
        EXPECT_EQ(Accept(journal_, 50), -1) << "the journal was connected to";
    }
}

TEST_F(LogStream, AJournalThatIsGoneLeavesStandardErrorAsItWas)
{
    const int launcherStream = StderrOnJournal();
    ASSERT_GE(launcherStream, 0);
    ::close(journal_);
    journal_ = -1;
    ::unlink(platform::kJournalStdoutSocket);
    const std::string before = Identity(STDERR_FILENO);
    EXPECT_FALSE(platform::NameJournalStream("tolvane-updater"));
    EXPECT_EQ(Identity(STDERR_FILENO), before);
    std::fprintf(stderr, "still here\n");
    std::fflush(stderr);
    EXPECT_EQ(ReadAll(launcherStream, 500), "still here\n");
    ::close(launcherStream);
}

// The shipped program started with its standard error on the journal, as a menu entry
// starts it: its log arrives on a stream named after it. It runs in a simulated world of
// its own, so that it never meets the suite's other instances on the machine's device.
TEST_F(LogStream, TheProgramsLogArrivesUnderItsOwnName)
{
    const int launcherStream = StderrOnJournal();
    ASSERT_GE(launcherStream, 0);
    char home[] = "/tmp/tolvane-logstream-XXXXXX";
    ASSERT_NE(::mkdtemp(home), nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("HOME", home, 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("TOLVANE_TRACE", "exit-after-first-step", 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::execl(TOLVANE_SIM_PATH, TOLVANE_SIM_PATH, "--quiet", "--", TOLVANE_UPDATER_PATH, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    const int own = Accept(journal_, 60000);
    const std::string named = own >= 0 ? ReadAll(own, 5000) : "";
    int status = 0;
    ::waitpid(child, &status, 0);
    std::filesystem::remove_all(home);
    ASSERT_GE(own, 0) << "the program opened no stream of its own";
    EXPECT_EQ(named.substr(0, kNamedHeader.size()), kNamedHeader);
    EXPECT_NE(named.find(" firmware images: "), std::string::npos) << named;
    EXPECT_EQ(ReadAll(launcherStream, 100).find("firmware images:"), std::string::npos)
        << "the log went to the launcher's stream";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ::close(own);
    ::close(launcherStream);
}

}  // namespace
