// The elevated start of the platform layer (see Platform.h): a program run as root
// through pkexec, from a checked copy that the user cannot swap.
//
// What pkexec is asked to run is never the user's file. PROGRAM is /usr/bin/env, which
// puts back the display, session and working-folder variables that pkexec drops, and
// runs /bin/sh with the fixed script below; the script gets the user's file, its size
// and its SHA-256 as positional arguments (never as script text). As root it copies
// the file into a fresh folder that only root can write (mktemp -d, mode 0700, under
// /var/tmp, else /tmp, else /root: the first where a program may be run, since /tmp
// and /var/tmp are mounted noexec on some systems), compares the copy's SHA-256 with
// the expected one, and only then runs the copy with the arguments. A copy that
// differs is removed unrun. The folder is removed when the program ends.
//
// The script tells the caller that the checked copy is about to start by writing one
// byte to its standard input, which is one end of a socket pair held by the caller
// (pkexec keeps descriptors 0 to 2 and closes the rest). The program itself gets
// /dev/null as its standard input. A caller that has given up has closed its end, so
// the script's write fails and the copy is not run after a reported failure.
#include "Platform.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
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

// The byte the root script writes once the copy has been checked.
constexpr char CheckedMark = 'V';

// Run by /bin/sh as root: $1 the user's file, $2 its expected size in bytes, $3 the
// expected SHA-256 in lower-case hex, the rest the program's arguments. Exit 125 when
// no folder could be made or the copy differs. One byte more than expected is read,
// so a longer file differs too, and a file without end (a device) is never read
// whole. The program gets the umask the script was given, not the one that keeps the
// folder private. The folder goes also when the script is told to stop (the shell
// runs the trap once the program has ended) or finds the caller gone (SIGPIPE).
constexpr const char *RootScript = R"sh(src=$1 size=$2 sum=$3
shift 3
mask=$(umask)
umask 077
name=${src##*/}
[ -n "$name" ] || name=program
dir=
for base in /var/tmp /tmp /root; do
  d=$(mktemp -d "$base/tolvane-elevated.XXXXXXXX" 2>/dev/null) || continue
  if cat /bin/true >"$d/.probe" && chmod 700 "$d/.probe" && "$d/.probe"; then
    rm -f "$d/.probe"
    dir=$d
    break
  fi
  rm -rf "$d"
done
[ -n "$dir" ] || exit 125
trap 'rm -rf "$dir"; exit 129' HUP
trap 'rm -rf "$dir"; exit 130' INT
trap 'rm -rf "$dir"; exit 143' TERM
trap 'rm -rf "$dir"; exit 141' PIPE
copy=$dir/$name
head -c "$((size + 1))" -- "$src" >"$copy" 2>/dev/null
got=$(sha256sum <"$copy")
if [ "${got%% *}" != "$sum" ]; then
  rm -rf "$dir"
  exit 125
fi
chmod 700 "$copy"
if ! printf V >&0; then
  rm -rf "$dir"
  exit 125
fi
exec 0</dev/null
umask "$mask"
"$copy" "$@"
status=$?
rm -rf "$dir"
exit $status
)sh";

// The variables pkexec drops that the elevated program needs: its window goes to the
// user's display and session.
constexpr const char *CarriedVariables[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};

using SteadyClock = std::chrono::steady_clock;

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

// Waits up to `ms` for the child to end and reaps it.
bool WaitForExit(pid_t pid, int ms)
{
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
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
    ::kill(pid, SIGTERM);
    if (WaitForExit(pid, 2000))
        return;
    ::kill(pid, SIGKILL);
    if (!WaitForExit(pid, 1000))
        ReapInBackground(pid);
}

// Reads what is there without waiting: true when the checked mark has come.
bool MarkArrived(int fd)
{
    char buffer[16];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] == CheckedMark)
                return true;
    }
}

}  // namespace

void SetElevationTimeouts(unsigned consentMs, unsigned checkMs)
{
    consentTimeoutMs = consentMs;
    checkTimeoutMs = checkMs;
}

bool StartElevated(const std::string &program, const std::vector<std::string> &arguments,
                   std::span<const std::uint8_t> expected)
{
    if (program.empty() || expected.empty())
        return false;
    const std::string pkexec = FindOnPath("pkexec");
    if (pkexec.empty())
        return false;
    // pkexec starts its program in root's home, so the file is named absolutely.
    std::string file = program;
    if (file[0] != '/') {
        const std::string cwd = GetCurrentDirectory();
        if (cwd.empty())
            return false;
        file = cwd + "/" + file;
    }
    const QByteArray digest =
        QCryptographicHash::hash(QByteArrayView(expected.data(), static_cast<qsizetype>(expected.size())),
                                 QCryptographicHash::Sha256)
            .toHex();

    std::vector<std::string> argv = {pkexec, "--disable-internal-agent", "/usr/bin/env"};
    for (const char *name : CarriedVariables) {
        const std::string value = GetEnvironmentVariable(name);
        if (!value.empty())
            argv.push_back(std::string(name) + "=" + value);
    }
    // The folder as this process resolved it, so root's own HOME cannot lead the new
    // process elsewhere.
    const std::string appData = AppDataFolder();
    if (!appData.empty())
        argv.push_back("APPDATA=" + appData);
    argv.insert(argv.end(), {"/bin/sh", "-c", RootScript, "tolvane-elevate", file, std::to_string(expected.size()),
                             digest.toStdString()});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char *> args;
    for (std::string &arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);

    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return false;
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
    const int fd = channel[0];
    if (spawned != 0) {
        ::close(fd);
        errno = spawned;
        return false;
    }

    const std::string pkexecImage = ImageName(pkexec);
    bool handedOver = false;
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(consentTimeoutMs.load());
    for (;;) {
        pollfd ready {fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) > 0) {
            char byte = 0;
            ssize_t n = ::recv(fd, &byte, 1, 0);
            if (n == 1 && byte == CheckedMark) {
                ::close(fd);
                ReapInBackground(pid);
                return true;
            }
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                // Every holder of the other end has gone: pkexec or the script ended.
                ::close(fd);
                if (!WaitForExit(pid, 2000)) {
                    if (handedOver)
                        ReapInBackground(pid);
                    else
                        EndBeforeHandOver(pid);
                }
                return false;
            }
        }
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            // A program that ran and ended between two looks has left its mark.
            const bool ran = MarkArrived(fd);
            ::close(fd);
            return ran;
        }
        if (!handedOver) {
            const std::string image = ProcessName(pid);
            if (!image.empty() && image != pkexecImage) {
                handedOver = true;
                deadline = SteadyClock::now() + std::chrono::milliseconds(checkTimeoutMs.load());
            }
        }
        if (SteadyClock::now() >= deadline) {
            const bool ran = MarkArrived(fd);
            ::close(fd);
            if (ran || handedOver)
                ReapInBackground(pid);
            else
                EndBeforeHandOver(pid);
            return ran;
        }
    }
}

}  // namespace platform
