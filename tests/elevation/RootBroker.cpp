// The root broker: runs, as root, the programs that the stand-in pkexec hands over, for
// tests whose program under test runs as an ordinary user.
//
//   elevation-broker [--as-user NAME] [--stand-in-dir DIR] [--udevadm-dir DIR]
//                    [--pass NAME]... [--noexec DIR]... -- COMMAND [ARGS...]
//
// Started as root (inside tolvane-sim, so it holds the world's variables), it makes a
// private folder with a Unix socket, a test rules folder and a place for the udevadm
// stand-in's log, then runs COMMAND (as NAME when given) with
//   TOLVANE_ELEVATION_BROKER     the socket, where the stand-in pkexec sends requests;
//   TOLVANE_ELEVATION_RULES_DIR  the folder that root programs see as /etc/udev/rules.d;
//   TOLVANE_UDEVADM_LOG          the file the udevadm stand-in appends its calls to;
//   TOLVANE_ELEVATION_VAR_TMP    the folder that root programs see as /var/tmp, so a test
//                                can tell what they left there (nothing else writes it);
//   PATH                         with DIR of --stand-in-dir first (the stand-in pkexec).
// A request is taken only from COMMAND's user (or root), checked by the socket's peer
// credentials. Its program runs as root in a process group of its own, in a private
// mount namespace where the test rules folder is bound over /etc/udev/rules.d (so the
// machine's own rules are never written) and the broker's own /var/tmp over /var/tmp, with the standard descriptors of the
// stand-in, its environment (what pkexec leaves), the world's variables and the --pass
// ones from the broker's own environment, and PATH with the --udevadm-dir folder first.
// Each --noexec DIR gets an empty tmpfs mounted noexec over it in that namespace, as
// some systems mount /tmp and /var/tmp.
//
// The broker ends when COMMAND ends, with COMMAND's status: root programs still running
// then get SIGTERM, and SIGKILL 2 s later; the private folder is removed. Not started as
// root, it runs COMMAND directly with only PATH changed (no requests can be brokered),
// so tests that need root can tell and skip.
#include "BrokerProtocol.h"
#include "UserView.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

constexpr const char *WorldVariables[] = {"LD_PRELOAD", "UMOCKDEV_DIR", "TOLVANE_SIM_CONTROL", "TOLVANE_SIM_PID",
                                          "ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS", "TOLVANE_UDEVADM_LOG"};

struct Options {
    std::string asUser, standInDir, udevadmDir;
    std::vector<std::string> pass, noexec, command;
};

struct Broker {
    Options options;
    std::string folder, socketPath, rulesDir, varTmp;
    uid_t commandUid = 0;
    std::mutex lock;
    std::set<pid_t> running;  // root programs not yet reaped
    std::vector<std::thread> threads;
};

std::atomic<pid_t> commandPid {-1};

void Complain(const std::string &text)
{
    std::fprintf(stderr, "elevation-broker: %s\n", text.c_str());
}

bool Parse(int argc, char **argv, Options &o)
{
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc)
            return false;
        if (a == "--as-user")
            o.asUser = argv[++i];
        else if (a == "--stand-in-dir")
            o.standInDir = argv[++i];
        else if (a == "--udevadm-dir")
            o.udevadmDir = argv[++i];
        else if (a == "--pass")
            o.pass.push_back(argv[++i]);
        else if (a == "--noexec")
            o.noexec.push_back(argv[++i]);
        else
            return false;
    }
    o.command.assign(argv + i, argv + argc);
    return !o.command.empty();
}

std::string Prepended(const std::string &dir, const char *path)
{
    if (dir.empty())
        return path ? path : "";
    return path && *path ? dir + ":" + path : dir;
}

std::vector<char *> Pointers(std::vector<std::string> &items)
{
    std::vector<char *> out;
    for (std::string &item : items)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// NAME=VALUE entries with later ones replacing earlier ones of the same name.
std::vector<std::string> Merged(const std::vector<std::string> &base, const std::map<std::string, std::string> &over)
{
    std::map<std::string, std::string> all;
    std::vector<std::string> order;
    for (const std::string &entry : base) {
        std::string name = entry.substr(0, entry.find('='));
        if (!all.count(name))
            order.push_back(name);
        all[name] = entry;
    }
    for (const auto &[name, value] : over) {
        if (!all.count(name))
            order.push_back(name);
        all[name] = name + "=" + value;
    }
    std::vector<std::string> out;
    for (const std::string &name : order)
        out.push_back(all[name]);
    return out;
}

int ShellStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 127;
}

// Runs one request as root; answers "started PID" and, when it ends, "exit STATUS".
void Serve(Broker &broker, int connection)
{
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != broker.commandUid && peer.uid != 0)) {
        elevation::WriteLine(connection, "refused not the test's user");
        ::close(connection);
        return;
    }
    std::vector<std::string> argv, env;
    int fds[3];
    if (!elevation::ReceiveRequest(connection, argv, env, fds, 5000) || argv[0].empty() || argv[0][0] != '/') {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
        elevation::WriteLine(connection, "refused bad request");
        ::close(connection);
        return;
    }

    std::map<std::string, std::string> over;
    std::vector<std::string> names(std::begin(WorldVariables), std::end(WorldVariables));
    names.insert(names.end(), broker.options.pass.begin(), broker.options.pass.end());
    for (const std::string &name : names)
        if (const char *value = std::getenv(name.c_str()))
            over[name] = value;
    std::string path = "/usr/sbin:/usr/bin:/sbin:/bin";
    for (const std::string &entry : env)
        if (entry.starts_with("PATH="))
            path = entry.substr(5);
    over["PATH"] = Prepended(broker.options.udevadmDir, path.c_str());
    env = Merged(env, over);
    std::vector<char *> args = Pointers(argv);
    std::vector<char *> envp = Pointers(env);
    const char *rules = broker.rulesDir.c_str();
    const char *varTmp = broker.varTmp.c_str();

    pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here to exec: the broker has threads.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setpgid(0, 0);
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(rules, "/etc/udev/rules.d", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(varTmp, "/var/tmp", nullptr, MS_BIND, nullptr) != 0) {
            const char text[] = "elevation-broker: cannot put the test rules over /etc/udev/rules.d and the "
                                "broker's folder over /var/tmp; not run\n";
            (void)!::write(fds[2], text, sizeof text - 1);
            ::_exit(127);
        }
        for (const std::string &dir : broker.options.noexec) {
            if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
                const char text[] = "elevation-broker: cannot mount a noexec folder; not run\n";
                (void)!::write(fds[2], text, sizeof text - 1);
                ::_exit(127);
            }
        }
        for (int i = 0; i < 3; ++i)
            if (::dup2(fds[i], i) < 0)
                ::_exit(127);
        if (::chdir("/root") != 0)
            (void)!::chdir("/");
        ::execve(args[0], args.data(), envp.data());
        const char text[] = "elevation-broker: cannot run the program\n";
        (void)!::write(2, text, sizeof text - 1);
        ::_exit(127);
    }
    for (int fd : fds)
        ::close(fd);
    if (pid < 0) {
        elevation::WriteLine(connection, "refused cannot fork");
        ::close(connection);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(broker.lock);
        broker.running.insert(pid);
    }
    elevation::WriteLine(connection, "started " + std::to_string(pid));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> guard(broker.lock);
        broker.running.erase(pid);
    }
    elevation::WriteLine(connection, "exit " + std::to_string(ShellStatus(status)));
    ::close(connection);
}

void Forward(int signal)
{
    pid_t pid = commandPid.load();
    if (pid > 0)
        ::kill(pid, signal);
}

void EndRootPrograms(Broker &broker)
{
    auto live = [&] {
        std::lock_guard<std::mutex> guard(broker.lock);
        return broker.running;
    };
    for (pid_t pid : live())
        ::kill(-pid, SIGTERM);
    for (int i = 0; i < 200 && !live().empty(); ++i)
        ::usleep(10000);
    for (pid_t pid : live())
        ::kill(-pid, SIGKILL);
    for (std::thread &t : broker.threads)
        t.join();
}

}  // namespace

int main(int argc, char **argv)
{
    Broker broker;
    Options &o = broker.options;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: elevation-broker [--as-user NAME] [--stand-in-dir DIR] [--udevadm-dir DIR] "
                             "[--pass NAME]... [--noexec DIR]... -- COMMAND [ARGS...]\n");
        return 2;
    }
    const std::string path = Prepended(o.standInDir, std::getenv("PATH"));
    ::setenv("PATH", path.c_str(), 1);
    if (::geteuid() != 0) {
        Complain("not root: COMMAND runs without a broker");
        ::unsetenv("TOLVANE_ELEVATION_BROKER");
        ::execvp(o.command[0].c_str(), Pointers(o.command).data());
        Complain("cannot run " + o.command[0] + ": " + std::strerror(errno));
        return 127;
    }

    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home = "/root", user = "root";
    if (!o.asUser.empty()) {
        passwd *pw = ::getpwnam(o.asUser.c_str());
        if (!pw) {
            Complain("no user " + o.asUser);
            return 2;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        home = pw->pw_dir;
        user = pw->pw_name;
        int count = 64;
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            ::getgrouplist(user.c_str(), gid, groups.data(), &count);
        }
        groups.resize(static_cast<std::size_t>(count));
    }
    broker.commandUid = uid;

    char pattern[] = "/tmp/tolvane-broker.XXXXXX";
    if (!::mkdtemp(pattern)) {
        Complain(std::string("cannot make a folder: ") + std::strerror(errno));
        return 3;
    }
    broker.folder = pattern;
    ::chmod(broker.folder.c_str(), 0755);
    broker.socketPath = broker.folder + "/socket";
    broker.rulesDir = broker.folder + "/rules.d";
    const std::string udevadmLog = broker.folder + "/udevadm.log";
    ::mkdir(broker.rulesDir.c_str(), 0755);
    broker.varTmp = broker.folder + "/var-tmp";
    ::mkdir(broker.varTmp.c_str(), 0700);
    ::chmod(broker.varTmp.c_str(), 01777);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, broker.socketPath.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::chmod(broker.socketPath.c_str(), 0666) != 0 || ::listen(listener, 16) != 0) {
        Complain(std::string("cannot listen: ") + std::strerror(errno));
        std::filesystem::remove_all(broker.folder);
        return 3;
    }
    ::setenv("TOLVANE_ELEVATION_BROKER", broker.socketPath.c_str(), 1);
    ::setenv("TOLVANE_ELEVATION_RULES_DIR", broker.rulesDir.c_str(), 1);
    ::setenv("TOLVANE_UDEVADM_LOG", udevadmLog.c_str(), 1);
    ::setenv("TOLVANE_ELEVATION_VAR_TMP", broker.varTmp.c_str(), 1);
    // The world's clients make their event sockets in its root: hand it to COMMAND's
    // user, as tolvane-sim --as-user does (the broker takes that option's place).
    if (const char *world = std::getenv("UMOCKDEV_DIR"); world && *world && !o.asUser.empty() &&
        ::chown(world, uid, gid) != 0)
        Complain(std::string("cannot hand the world's root to ") + o.asUser + ": " + std::strerror(errno));
    if (!o.asUser.empty()) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("USER", user.c_str(), 1);
        ::setenv("LOGNAME", user.c_str(), 1);
    }

    struct sigaction forward {};
    forward.sa_handler = Forward;
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(s, &forward, nullptr);
    // COMMAND, its files and the world's access guard, reachable by its user wherever
    // the checkout lies (tolvane-sim --as-user does the same).
    sim::UserView view;
    std::string viewError;
    if (!o.asUser.empty()) {
        std::vector<std::string> paths(o.command.begin(), o.command.end());
        paths.insert(paths.end(), {o.standInDir, o.udevadmDir, std::filesystem::current_path().string()});
        for (const char *name : {"TMPDIR", "LD_PRELOAD"})
            if (const char *value = std::getenv(name))
                for (const std::string &p : sim::UserView::Split(value, ":")) paths.push_back(p);
        std::string error;
        if (!view.Plan(paths, uid, gid, groups, error)) {
            Complain(error);
            return 3;
        }
        viewError = "elevation-broker: " + user + " may not enter " + view.Describe() +
                    ", and no private mount view could open it\n";
    }
    std::vector<char *> command = Pointers(o.command);
    pid_t child = ::fork();
    if (child == 0) {
        for (int s : {SIGTERM, SIGINT, SIGHUP})
            ::signal(s, SIG_DFL);
        if (!o.asUser.empty() && !view.Enter()) {
            (void)!::write(2, viewError.data(), viewError.size());
            ::_exit(126);
        }
        if (!o.asUser.empty() &&
            (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            const char text[] = "elevation-broker: cannot become the --as-user user\n";
            (void)!::write(2, text, sizeof text - 1);
            ::_exit(126);
        }
        ::execvp(command[0], command.data());
        const char text[] = "elevation-broker: cannot run COMMAND\n";
        (void)!::write(2, text, sizeof text - 1);
        ::_exit(127);
    }
    if (child < 0) {
        Complain(std::string("fork: ") + std::strerror(errno));
        std::filesystem::remove_all(broker.folder);
        return 3;
    }
    commandPid = child;

    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            break;
        pollfd ready {listener, POLLIN, 0};
        if (::poll(&ready, 1, 100) > 0) {
            int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0)
                broker.threads.emplace_back([&broker, connection] { Serve(broker, connection); });
        }
    }
    commandPid = -1;
    ::close(listener);
    EndRootPrograms(broker);
    std::error_code ignored;
    std::filesystem::remove_all(broker.folder, ignored);
    return ShellStatus(status);
}
