// The elevated start of the platform layer (see Platform.h): a program run as root
// through pkexec, from bytes the caller holds itself, so the user cannot swap them.
//
// What pkexec is asked to run is never the user's file, and root never opens a path
// the user names. PROGRAM is the package's helper,
// /usr/libexec/tolvane-updater/elevated-start, when it is installed as root's own (its
// polkit actions give the prompt the updater's message and icon, and keep the display
// variables); otherwise /usr/bin/env, which puts back DISPLAY and XAUTHORITY and runs
// /bin/sh with the same script as text. The script (elevated-start.sh) gets the task, the working folder's
// base, WAYLAND_DISPLAY, XDG_RUNTIME_DIR, the program's file name, its size and its
// SHA-256 as arguments, never as script text.
//
// Its standard input is one end of a socket pair held by the caller (pkexec keeps
// descriptors 0 to 2 and closes the rest). As root, in a fresh folder that only root
// can write, the script asks for the bytes with "R"; the caller sends exactly the
// expected bytes and closes its sending side; the script writes them to a file, checks
// their SHA-256 and, only when it matches, says "V" and runs that file with the
// arguments. A caller that has given up has closed its end, so the script's next write
// fails and the copy is not run after a reported failure.
#include "Logger.h"
#include "Platform.h"

#include "ElevatedStartScript.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace platform {

namespace {

std::atomic<unsigned> consentTimeoutMs {180000};
std::atomic<unsigned> checkTimeoutMs {30000};

std::mutex helperLock;
std::string helperFolder = "/usr/libexec/tolvane-updater";
constexpr const char *HelperName = "elevated-start";
// Beside it, the list of the programs it may run (the package's).
constexpr const char *HelperListName = "elevated-start.allowed";

// The root side asks for the bytes with the first, and says that they have been checked
// and the program is about to start with the second.
constexpr char kReadyMark = 'R';
constexpr char kCheckedMark = 'V';

// The root side's exit statuses before the program runs (elevated-start.sh).
constexpr int kExitBadArguments = 121;
constexpr int kExitNoFolder = 122;
constexpr int kExitNotListed = 123;
constexpr int kExitSizeRefused = 124;
constexpr int kExitCopyRefused = 125;
// pkexec's own.
constexpr int kExitDismissed = 126;
constexpr int kExitNotAuthorised = 127;

// The bytes are sent in pieces of at most this size, between looks at the other events.
constexpr std::size_t kSendPiece = 64 * 1024;

using SteadyClock = std::chrono::steady_clock;

const char *TaskWord(ElevatedTask task)
{
    return task == ElevatedTask::ContinueUpdate ? "continue-update" : "install-device-rule";
}

bool IsExecutableFile(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first executable `name` in a folder of PATH. Empty entries (the current
// directory) are skipped: the current directory is no place to find pkexec.
std::string FindOnPath(const std::string &name)
{
    const std::string path = GetEnvironmentVariable("PATH");
    std::size_t begin = 0;
    while (begin <= path.size()) {
        std::size_t end = path.find(':', begin);
        if (end == std::string::npos)
            end = path.size();
        const std::string dir = path.substr(begin, end - begin);
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            if (IsExecutableFile(candidate))
                return candidate;
        }
        begin = end + 1;
    }
    return {};
}

// Nobody but root may change what a folder holds: owned by root, and writable neither by
// others nor by a group other than root's.
bool FolderIsRoots(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IWOTH) == 0 &&
           ((st.st_mode & S_IWGRP) == 0 || st.st_gid == 0);
}

// The file at `path` is root's own: a regular file owned by root, written by nobody
// else (and executable, for a `program`), in folders from / down that nobody but root
// can change. Each level is opened without following links and checked on its
// descriptor.
bool IsRootsOwn(const std::string &path, bool program)
{
    if (path.size() < 2 || path[0] != '/')
        return false;
    int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    struct stat st {};
    bool good = ::fstat(dir, &st) == 0 && FolderIsRoots(st);
    std::size_t begin = 1;
    while (good) {
        const std::size_t end = path.find('/', begin);
        const std::string part = path.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (part.empty() || part == "." || part == "..") {
            good = false;
            break;
        }
        const bool last = end == std::string::npos;
        const int next = ::openat(dir, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
        ::close(dir);
        dir = next;
        if (dir < 0 || ::fstat(dir, &st) != 0) {
            good = false;
            break;
        }
        if (last) {
            good = S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                   (!program || (st.st_mode & S_IXUSR) != 0);
            break;
        }
        good = FolderIsRoots(st);
        begin = end + 1;
    }
    if (dir >= 0)
        ::close(dir);
    return good;
}

// True when `program` is this process's own executable file: the restart.
bool IsOwnExecutable(const std::string &program)
{
    struct stat given {}, own {};
    return ::stat(program.c_str(), &given) == 0 && ::stat("/proc/self/exe", &own) == 0 &&
           given.st_dev == own.st_dev && given.st_ino == own.st_ino;
}

// The kernel's name of the process's image (/proc/PID/comm); empty when unreadable.
std::string ProcessName(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// comm holds at most 15 characters of the executed file's name.
std::string ImageName(const std::string &path)
{
    return path.substr(path.rfind('/') + 1).substr(0, 15);
}

// Reaps the child on a thread of its own once it ends, so the caller never waits for
// it and it never stays a zombie.
void ReapInBackground(pid_t pid)
{
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Waits up to `ms` for the child to end and reaps it; its status in `status` (-1 when
// it was reaped elsewhere).
bool WaitForExit(pid_t pid, int ms, int &status)
{
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        status = -1;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0 && errno == ECHILD) {
            status = -1;
            return true;
        }
        if (SteadyClock::now() >= deadline)
            return false;
        Sleep(10);
    }
}

// Ends a pkexec that has not handed over (the caller may signal it: its real user is
// the caller's), so a dialog answered late cannot start the program after a failure
// was reported.
void EndBeforeHandOver(pid_t pid)
{
    int status = 0;
    ::kill(pid, SIGTERM);
    if (WaitForExit(pid, 2000, status))
        return;
    ::kill(pid, SIGKILL);
    if (!WaitForExit(pid, 1000, status))
        ReapInBackground(pid);
}

// One start, from the spawn of pkexec to its outcome.
class Start {
public:
    Start(std::string name, std::string pkexecImage, pid_t pid, int fd, std::span<const std::uint8_t> bytes)
        : name_(std::move(name)), pkexecImage_(std::move(pkexecImage)), pid_(pid), fd_(fd), bytes_(bytes)
    {
    }

    bool Run();

private:
    void Fail(const std::string &why) { LogFailure("elevated start of " + name_ + ": " + why); }
    bool Handle(char byte);
    void SendMore();
    bool Sent() const { return sent_ == bytes_.size(); }
    // Reads what is there without waiting: true when the checked mark has come after
    // all the bytes were sent. Stops at the first byte out of order.
    bool MarkArrived();
    // The child has ended (or is about to) before the program started: reap it and say
    // why, from its exit status.
    void Ended();
    void ReportStatus(int status);

    const std::string name_;
    const std::string pkexecImage_;
    const pid_t pid_;
    int fd_;
    const std::span<const std::uint8_t> bytes_;
    std::size_t sent_ = 0;
    bool asked_ = false;
    bool handedOver_ = false;
    bool checked_ = false;
    bool broken_ = false;
};

bool Start::Handle(char byte)
{
    if (byte == kReadyMark && !asked_) {
        asked_ = true;
        return true;
    }
    if (byte == kCheckedMark && asked_ && Sent() && !checked_) {
        checked_ = true;
        return true;
    }
    if (!broken_)
        Fail("the root side answered out of order (byte " + std::to_string(static_cast<unsigned char>(byte)) + ")");
    broken_ = true;
    return false;
}

void Start::SendMore()
{
    while (!Sent()) {
        const std::size_t piece = std::min(kSendPiece, bytes_.size() - sent_);
        const ssize_t n = ::send(fd_, bytes_.data() + sent_, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A full socket waits for the next turn; a closed one shows as its end.
        return;
    }
    // The root side reads exactly the size; its end of input says so too.
    ::shutdown(fd_, SHUT_WR);
}

bool Start::MarkArrived()
{
    char buffer[16];
    for (;;) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return checked_;
        for (ssize_t i = 0; i < n; ++i)
            if (!Handle(buffer[i]))
                return false;
        if (checked_)
            return true;
    }
}

void Start::ReportStatus(int status)
{
    if (status < 0) {
        Fail("pkexec ended before the program started");
    } else if (WIFSIGNALED(status)) {
        Fail("pkexec or the root side ended by signal " + std::to_string(WTERMSIG(status)) +
             " before the program started");
    } else if (!WIFEXITED(status)) {
        Fail("pkexec ended before the program started");
    } else {
        const int code = WEXITSTATUS(status);
        if (code == kExitDismissed && !handedOver_)
            Fail("consent declined (pkexec exit status 126)");
        else if (code == kExitNotAuthorised && !handedOver_)
            Fail("not authorised (pkexec exit status 127)");
        else if (code == kExitNotListed)
            Fail("the installed helper runs only the package's programs, and the SHA-256 of these " +
                 std::to_string(bytes_.size()) + " bytes is not on its list (exit status 123)");
        else if (code == kExitSizeRefused)
            Fail("the root side refused the size of " + std::to_string(bytes_.size()) +
                 " bytes: none, too large, or other than the bytes sent (exit status 124)");
        else if (code == kExitCopyRefused)
            Fail("the copy was refused: its SHA-256 is not that of the expected " + std::to_string(bytes_.size()) +
                 " bytes (exit status 125)");
        else if (code == kExitNoFolder)
            Fail("no folder where root may run a program (exit status 122)");
        else if (code == kExitBadArguments)
            Fail("the root side refused its arguments (exit status 121)");
        else
            Fail("pkexec or the root side ended with status " + std::to_string(code) + " before the program started");
    }
}

void Start::Ended()
{
    int status = -1;
    if (WaitForExit(pid_, 2000, status)) {
        ReportStatus(status);
        return;
    }
    Fail("the root side closed its end without ending");
    if (handedOver_)
        ReapInBackground(pid_);
    else
        EndBeforeHandOver(pid_);
}

bool Start::Run()
{
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(consentTimeoutMs.load());
    auto handOver = [&] {
        if (handedOver_)
            return;
        handedOver_ = true;
        deadline = SteadyClock::now() + std::chrono::milliseconds(checkTimeoutMs.load());
    };
    auto finish = [&](bool started) {
        ::close(fd_);
        fd_ = -1;
        return started;
    };
    for (;;) {
        pollfd ready {fd_, static_cast<short>(POLLIN | (asked_ && !Sent() ? POLLOUT : 0)), 0};
        if (::poll(&ready, 1, 20) > 0) {
            if (ready.revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[16];
                const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) {
                    for (ssize_t i = 0; i < n; ++i) {
                        if (!Handle(buffer[i])) {
                            finish(false);
                            if (handedOver_ || asked_)
                                ReapInBackground(pid_);
                            else
                                EndBeforeHandOver(pid_);
                            return false;
                        }
                    }
                    if (asked_)
                        handOver();
                    if (checked_) {
                        ReapInBackground(pid_);
                        return finish(true);
                    }
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    // Every holder of the other end has gone: pkexec or the root side ended.
                    finish(false);
                    Ended();
                    return false;
                }
            }
            if (asked_ && !Sent() && (ready.revents & POLLOUT))
                SendMore();
        }
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_ || (done < 0 && errno == ECHILD)) {
            // A program that ran and ended between two looks has left its mark.
            if (MarkArrived())
                return finish(true);
            finish(false);
            if (!broken_)
                ReportStatus(done == pid_ ? status : -1);
            return false;
        }
        if (!handedOver_) {
            const std::string image = ProcessName(pid_);
            if (!image.empty() && image != pkexecImage_)
                handOver();
        }
        if (SteadyClock::now() >= deadline) {
            if (MarkArrived()) {
                ReapInBackground(pid_);
                return finish(true);
            }
            finish(false);
            if (handedOver_) {
                if (!broken_)
                    Fail("the root side did not check and start the copy within " +
                         std::to_string(checkTimeoutMs.load()) + " ms of the consent");
                ReapInBackground(pid_);
            } else {
                Fail("no answer to the consent within " + std::to_string(consentTimeoutMs.load()) +
                     " ms; pkexec was ended");
                EndBeforeHandOver(pid_);
            }
            return false;
        }
    }
}

}  // namespace

void SetElevationTimeouts(unsigned consentMs, unsigned checkMs)
{
    consentTimeoutMs = consentMs;
    checkTimeoutMs = checkMs;
}

void SetElevationHelperFolder(const std::string &folder)
{
    std::lock_guard<std::mutex> guard(helperLock);
    helperFolder = folder;
}

std::string ElevationHelper()
{
    std::string folder;
    {
        std::lock_guard<std::mutex> guard(helperLock);
        folder = helperFolder;
    }
    if (folder.empty())
        return {};
    // A helper without its list would refuse every program.
    const std::string path = folder + "/" + HelperName;
    return IsRootsOwn(path, true) && IsRootsOwn(folder + "/" + HelperListName, false) ? path : std::string();
}

bool StartElevated(const std::string &program, const std::vector<std::string> &arguments,
                   std::span<const std::uint8_t> expected)
{
    return StartElevated(IsOwnExecutable(program) ? ElevatedTask::ContinueUpdate : ElevatedTask::InstallDeviceRule,
                         program, arguments, expected);
}

bool StartElevated(ElevatedTask task, const std::string &program, const std::vector<std::string> &arguments,
                   std::span<const std::uint8_t> expected)
{
    // Only the file's name goes to root, for the copy's name.
    std::string name = program.substr(program.rfind('/') + 1);
    if (name.empty())
        name = "program";
    if (program.empty() || expected.empty()) {
        LogFailure("elevated start of " + name + ": nothing to start");
        return false;
    }
    const std::string pkexec = FindOnPath("pkexec");
    if (pkexec.empty()) {
        LogFailure("elevated start of " + name + ": pkexec not found in the folders of PATH");
        return false;
    }
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(expected.data(), static_cast<qsizetype>(expected.size())),
                                 QCryptographicHash::Sha256)
            .toHex();

    std::vector<std::string> argv = {pkexec, "--disable-internal-agent"};
    const std::string helper = ElevationHelper();
    if (!helper.empty()) {
        // The helper's polkit action keeps DISPLAY and XAUTHORITY.
        argv.push_back(helper);
    } else {
        argv.push_back("/usr/bin/env");
        for (const char *variable : {"DISPLAY", "XAUTHORITY"}) {
            const std::string value = GetEnvironmentVariable(variable);
            if (!value.empty())
                argv.push_back(std::string(variable) + "=" + value);
        }
        argv.insert(argv.end(), {"/bin/sh", "-c", ElevatedStartScript, "tolvane-elevate"});
    }
    // The working folder's base as this process resolved it, so root's own HOME cannot
    // lead the new process elsewhere; the session's variables for its window.
    argv.insert(argv.end(), {TaskWord(task), AppDataFolder(), GetEnvironmentVariable("WAYLAND_DISPLAY"),
                             GetEnvironmentVariable("XDG_RUNTIME_DIR"), name, std::to_string(expected.size()),
                             digest.toStdString()});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    LogWrite("elevated start of " + name + " (" + TaskWord(task) + ") through " + argv[2]);
    std::vector<char *> args;
    for (std::string &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        LogFailure("elevated start of " + name + ": no socket for the root side: " + std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, channel[1], 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, pkexec.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(channel[1]);
    if (spawned != 0) {
        ::close(channel[0]);
        LogFailure("elevated start of " + name + ": pkexec (" + pkexec + ") could not be started: " +
                   std::strerror(spawned));
        errno = spawned;
        return false;
    }
    return Start(name, ImageName(pkexec), pid, channel[0], expected).Run();
}

}  // namespace platform
