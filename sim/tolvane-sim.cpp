// tolvane-sim: starts the simulated device world, runs a command inside it, and stops
// the world when the command ends, exiting with the command's status. The interface is
// documented in sim/README.md.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <glib-unix.h>
#include <glib.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ControlServer.h"
#include "DfuseBootloader.h"
#include "Scenario.h"
#include "Transcript.h"
#include "UserView.h"
#include "World.h"

namespace {

constexpr int kUsageError = 2;
constexpr int kWorldError = 3;
constexpr const char *kPreload = "libumockdev-preload.so.0";
constexpr const char *kReexecMark = "TOLVANE_SIM_REEXEC";

struct Options {
    bool dfu = false, hid = false, verbose = false;
    std::string profile = "fast";
    unsigned dfuStrict = 0;
    std::string script, control, transcript, flashIn, flashOut, imagesOut, asUser;
    std::vector<std::string> command;
};

void Usage(std::ostream &out)
{
    out << "usage: tolvane-sim [--dfu] [--hid] [--profile fast|stm32f4|full-speed] [--dfu-strict LIST] [--script FILE]\n"
           "                   [--control SOCKET] [--transcript FILE] [--flash-in FILE] [--flash-out FILE]\n"
           "                   [--hid-images-out DIR] [--as-user NAME] [--verbose|--quiet] -- COMMAND [ARGS...]\n"
           "Runs COMMAND inside the simulated Tolvane device world (see sim/README.md).\n";
}

bool ParseArgs(int argc, char **argv, Options &o, std::string &error)
{
    int i = 1;
    auto value = [&](std::string &slot) {
        if (i + 1 >= argc) {
            error = std::string(argv[i]) + " needs a value";
            return false;
        }
        slot = argv[++i];
        return true;
    };
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--dfu") o.dfu = true;
        else if (a == "--hid") o.hid = true;
        else if (a == "--verbose") o.verbose = true;
        else if (a == "--quiet") o.verbose = false;
        else if (a == "--help" || a == "-h") {
            Usage(std::cout);
            std::exit(0);
        } else if (a == "--profile") {
            if (!value(o.profile)) return false;
            if (o.profile != "fast" && o.profile != "stm32f4" && o.profile != "full-speed") {
                error = "unknown profile '" + o.profile + "' (fast, stm32f4, full-speed)";
                return false;
            }
        } else if (a == "--dfu-strict") {
            std::string list;
            if (!value(list)) return false;
            if (!sim::DfuseBootloader::ParseStrict(list, o.dfuStrict, error)) return false;
        } else if (a == "--script") { if (!value(o.script)) return false; }
        else if (a == "--control") { if (!value(o.control)) return false; }
        else if (a == "--transcript") { if (!value(o.transcript)) return false; }
        else if (a == "--flash-in") { if (!value(o.flashIn)) return false; }
        else if (a == "--flash-out") { if (!value(o.flashOut)) return false; }
        else if (a == "--hid-images-out") { if (!value(o.imagesOut)) return false; }
        else if (a == "--as-user") { if (!value(o.asUser)) return false; }
        else {
            error = "unknown option '" + a + "'";
            return false;
        }
    }
    for (; i < argc; ++i) o.command.emplace_back(argv[i]);
    if (o.command.empty()) {
        error = "no COMMAND after --";
        return false;
    }
    return true;
}

// The world must itself run under umockdev's preload: umockdev looks devices up
// through libudev in this very process when it sends their uevents.
void ReexecUnderPreload(char **argv)
{
    // AddressSanitizer insists on being the first library; the preload comes before it
    // here and in COMMAND, so sanitizer builds (of the world or of COMMAND) need this.
    const char *asan = std::getenv("ASAN_OPTIONS");
    if (asan == nullptr || std::strstr(asan, "verify_asan_link_order") == nullptr) {
        std::string value = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : std::string();
        setenv("ASAN_OPTIONS", (value + "verify_asan_link_order=0").c_str(), 1);
    }
    const char *preload = std::getenv("LD_PRELOAD");
    if (std::getenv(kReexecMark) != nullptr || (preload != nullptr && std::strstr(preload, "libumockdev-preload")))
        return;
    std::string value = kPreload;
    if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    setenv(kReexecMark, "1", 1);
    execv("/proc/self/exe", argv);
    std::cerr << "tolvane-sim: cannot restart under " << kPreload << ": " << std::strerror(errno) << "\n";
    std::exit(kWorldError);
}

// COMMAND gets the access guard ahead of umockdev's preload: a refused open of an
// emulated node must not reach umockdev 0.17, which keeps a slot of a fixed table for
// each failed open and aborts the program when the table is full.
// The guard is staged into the world's folder, which every user may enter: a program
// in the world that becomes another user (--as-user, or a test that drops to nobody
// itself) loads it from there wherever the build lies. Returns its path ("" when the
// build has none beside tolvane-sim).
std::string PreloadAccessGuard(const sim::World &world)
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string built(exe, static_cast<size_t>(n));
    built = built.substr(0, built.rfind('/') + 1) + "tolvane-sim-access-guard.so";
    if (access(built.c_str(), R_OK) != 0)
        return "";
    const std::string guard = world.FolderPath("tolvane-sim-access-guard.so");
    std::error_code failed;
    std::filesystem::copy_file(built, guard, std::filesystem::copy_options::overwrite_existing, failed);
    if (failed || chmod(guard.c_str(), 0644) != 0) {
        std::cerr << "tolvane-sim: cannot stage the access guard in " << guard << ": " << failed.message() << "\n";
        return "";
    }
    const char *preload = std::getenv("LD_PRELOAD");
    std::string value = guard;
    if (preload != nullptr && *preload != '\0') value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    return guard;
}

// Every name this process sets once its threads run is put into the environment now,
// while it has one thread; afterwards a setenv only replaces a value, which swaps one
// pointer. Adding a name reallocates the array, which may move it and free the old one,
// and the world's other threads read the environment at any time (umockdev's worker,
// through GLib and umockdev's own wrappers): a getenv walking the freed array crashed
// the world now and then. umockdev 0.17 itself sets UMOCKDEV_DIR after starting its
// worker, so that name is held too, by a root below which nothing can exist (umockdev's
// wrappers then leave /dev and /proc alone and find nothing in /sys) until the
// testbed's root replaces it. Returns whether TMPDIR was unset, for the caller to unset
// it again once the world has made its testbed (the one use the world has for it).
bool ReserveEnvironment(const Options &o, bool asUser, const std::string &home, const std::string &user)
{
    setenv("UMOCKDEV_DIR", "/dev/null", 1);
    setenv("TOLVANE_SIM_CONTROL", o.control.c_str(), 1);
    setenv("TOLVANE_SIM_PID", std::to_string(getpid()).c_str(), 1);
    // A host under test that skips the device's waits must know when they are real.
    setenv("TOLVANE_SIM_PROFILE", o.profile.c_str(), 1);
    if (asUser) {
        setenv("HOME", home.c_str(), 1);
        setenv("USER", user.c_str(), 1);
        setenv("LOGNAME", user.c_str(), 1);
    }
    if (std::getenv("TMPDIR") != nullptr) return false;
    setenv("TMPDIR", "/tmp", 1);
    return true;
}

// COMMAND as execvp finds it, "" when it does not.
std::string FindCommand(const std::string &name)
{
    if (name.find('/') != std::string::npos) return name;
    const char *path = std::getenv("PATH");
    for (const std::string &dir : sim::UserView::Split(path != nullptr ? path : "/usr/bin:/bin", ":"))
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return "";
}

struct Runner {
    Options opts;
    sim::Script script;
    size_t next = 0;
    sim::World *world = nullptr;
    GMainLoop *loop = nullptr;
    pid_t child = -1;
    int status = 0;
    bool started = false;
    bool stopRequested = false;   // a signal came before COMMAND started
    bool asUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string home, user;
    sim::UserView view;   // what the --as-user user needs of folders it may not enter
    std::string viewError;
    std::chrono::steady_clock::time_point t0;

    bool StartCommand();
    bool PlanView(const std::string &guard);
    void Step();
};

// Run as root for another user: COMMAND, the files it is handed and the world's own
// (the guard) must be reachable by that user wherever the checkout lies.
bool Runner::PlanView(const std::string &guard)
{
    if (geteuid() != 0) return true;
    std::vector<std::string> paths = {guard, FindCommand(opts.command[0])};
    for (size_t i = 1; i < opts.command.size(); ++i) paths.push_back(opts.command[i]);
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) paths.emplace_back(cwd);
    if (const char *tmp = std::getenv("TMPDIR")) paths.emplace_back(tmp);
    if (const char *preload = std::getenv("LD_PRELOAD"))
        for (const std::string &p : sim::UserView::Split(preload, ":")) paths.push_back(p);
    std::string error;
    if (!view.Plan(paths, uid, gid, groups, error)) {
        std::cerr << "tolvane-sim: " << error << "\n";
        return false;
    }
    if (!view.Empty() && opts.verbose)
        std::cerr << "tolvane-sim: " << user << " may not enter " << view.Describe()
                  << ": COMMAND sees only what it was handed there\n";
    viewError = "tolvane-sim: " + user + " may not enter " + view.Describe() +
                ", and no private mount view could open it (it needs CAP_SYS_ADMIN, and / a mount point): put the checkout where " + user +
                " may enter (errno ";
    return true;
}

bool Runner::StartCommand()
{
    started = true;
    if (stopRequested) {
        g_main_loop_quit(loop);
        return true;
    }
    std::vector<char *> args;
    for (auto &a : opts.command) args.push_back(a.data());
    args.push_back(nullptr);
    // A stop signal passed on to the child before it has exec'd would meet the world's
    // own handler there and be lost: hold them until the child has its defaults back.
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    std::string guard = PreloadAccessGuard(*world);
    if (asUser && !PlanView(guard)) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        std::cerr << "tolvane-sim: fork: " << std::strerror(errno) << "\n";
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec: the world has threads.
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (asUser) {
            if (!view.Enter()) {
                // errno as digits: nothing here may allocate.
                char digits[12];
                int e = errno, n = 0;
                do digits[sizeof digits - 1 - n++] = static_cast<char>('0' + e % 10); while ((e /= 10) != 0 && n < 11);
                (void)!write(2, viewError.data(), viewError.size());
                (void)!write(2, digits + sizeof digits - n, static_cast<size_t>(n));
                (void)!write(2, ")\n", 2);
                _exit(126);
            }
            if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
                const char msg[] = "tolvane-sim: cannot become the --as-user user\n";
                (void)!write(2, msg, sizeof(msg) - 1);
                _exit(126);
            }
        }
        execvp(args[0], args.data());
        const char msg[] = "tolvane-sim: cannot run COMMAND\n";
        (void)!write(2, msg, sizeof(msg) - 1);
        _exit(127);
    }
    child = pid;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    world->CommandStarted();
    if (opts.verbose)
        std::cerr << "tolvane-sim: world ready after "
                  << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count()
                  << " ms; running " << opts.command[0] << "\n";
    g_child_watch_add(
        pid,
        [](GPid, gint st, gpointer data) {
            auto *r = static_cast<Runner *>(data);
            r->status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 1;
            r->child = -1;
            g_main_loop_quit(r->loop);
        },
        this);
    return true;
}

void Runner::Step()
{
    while (next < script.actions.size()) {
        const sim::Action &a = script.actions[next++];
        if (a.verb == "wait") {
            if (!started && !StartCommand()) {
                status = kWorldError;
                g_main_loop_quit(loop);
                return;
            }
            g_timeout_add_full(
                G_PRIORITY_HIGH, static_cast<guint>(a.number),
                [](gpointer data) -> gboolean {
                    static_cast<Runner *>(data)->Step();
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
            return;
        }
        std::string answer, error;
        if (!world->Execute(a, answer, error)) world->Warn(a.where + ": " + error);
        else if (!answer.empty() && opts.verbose) std::cerr << a.where << ": " << answer << "\n";
    }
    if (!started && !StartCommand()) {
        status = kWorldError;
        g_main_loop_quit(loop);
    }
}

gboolean OnSignal(gpointer data)
{
    auto *pair = static_cast<std::pair<Runner *, int> *>(data);
    Runner *r = pair->first;
    if (r->child > 0) {
        kill(r->child, pair->second);
    } else if (r->child < 0 && !r->stopRequested) {
        // Before COMMAND started (or after it ended): stop without running it.
        r->stopRequested = true;
        r->status = 128 + pair->second;
        g_main_loop_quit(r->loop);
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char **argv)
{
    auto t0 = std::chrono::steady_clock::now();
    // The stop signals stay blocked (also across the re-exec below) until their handlers
    // are in place, so that none is lost or kills the world before it can clean up.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    Options opts;
    std::string error;
    if (!ParseArgs(argc, argv, opts, error)) {
        std::cerr << "tolvane-sim: " << error << "\n";
        Usage(std::cerr);
        return kUsageError;
    }
    Runner runner;
    runner.t0 = t0;
    runner.opts = opts;
    if (!opts.script.empty() && !sim::LoadScript(opts.script, runner.script, error)) {
        std::cerr << "tolvane-sim: " << error << "\n";
        return kUsageError;
    }
    if (!opts.asUser.empty()) {
        struct passwd *pw = getpwnam(opts.asUser.c_str());
        if (pw == nullptr) {
            std::cerr << "tolvane-sim: no user '" << opts.asUser << "'\n";
            return kUsageError;
        }
        runner.asUser = true;
        runner.uid = pw->pw_uid;
        runner.gid = pw->pw_gid;
        runner.home = pw->pw_dir != nullptr ? pw->pw_dir : "/";
        runner.user = pw->pw_name;
        int n = 64;
        runner.groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pw->pw_name, pw->pw_gid, runner.groups.data(), &n) < 0) {
            runner.groups.resize(static_cast<size_t>(n));
            getgrouplist(pw->pw_name, pw->pw_gid, runner.groups.data(), &n);
        }
        runner.groups.resize(static_cast<size_t>(n));
    }
    unsetenv("UMOCKDEV_DIR");   // never build on an outer world
    ReexecUnderPreload(argv);
    unsetenv(kReexecMark);
    const bool tmpdirUnset = ReserveEnvironment(opts, runner.asUser, runner.home, runner.user);
    signal(SIGPIPE, SIG_IGN);

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    runner.loop = loop;
    std::pair<Runner *, int> sigs[] = {{&runner, SIGTERM}, {&runner, SIGINT}, {&runner, SIGHUP}};
    for (auto &s : sigs) g_unix_signal_add(s.second, OnSignal, &s);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

    sim::Transcript transcript;
    if (!opts.transcript.empty() && !transcript.OpenFile(opts.transcript)) {
        std::cerr << "tolvane-sim: cannot write the transcript to " << opts.transcript << "\n";
        return kUsageError;
    }
    sim::World::Options wo;
    wo.profile = opts.profile;
    wo.dfuStrict = opts.dfuStrict;
    wo.asUser = runner.asUser;
    wo.uid = runner.uid;
    wo.gid = runner.gid;
    auto world = std::make_unique<sim::World>(wo, transcript);
    if (!world->Start(error)) {
        std::cerr << "tolvane-sim: " << error << "\n";
        return kWorldError;
    }
    if (tmpdirUnset) unsetenv("TMPDIR");   // in place: frees nothing another thread reads
    runner.world = world.get();
    if (!opts.flashIn.empty() && !world->LoadFlash(opts.flashIn, error)) {
        std::cerr << "tolvane-sim: " << error << "\n";
        return kUsageError;
    }

    // Without --control the socket lies in the world's own short folder, which goes with it.
    const std::string controlPath = opts.control.empty() ? world->FolderPath("control") : opts.control;
    sim::ControlServer server(*world);
    if (!server.Start(controlPath, error)) {
        std::cerr << "tolvane-sim: " << error << "\n";
        return kWorldError;
    }
    if (runner.asUser) world->ChownForClient(controlPath);
    setenv("TOLVANE_SIM_CONTROL", controlPath.c_str(), 1);

    auto plug = [&](const char *dev) {
        sim::Action a;
        a.verb = "plug";
        a.dev = dev;
        a.where = "command line";
        std::string answer;
        return world->Execute(a, answer, error);
    };
    bool ok = (!opts.dfu || plug("dfu")) && (!opts.hid || plug("hid"));
    if (!ok) {
        std::cerr << "tolvane-sim: " << error << "\n";
        runner.status = kWorldError;
    } else {
        runner.Step();
        if (!runner.stopRequested && (runner.child > 0 || runner.next < runner.script.actions.size()))
            g_main_loop_run(loop);
    }

    world->Shutdown();
    if (!opts.flashOut.empty() && !world->SaveFlash(opts.flashOut, error)) std::cerr << "tolvane-sim: " << error << "\n";
    if (!opts.imagesOut.empty() && !world->SaveHidImages(opts.imagesOut, error))
        std::cerr << "tolvane-sim: " << error << "\n";
    server.Stop();
    unlink(world->FolderPath("tolvane-sim-access-guard.so").c_str());
    world.reset();
    g_main_loop_unref(loop);
    return runner.status;
}
