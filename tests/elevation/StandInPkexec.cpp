// A stand-in for pkexec, built as "pkexec" into a folder that tests put first on PATH
// (this machine has no polkit, so the real one always ends with 127).
//
// It takes its arguments as pkexec does (options, then an absolute PROGRAM and its
// arguments), records them and its environment, then does what its mode says:
//   accept [MS]   after MS ms (the dialog's time), hand over to PROGRAM: through the
//                 root broker when TOLVANE_ELEVATION_BROKER names its socket (PROGRAM
//                 runs as root there and this process becomes elevation-waiter, which
//                 relays the program's exit), otherwise by running PROGRAM in this very
//                 process as the same user. Either way the caller sees this process
//                 leave pkexec's image, as with the real one.
//   decline [MS]  exit 126 (the user dismissed the dialog)
//   fail [MS]     exit 127 (not authorised, no agent)
//   hang          wait without end (at most an hour) and hand over nothing
//   stop-after-hand-over
//                 look handed over (the process's name becomes PROGRAM's, as the
//                 caller sees it in /proc/PID/comm), stop (SIGSTOP), and hand over
//                 as with accept once continued: a root side that stalls after the
//                 consent, which the test sets going again when it chooses
//   corrupt-bytes as accept, but the program's standard input passes through a relay
//                 that changes the first byte the caller sends (the bytes of the
//                 elevated start), as a fault between the two sides would
// The mode is the first line of the file TOLVANE_PKEXEC_MODE_FILE names, else the
// variable TOLVANE_PKEXEC_MODE, else "accept". PROGRAM gets pkexec's reduced
// environment: the locale and terminal variables, PATH, HOME, USER and LOGNAME of
// root, and PKEXEC_UID; DISPLAY and XAUTHORITY too when PROGRAM's polkit action allows
// it. As pkexec does, the action is the one of the *.policy files in
// TOLVANE_PKEXEC_ACTIONS_DIR (default /usr/share/polkit-1/actions) whose annotation
// org.freedesktop.policykit.exec.path is PROGRAM with links resolved and whose
// org.freedesktop.policykit.exec.argv1, when it has one, is PROGRAM's first argument;
// its org.freedesktop.policykit.exec.allow_gui, when not empty, keeps the two display
// variables. Without one, the action is org.freedesktop.policykit.exec.
//
// The record (appended to the file TOLVANE_PKEXEC_RECORD names, when set) is one block
// per call; values have backslash and newline escaped as \\ and \n:
//   call pid=PID uid=UID mode=MODE action=ACTION
//   arg VALUE            (one per argument, argv[0] first)
//   env NAME=VALUE       (one per variable of this process's environment)
//   end
#include "BrokerProtocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <dirent.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr int kExitDismissed = 126;
constexpr int kExitNotAuthorised = 127;

constexpr const char *Usage =
    "pkexec --version |\n"
    "       --help |\n"
    "       [--user username] [--disable-internal-agent] [--keep-cwd] PROGRAM [ARGUMENTS...]\n";

std::string Escaped(std::string_view text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

std::string Mode()
{
    if (const char *file = std::getenv("TOLVANE_PKEXEC_MODE_FILE")) {
        std::ifstream in(file);
        std::string line;
        if (in && std::getline(in, line))
            return line;
    }
    const char *mode = std::getenv("TOLVANE_PKEXEC_MODE");
    return mode && *mode ? mode : "accept";
}

// The polkit action pkexec would take for PROGRAM and its first argument, and whether it
// keeps the display variables. The files are read as polkit's own are written: one
// <action id="..."> element after another, each with its <annotate key="...">
// elements; this reads no more of XML than that.
struct Action {
    std::string id = "org.freedesktop.policykit.exec";
    bool allowGui = false;
};

std::string Between(const std::string &text, std::size_t from, const std::string &open, const std::string &close,
                    std::size_t *end = nullptr)
{
    const std::size_t begin = text.find(open, from);
    if (begin == std::string::npos)
        return {};
    const std::size_t stop = text.find(close, begin + open.size());
    if (stop == std::string::npos)
        return {};
    if (end)
        *end = stop + close.size();
    return text.substr(begin + open.size(), stop - begin - open.size());
}

std::string Trimmed(const std::string &text)
{
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::string Annotation(const std::string &action, const std::string &key)
{
    return Trimmed(Between(action, 0, "<annotate key=\"" + key + "\">", "</annotate>"));
}

Action FindAction(const std::string &program, const char *argv1)
{
    Action found;
    char resolved[PATH_MAX];
    const std::string path = ::realpath(program.c_str(), resolved) ? resolved : program;
    const char *dir = std::getenv("TOLVANE_PKEXEC_ACTIONS_DIR");
    const std::string folder = dir && *dir ? dir : "/usr/share/polkit-1/actions";
    DIR *listing = ::opendir(folder.c_str());
    if (!listing)
        return found;
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() > 7 && name.ends_with(".policy"))
            names.push_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::ifstream in(folder + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        std::size_t at = 0;
        for (;;) {
            std::size_t end = 0;
            const std::string head = Between(all, at, "<action id=\"", "\">", &end);
            if (end == 0)
                break;
            std::size_t after = 0;
            const std::string body = Between(all, end, "", "</action>", &after);
            if (after == 0)
                break;
            at = after;
            const std::string execPath = Annotation(body, "org.freedesktop.policykit.exec.path");
            const std::string execArgv1 = Annotation(body, "org.freedesktop.policykit.exec.argv1");
            if (execPath != path || (!execArgv1.empty() && (!argv1 || execArgv1 != argv1)))
                continue;
            found.id = head;
            found.allowGui = !Annotation(body, "org.freedesktop.policykit.exec.allow_gui").empty();
            return found;
        }
    }
    return found;
}

void Record(char **argv, const std::string &mode, const Action &action)
{
    const char *path = std::getenv("TOLVANE_PKEXEC_RECORD");
    if (!path || !*path)
        return;
    std::string text = "call pid=" + std::to_string(::getpid()) + " uid=" + std::to_string(::getuid()) +
                       " mode=" + Escaped(mode) + " action=" + action.id + "\n";
    for (char **a = argv; *a; ++a)
        text += "arg " + Escaped(*a) + "\n";
    for (char **e = environ; *e; ++e)
        text += "env " + Escaped(*e) + "\n";
    text += "end\n";
    // One write of an O_APPEND file, so concurrent calls do not interleave.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
}

// The environment the real pkexec gives its program.
std::vector<std::string> ProgramEnvironment(const Action &action)
{
    static const char *const kept[] = {"SHELL", "LANG", "LINGUAS", "LANGUAGE", "LC_COLLATE", "LC_CTYPE",
                                       "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME", "LC_ALL",
                                       "TERM", "COLORTERM"};
    std::vector<std::string> env;
    for (const char *name : kept)
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    env.push_back("HOME=/root");
    env.push_back("USER=root");
    env.push_back("LOGNAME=root");
    env.push_back("PKEXEC_UID=" + std::to_string(::getuid()));
    if (action.allowGui)
        for (const char *name : {"DISPLAY", "XAUTHORITY"})
            if (const char *value = std::getenv(name))
                env.push_back(std::string(name) + "=" + value);
    return env;
}

std::vector<char *> Pointers(std::vector<std::string> &items)
{
    std::vector<char *> out;
    for (std::string &item : items)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

std::string OwnFolder()
{
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// Puts a relay between the caller (standard input) and the program: what the caller
// sends reaches the program with its first byte changed; the rest, both ways, as it is.
// Ends when both sides have closed.
void InsertCorruptingRelay()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return;
    if (::fork() == 0) {
        ::close(pair[1]);
        const int caller = 0, program = pair[0];
        bool first = true, fromCaller = true, fromProgram = true;
        char buffer[65536];
        while (fromCaller || fromProgram) {
            pollfd ready[2] = {{fromCaller ? caller : -1, POLLIN, 0}, {fromProgram ? program : -1, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 && errno != EINTR)
                break;
            if (ready[0].revents) {
                const ssize_t n = ::read(caller, buffer, sizeof buffer);
                if (n <= 0) {
                    fromCaller = false;
                    ::shutdown(program, SHUT_WR);
                } else {
                    if (first)
                        buffer[0] = static_cast<char>(buffer[0] ^ 0x20);
                    first = false;
                    (void)!::write(program, buffer, static_cast<std::size_t>(n));
                }
            }
            if (ready[1].revents) {
                const ssize_t n = ::read(program, buffer, sizeof buffer);
                if (n <= 0) {
                    fromProgram = false;
                    // The caller must see its end when the program's goes.
                    ::shutdown(caller, SHUT_RDWR);
                    fromCaller = false;
                } else {
                    (void)!::write(caller, buffer, static_cast<std::size_t>(n));
                }
            }
        }
        ::_exit(0);
    }
    ::close(pair[0]);
    ::dup2(pair[1], 0);
    ::close(pair[1]);
}

// Asks the broker to run the program as root, then becomes the waiter that relays its
// exit. Returns only on failure, with the exit status to end with.
int HandOverThroughBroker(const char *socketPath, std::vector<std::string> program, const Action &action)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::strlen(socketPath) >= sizeof address.sun_path) {
        std::fprintf(stderr, "pkexec (stand-in): bad broker socket %s\n", socketPath);
        return kExitNotAuthorised;
    }
    std::strcpy(address.sun_path, socketPath);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "pkexec (stand-in): cannot reach the broker at %s: %s\n", socketPath,
                     std::strerror(errno));
        return kExitNotAuthorised;
    }
    const int fds[3] = {0, 1, 2};
    std::string answer;
    if (!elevation::SendRequest(fd, program, ProgramEnvironment(action), fds) || !elevation::ReadLine(fd, answer, 30000) ||
        !answer.starts_with("started ")) {
        std::fprintf(stderr, "pkexec (stand-in): the broker did not start %s: %s\n", program[0].c_str(),
                     answer.empty() ? "no answer" : answer.c_str());
        return kExitNotAuthorised;
    }
    ::fcntl(fd, F_SETFD, 0);
    std::vector<std::string> waiter = {OwnFolder() + "/elevation-waiter", std::to_string(fd)};
    std::vector<char *> args = Pointers(waiter);
    ::execv(args[0], args.data());
    std::fprintf(stderr, "pkexec (stand-in): cannot run %s: %s\n", args[0], std::strerror(errno));
    return kExitNotAuthorised;
}

}  // namespace

int main(int argc, char **argv)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            std::puts("pkexec version 122 (stand-in)");
            return 0;
        }
        if (arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--disable-internal-agent" || arg == "--keep-cwd")
            continue;
        if (arg == "--user" || arg == "-u") {
            if (i + 1 >= argc || std::string_view(argv[i + 1]) != "root") {
                std::fprintf(stderr, "pkexec (stand-in): only --user root is supported\n");
                return kExitNotAuthorised;
            }
            ++i;
            continue;
        }
        if (arg.starts_with("-")) {
            std::fputs(Usage, stderr);
            return kExitNotAuthorised;
        }
        break;
    }
    if (i >= argc || argv[i][0] != '/') {
        std::fprintf(stderr, "pkexec (stand-in): PROGRAM must be an absolute path\n");
        std::fputs(Usage, stderr);
        return kExitNotAuthorised;
    }

    std::string mode = Mode();
    const Action action = FindAction(argv[i], i + 1 < argc ? argv[i + 1] : nullptr);
    Record(argv, mode, action);
    std::string word = mode.substr(0, mode.find(' '));
    unsigned delayMs = 0;
    if (word.size() < mode.size())
        delayMs = static_cast<unsigned>(std::strtoul(mode.c_str() + word.size() + 1, nullptr, 10));
    if (word == "hang")
        delayMs = 3600 * 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    if (word == "decline")
        return kExitDismissed;
    if (word == "stop-after-hand-over") {
        const std::string program = argv[i];
        ::prctl(PR_SET_NAME, program.substr(program.rfind('/') + 1).substr(0, 15).c_str());
        ::raise(SIGSTOP);
        word = "accept";
    }
    if (word == "corrupt-bytes") {
        InsertCorruptingRelay();
        word = "accept";
    }
    if (word != "accept") {
        if (word != "fail" && word != "hang")
            std::fprintf(stderr, "pkexec (stand-in): unknown mode '%s'\n", mode.c_str());
        return kExitNotAuthorised;
    }

    std::vector<std::string> program(argv + i, argv + argc);
    if (const char *broker = std::getenv("TOLVANE_ELEVATION_BROKER"); broker && *broker)
        return HandOverThroughBroker(broker, program, action);
    std::vector<std::string> env = ProgramEnvironment(action);
    std::vector<char *> args = Pointers(program);
    std::vector<char *> envp = Pointers(env);
    ::execve(args[0], args.data(), envp.data());
    std::fprintf(stderr, "pkexec (stand-in): cannot run %s: %s\n", args[0], std::strerror(errno));
    return kExitNotAuthorised;
}
