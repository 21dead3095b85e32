// Start-up benchmark: time from process start to the first step on screen, for the
// updater with an empty working folder (a plain start: it extracts its three files,
// each with a fixed 100 ms pause) and for the instance resumed after an elevated
// restart (started with the resume point, the files in place: the one start that finds
// them, as every other end of the program deletes them), beside a bare Qt window that
// shows one picture and is started the same way. Also the peak resident memory of each
// up to the first step; the memory over a whole route is the HID route benchmark's. It
// prints figures and the ratios against their goals, each "met" or "missed": the plain
// start beside the bare window with its 300 ms of pauses and without them, the resumed
// start beside the bare window. The rounds alternate whether the bare window goes first.
// It never fails on speed; it fails only when a program cannot be run or does not end
// cleanly.
//
// Both programs get TOLVANE_TRACE=exit-after-first-step, report their first paint as a
// line "step N shown" on standard error and then close. Run as root, the children
// run as "nobody", as a user would start the updater.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "UserView.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// "step N shown": the plain start shows step 0, the resumed one the resume point's step.
constexpr const char *ShownLine = " shown";
constexpr double FixedPausesMs = 300.0;  // three extractions, 100 ms each
constexpr double ResumedTarget = 1.3;    // a start, its fixed pauses left out / bare window
constexpr double ColdTarget = 1.5;       // cold start / the fixed pauses
constexpr double MemoryTarget = 1.3;     // peak RSS / bare window

struct Options {
    std::string program, bare;
    std::map<std::string, std::string> keptFiles;  // name in the working folder -> source
    std::string resumeArgument = "-pointerase";    // what the elevated restart passes
    int runs = 5;
    int timeoutMs = 20000;
    bool asSelf = false;
};

// True when `output` holds a line "step N shown".
bool HasShownLine(const std::string &output)
{
    for (std::size_t at = 0; (at = output.find("step ", at)) != std::string::npos; ++at) {
        std::size_t end = at + 5;
        while (end < output.size() && std::isdigit(static_cast<unsigned char>(output[end])))
            ++end;
        if (end > at + 5 && output.compare(end, std::strlen(ShownLine), ShownLine) == 0)
            return true;
    }
    return false;
}

struct Sample {
    std::optional<double> shownMs;  // start to the "step 0 shown" line
    double endMs = 0;               // start to exit (or to the kill at the time-out)
    long maxRssKiB = 0;
    bool timedOut = false;
    bool cleanExit = false;
    int status = 0;  // as waitpid reports it
    int extractions = 0;  // "... written" lines in the output
    std::string output;
};

struct Runner {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    bool dropToUser = false;
    std::string userName;
    fs::path scratch, home, runtimeDir;
    std::vector<std::string> baseEnv;
    int timeoutMs = 20000;
    int counter = 0;

    // A folder owned by the user the children run as.
    fs::path MakeUserDir(const fs::path &path, fs::perms perms)
    {
        fs::create_directories(path);
        fs::permissions(path, perms);
        if (dropToUser && ::chown(path.c_str(), uid, gid) != 0)
            throw std::runtime_error("chown " + path.string() + ": " + std::strerror(errno));
        return path;
    }

    fs::path NewAppData() { return MakeUserDir(scratch / ("appdata-" + std::to_string(counter++)), fs::perms::owner_all); }

    Sample Run(const std::string &program, const fs::path &appData, const std::string &argument = "")
    {
        std::vector<std::string> env = baseEnv;
        env.push_back("APPDATA=" + appData.string());
        std::vector<char *> envp;
        for (std::string &var : env)
            envp.push_back(var.data());
        envp.push_back(nullptr);
        std::string path = program, arg = argument;
        char *argv[] = {path.data(), arg.empty() ? nullptr : arg.data(), nullptr};

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        const Clock::time_point start = Clock::now();
        pid_t pid = ::fork();
        if (pid < 0)
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) {
            ::dup2(pipeFds[1], 1);
            ::dup2(pipeFds[1], 2);
            if (dropToUser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                ::_exit(125);
            if (::chdir(home.c_str()) != 0)
                ::_exit(125);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);

        Sample sample;
        const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
        char buffer[4096];
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                sample.timedOut = true;
                ::kill(pid, SIGKILL);
                break;
            }
            pollfd fd {pipeFds[0], POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
                break;
            ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;  // end of output: the child has exited (or closed both streams)
            sample.output.append(buffer, static_cast<std::size_t>(got));
            if (!sample.shownMs && HasShownLine(sample.output))
                sample.shownMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        ::close(pipeFds[0]);

        int status = 0;
        rusage usage {};
        while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        sample.endMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        sample.maxRssKiB = usage.ru_maxrss;
        sample.status = status;
        sample.cleanExit = !sample.timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        for (std::size_t at = 0; (at = sample.output.find(" written", at)) != std::string::npos; ++at)
            ++sample.extractions;
        return sample;
    }
};

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Series {
    std::string name;
    std::vector<Sample> samples;

    // The time of each sample: to the "step 0 shown" line where there was one,
    // otherwise to the exit.
    std::vector<double> Times() const
    {
        std::vector<double> times;
        for (const Sample &s : samples)
            if (!s.timedOut || s.shownMs)
                times.push_back(s.shownMs.value_or(s.endMs));
        return times;
    }
    bool AllShown() const
    {
        return std::all_of(samples.begin(), samples.end(), [](const Sample &s) { return s.shownMs.has_value(); });
    }
    double MedianTime() const { return Times().empty() ? 0 : Median(Times()); }
    double MedianRssMiB() const
    {
        std::vector<double> rss;
        for (const Sample &s : samples)
            rss.push_back(s.maxRssKiB / 1024.0);
        return rss.empty() ? 0 : Median(rss);
    }
    double MedianExtractions() const
    {
        std::vector<double> counts;
        for (const Sample &s : samples)
            counts.push_back(s.extractions);
        return counts.empty() ? 0 : Median(counts);
    }
};

void PrintSeries(const Series &series)
{
    std::vector<double> times = series.Times();
    if (times.empty()) {
        std::printf("  %-38s  no figure: every run timed out without \"step N%s\"\n", series.name.c_str(), ShownLine);
        return;
    }
    std::printf("  %-38s %8.1f %8.1f %8.1f %10.1f %6.0f%s\n", series.name.c_str(), Median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                series.MedianRssMiB(), series.MedianExtractions(),
                series.AllShown() ? "" : "   (some runs to exit: no \"step N shown\" line)");
}

void PrintRatio(const char *what, double value, double base, double goal, const char *goalNote = "")
{
    if (base <= 0) {
        std::printf("  %-52s n/a\n", what);
        return;
    }
    const double ratio = value / base;
    std::printf("  %-52s %5.2f  (goal <= %.2f%s: %s)\n", what, ratio, goal, goalNote, ratio <= goal ? "met" : "missed");
}

void Usage()
{
    std::fprintf(stderr,
                 "Usage: bench_startup --program PATH --bare PATH [--kept-file NAME=SOURCE]...\n"
                 "                     [--resume-argument ARG] [--runs N] [--timeout-ms MS] [--as-self]\n"
                 "  --program          the updater\n"
                 "  --bare             the bare window program\n"
                 "  --kept-file        a file the working folder keeps for the instance resumed after an\n"
                 "                     elevated restart, and where its bytes come from when the plain\n"
                 "                     start before it left none\n"
                 "  --resume-argument  the resumed instance's command line (default -pointerase)\n"
                 "  --runs             runs of each kind (default 5)\n"
                 "  --as-self          do not switch to \"nobody\" when run as root (for Xvfb)\n");
}

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--program") {
            options.program = value();
        } else if (arg == "--bare") {
            options.bare = value();
        } else if (arg == "--kept-file") {
            std::string pair = value();
            std::size_t eq = pair.find('=');
            if (eq == std::string::npos || eq == 0)
                throw std::runtime_error("--kept-file wants NAME=SOURCE");
            options.keptFiles[pair.substr(0, eq)] = pair.substr(eq + 1);
        } else if (arg == "--resume-argument") {
            options.resumeArgument = value();
        } else if (arg == "--runs") {
            options.runs = std::max(1, std::stoi(value()));
        } else if (arg == "--timeout-ms") {
            options.timeoutMs = std::max(1000, std::stoi(value()));
        } else if (arg == "--as-self") {
            options.asSelf = true;
        } else {
            return false;
        }
    }
    return !options.program.empty() && !options.bare.empty();
}

// Makes the working folder under appData hold every kept file, as the elevated
// restart leaves it. Returns how many of them were already there (left by the plain
// start before, which should have deleted them).
int FillWorkingFolder(Runner &runner, const fs::path &appData, const std::map<std::string, std::string> &files)
{
    const fs::path folder = runner.MakeUserDir(appData / "Tolvane", fs::perms::owner_all);
    int present = 0;
    for (const auto &[name, source] : files) {
        const fs::path target = folder / name;
        if (fs::exists(target)) {
            ++present;
            continue;
        }
        fs::copy_file(source, target);
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
        if (runner.dropToUser && ::chown(target.c_str(), runner.uid, runner.gid) != 0)
            throw std::runtime_error("chown " + target.string() + ": " + std::strerror(errno));
    }
    return present;
}

int Main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        Usage();
        return 2;
    }
    // The children start in their own home folder.
    options.program = fs::absolute(options.program).string();
    options.bare = fs::absolute(options.bare).string();
    for (const std::string &program : {options.program, options.bare})
        if (::access(program.c_str(), X_OK) != 0)
            throw std::runtime_error("cannot run " + program);

    Runner runner;
    runner.timeoutMs = options.timeoutMs;
    runner.dropToUser = ::geteuid() == 0 && !options.asSelf;
    if (runner.dropToUser) {
        const passwd *user = ::getpwnam("nobody");
        if (!user)
            throw std::runtime_error("no user \"nobody\"");
        runner.uid = user->pw_uid;
        runner.gid = user->pw_gid;
        runner.userName = "nobody";
    } else {
        const passwd *user = ::getpwuid(::getuid());
        runner.userName = user ? user->pw_name : std::to_string(::getuid());
    }

    // A build below a folder nobody may not enter (a checkout in /root): the runs see
    // it through a private mount view, made once here and inherited by every run.
    if (runner.dropToUser) {
        sim::UserView view;
        std::string error;
        if (!view.Plan({options.program, options.bare}, runner.uid, runner.gid, {}, error))
            throw std::runtime_error(error);
        if (!view.Enter())
            throw std::runtime_error("nobody may not enter " + view.Describe() + " and no private mount view opens it: " +
                                     std::strerror(errno));
    }

    char pattern[] = "/tmp/tolvane-startup-bench.XXXXXX";
    if (!::mkdtemp(pattern))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    runner.scratch = pattern;
    fs::permissions(runner.scratch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // One home and runtime folder for all runs, as for a user who starts programs
    // again and again: only the working folder and the command line differ between the
    // plain and the resumed start.
    runner.home = runner.MakeUserDir(runner.scratch / "home", fs::perms::owner_all);
    runner.runtimeDir = runner.MakeUserDir(runner.scratch / "runtime", fs::perms::owner_all);

    const char *platform = std::getenv("QT_QPA_PLATFORM");
    const std::string platformName = platform && *platform ? platform : (std::getenv("DISPLAY") ? "xcb" : "offscreen");
    runner.baseEnv = {"PATH=/usr/bin:/bin", "HOME=" + runner.home.string(),
                      "XDG_RUNTIME_DIR=" + runner.runtimeDir.string(), "LANG=C.UTF-8",
                      "QT_QPA_PLATFORM=" + platformName, "TOLVANE_TRACE=exit-after-first-step"};
    for (const char *name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"})
        if (const char *value = std::getenv(name))
            runner.baseEnv.push_back(std::string(name) + "=" + value);

    Series bare {"bare window", {}};
    Series cold {"updater, plain start (empty folder)", {}};
    Series resumed {"updater, resumed after elevated restart", {}};
    int filesLeftByCold = 0, resumedRuns = 0;
    std::vector<std::string> problems;

    auto check = [&](const char *what, const Sample &s) {
        if (!s.cleanExit) {
            std::string how = s.timedOut             ? "timed out"
                              : WIFSIGNALED(s.status) ? "ended by signal " + std::to_string(WTERMSIG(s.status))
                                                      : "exited with " + std::to_string(WEXITSTATUS(s.status));
            problems.push_back(std::string(what) + ": " + how + "; its output:\n" + s.output);
        }
    };

    // The first round is not counted: it brings the programs and libraries into the
    // page cache, so the order of the kinds within a round does not favour any.
    // The rounds alternate whether the bare window goes first or last.
    for (int round = -1; round < options.runs; ++round) {
        const bool bareFirst = round % 2 == 0;
        Sample b;
        if (bareFirst)
            b = runner.Run(options.bare, runner.NewAppData());
        const fs::path appData = runner.NewAppData();
        Sample c = runner.Run(options.program, appData);
        const int left = FillWorkingFolder(runner, appData, options.keptFiles);
        Sample w = runner.Run(options.program, appData, options.resumeArgument);
        if (!bareFirst)
            b = runner.Run(options.bare, runner.NewAppData());
        check("bare window", b);
        check("updater, plain start", c);
        check("updater, resumed after elevated restart", w);
        if (round < 0)
            continue;
        bare.samples.push_back(b);
        cold.samples.push_back(c);
        resumed.samples.push_back(w);
        filesLeftByCold += left;
        ++resumedRuns;
    }

    // What fork and exec alone leave in a child's peak RSS figure: Linux counts the
    // forked copy of this process in it, the same for every program measured.
    Sample floor = runner.Run("/bin/true", runner.NewAppData());

    std::printf("Start-up benchmark: %d runs of each, Qt platform %s, run as %s\n", options.runs,
                platformName.c_str(), runner.userName.c_str());
    std::printf("  %-38s %8s %8s %8s %10s %6s\n", "", "median", "min", "max", "peak RSS", "files");
    std::printf("  %-38s %8s %8s %8s %10s %6s\n", "", "ms", "ms", "ms", "MiB", "written");
    PrintSeries(bare);
    PrintSeries(cold);
    PrintSeries(resumed);
    std::printf("  (resumed: started with \"%s\" and the working folder as the elevated restart leaves it)\n",
                options.resumeArgument.c_str());
    std::printf("  (fork and exec of /bin/true the same way: peak RSS %.1f MiB)\n", floor.maxRssKiB / 1024.0);
    std::printf("  resumed runs found %d of %zu files left by the plain start before (it deletes them at its end); "
                "the rest were copied from the build\n",
                filesLeftByCold, static_cast<std::size_t>(resumedRuns) * options.keptFiles.size());
    std::printf("Against the goals (what the user waits for: process start to the first step on screen; peak RSS "
                "up to the first step, over a whole route: the HID route benchmark):\n");
    const double bareMs = bare.MedianTime();
    char pausesNote[80];
    std::snprintf(pausesNote, sizeof pausesNote, ", %.2f x plus the %.0f ms of pauses", ResumedTarget, FixedPausesMs);
    PrintRatio("plain start / bare window", cold.MedianTime(), bareMs,
               bareMs > 0 ? ResumedTarget + FixedPausesMs / bareMs : 0, pausesNote);
    PrintRatio("plain start without its 300 ms of pauses / bare window", cold.MedianTime() - FixedPausesMs, bareMs,
               ResumedTarget);
    PrintRatio("resumed start / bare window", resumed.MedianTime(), bareMs, ResumedTarget);
    PrintRatio("plain start / its 300 ms of extraction pauses", cold.MedianTime(), FixedPausesMs, ColdTarget);
    PrintRatio("peak RSS to step 0, plain start / bare window", cold.MedianRssMiB(), bare.MedianRssMiB(), MemoryTarget);
    PrintRatio("peak RSS to first step, resumed / bare window", resumed.MedianRssMiB(), bare.MedianRssMiB(),
               MemoryTarget);
    if (!bare.AllShown() || !cold.AllShown() || !resumed.AllShown())
        std::printf("NOTE: some runs printed no \"step N%s\" line; their figures are to the process's exit.\n", ShownLine);

    std::error_code ignored;
    fs::remove_all(runner.scratch, ignored);
    for (const std::string &problem : problems)
        std::fprintf(stderr, "PROBLEM: %s\n", problem.c_str());
    return problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return Main(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_startup: %s\n", e.what());
        return 2;
    }
}
