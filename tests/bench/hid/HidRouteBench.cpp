// HID route benchmark. Runs inside tolvane-sim (full-speed profile) on an X display
// (xvfb-run). Each round, a minimal host (MinimalHost.cpp) sends both images, and the
// real updater takes the plain route: "Dalej >" is clicked with xdotool, the device is
// already attached, and the updater programs it on its own. It prints, per round:
//  - what the user waits for: the updater's whole route from step 16 to step 224 beside
//    the minimal host's whole run (start to exit), and the route's fixed waits apart
//    (the worker's 500 ms pause before it connects, the wait for the next 100 ms
//    ThreadTimer tick that takes the window to step 80 and the one that takes it to
//    224), so that what the host itself adds shows as the rest;
//  - where the time goes in each host: connecting, each image's set-up, blocks and
//    completion wait, the hand-over between the images and the end, from the
//    simulator's transcript on one clock with the updater's step trace;
//  - for each image, its first block to its last acknowledgement for both hosts, and
//    each one's ratio to the device-bound time (blocks x the profile's per-block device
//    time, 2 ms at full speed: the report reaches the device in the next frame and the
//    reply leaves one frame later);
//  - each host's own turnaround per block, measured inside the host (the return of the
//    read that brought the acknowledgement to the call of the next write, which leaves
//    the emulation's cost out): median, 99th and 99.9th percentile;
//  - the updater's CPU time over its wall time, its peak resident memory over the whole
//    route beside a bare Qt window's, and its main thread's CPU while it waits at step
//    16 (the device unplugged, the spinner turning).
// The rounds are even in number and alternate which host goes first. Every figure is
// printed with its goal and "met" or "missed". It fails only when a route fails, never
// on speed.
// With --soak N it runs instead N whole routes of the updater in one world and prints,
// after each, the updater's threads, descriptors and memory at step 224 and the world's
// figures, then how both changed.
//   hid_route_bench --updater PATH --minimal-host PATH [--rounds N] [--block-device-ms MS] [--bare PATH]
//                   [--soak N]
#include "BlockTimes.h"
#include "Platform.h"
#include "SimClient.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Goals the figures are printed against.
constexpr double RouteGoal = 1.05;          // the host's own time / the minimal host's
constexpr double TurnaroundGoalMs = 0.1;    // in-host turnaround, p99.9
constexpr double CpuShareGoal = 10.0;       // updater CPU, % of its wall time
constexpr double MemoryGoal = 1.30;         // peak RSS over a route / bare window
constexpr double WaitingCpuGoalMs = 1.0;    // main thread at step 16, ms of CPU per 100 ms
// The worker's pause before it connects.
constexpr double ConnectPauseMs = 500.0;

const char *Verdict(bool met)
{
    return met ? "met" : "missed";
}

double NowMs()
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now().time_since_epoch()).count();
}

struct Run {
    bool ok = false;
    double wallS = 0, cpuS = 0;
    long maxRssKiB = 0;
};

// Starts `argv` with `env` added, its standard error into a pipe when `errFd` is given.
pid_t Spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env, int *errFd)
{
    int fds[2] = {-1, -1};
    if (errFd && pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        if (errFd) {
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            close(fds[1]);
        }
        for (const auto &[k, v] : env)
            setenv(k.c_str(), v.c_str(), 1);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    if (errFd) {
        close(fds[1]);
        *errFd = fds[0];
    }
    return pid;
}

Run Reap(pid_t pid, SteadyClock::time_point started, bool expectSignal)
{
    Run run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return run;
    run.wallS = std::chrono::duration<double>(SteadyClock::now() - started).count();
    run.maxRssKiB = usage.ru_maxrss;
    run.cpuS = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    run.ok = expectSignal ? WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                          : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The updater's step trace as read so far: when each step was entered and when the HID
// worker reported success, on this process's clock (ms).
struct StepTrace {
    std::string text;
    std::string partial;   // a line not yet ended
    std::map<int, double> enteredAt;
    double succeededAt = -1;
};

// Reads the updater's step trace until step `wanted`; false at an error step, at the
// end of the trace or after `timeoutS`.
bool WaitForStep(int fd, int wanted, int timeoutS, StepTrace &trace)
{
    auto end = SteadyClock::now() + std::chrono::seconds(timeoutS);
    std::string &line = trace.partial;
    while (SteadyClock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        const double at = NowMs();
        bool reached = false, failed = false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            trace.text += line + "\n";
            int step = -1;
            if (std::sscanf(line.c_str(), "step %d entered", &step) == 1) {
                trace.enteredAt.emplace(step, at);
                if (step == wanted)
                    reached = true;
                if (step == 240 || step == 160 || step == 32)
                    failed = true;
            } else if (line == "hid programming succeeded") {
                trace.succeededAt = at;
            }
            line.clear();
        }
        if (reached || failed)
            return reached && !failed;
    }
    return false;
}

// A host's own turnaround per block over one image: as the minimal host prints it, and
// from the updater's raw block times.
using Turnaround = bench::BlockTimes;

std::vector<Turnaround> ParseTurnaround(const std::string &text)
{
    std::vector<Turnaround> out;
    std::size_t at = 0;
    while ((at = text.find("block turnaround:", at)) != std::string::npos) {
        Turnaround t;
        if (std::sscanf(text.c_str() + at, "block turnaround: %u blocks, median %lf ms, p99 %lf ms, p99.9 %lf ms, max %lf ms",
                        &t.blocks, &t.median, &t.p99, &t.p999, &t.max) == 5)
            out.push_back(t);
        at += 17;
    }
    return out;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, std::size_t(n));
    return text;
}

// Per image, on the transcript's clock (ms): its header, its first block, the
// acknowledgement of its last block, the completion request and its acknowledgement.
struct ImageTiming {
    uint32_t blocks = 0;
    double header = -1, firstBlock = -1, lastAck = -1, completion = -1, completed = -1;
    double Ms() const { return lastAck - firstBlock; }
};

struct Transfer {
    double firstRequest = -1;   // the first report the host sent
    std::vector<ImageTiming> images;
};

bool Acknowledgement(const std::vector<uint8_t> &d)
{
    return d.size() >= 6 && d[0] == 0xAC && d[1] == 0xAC && d[2] == 0 && d[3] == 0 && d[4] == 0 && d[5] == 0xBC;
}

Transfer Timings(const std::vector<sim::TranscriptEntry> &entries)
{
    Transfer out;
    bool awaitingLastAck = false;
    uint32_t lastIndex = 0;
    for (const auto &e : entries) {
        if (e.dev != "hid" || e.data.size() < 8)
            continue;
        if (e.kind == "out" && out.firstRequest < 0)
            out.firstRequest = e.tMs;
        if (e.kind == "out" && e.req == "header") {
            ImageTiming t;
            uint32_t size = e.data[5] | e.data[6] << 8 | e.data[7] << 16 | uint32_t(e.data[8]) << 24;
            t.blocks = (size + 59) / 60;
            t.header = e.tMs;
            out.images.push_back(t);
            awaitingLastAck = false;
            continue;
        }
        if (out.images.empty())
            continue;
        ImageTiming &t = out.images.back();
        uint32_t index = e.data.size() >= 5 ? (e.data[2] | e.data[3] << 8 | e.data[4] << 16) : 0;
        if (e.kind == "out" && (e.req == "block" || e.req == "last-block")) {
            if (t.firstBlock < 0)
                t.firstBlock = e.tMs;
            if (index + 1 == t.blocks) {
                awaitingLastAck = true;
                lastIndex = index;
            }
        } else if (e.kind == "out" && e.req == "completion" && t.completion < 0) {
            t.completion = e.tMs;
        } else if (e.kind == "in" && t.completion >= 0 && t.completed < 0 && Acknowledgement(e.data)) {
            t.completed = e.tMs;
        } else if (e.kind == "in" && awaitingLastAck && e.data[0] == 0xAC && e.data[1] == 0xAC) {
            uint32_t acked = e.data[2] | e.data[3] << 8 | e.data[4] << 16;
            if (acked == lastIndex) {
                t.lastAck = e.tMs;
                awaitingLastAck = false;
            }
        }
    }
    return out;
}

// This process's clock minus the transcript's, from a note written into the transcript.
double ClockOffset(const std::vector<sim::TranscriptEntry> &entries, double sentAt, double answeredAt)
{
    for (const auto &e : entries)
        if (e.dev == "world" && e.kind == "note")
            return (sentAt + answeredAt) / 2 - e.tMs;
    return 0;
}

// Writes the clock note right after the mark; returns when it was sent and answered.
std::pair<double, double> MarkWithClock(sim::SimClient &world)
{
    world.Mark();
    const double sent = NowMs();
    world.Command("note clock");
    return {sent, NowMs()};
}

bool WriteResource(const char *name, const std::string &path)
{
    auto bytes = platform::FindEmbeddedResource(name);
    return bytes && platform::WriteFileAtomically(path, *bytes, false);
}

// Where one host's time went, ms. The updater's fixed waits are apart; the minimal
// host has none.
struct Phases {
    double whole = 0;      // updater: step 16 to step 224; minimal host: start to exit
    double tickTo80 = 0;   // step 16 to step 80: the wait for ThreadTimer's tick
    double pause = 0;      // the worker's 500 ms before it connects
    double connect = 0;    // the host's start (the worker's, after its pause) to its first report
    double setup[2] = {0, 0};     // first report of the image (the second: its completion's
                                  // acknowledgement) to its first block: status, boot, header
    double blocks[2] = {0, 0};    // first block to the last block's acknowledgement
    double finish[2] = {0, 0};    // last acknowledgement to the completion's acknowledgement
    double end = 0;        // the second completion's acknowledgement to the host's report
                           // of success (the minimal host: its exit)
    double tickTo224 = 0;  // the report of success to step 224: the wait for the next tick
    double Fixed() const { return tickTo80 + pause + tickTo224; }
    double Own() const { return whole - Fixed(); }
};

bool FillPhases(const Transfer &t, double start, double end, Phases &p)
{
    if (t.images.size() != 2 || t.firstRequest < 0)
        return false;
    for (const ImageTiming &i : t.images)
        if (i.firstBlock < 0 || i.lastAck < 0 || i.completed < 0)
            return false;
    p.connect = t.firstRequest - start;
    p.setup[0] = t.images[0].firstBlock - t.firstRequest;
    p.setup[1] = t.images[1].firstBlock - t.images[0].completed;
    for (int i = 0; i < 2; ++i) {
        p.blocks[i] = t.images[i].Ms();
        p.finish[i] = t.images[i].completed - t.images[i].lastAck;
    }
    p.end = end - t.images[1].completed;
    return true;
}

// One host's pass over both images: its process figures and the transcript's times.
struct HostRun {
    Run process;
    Transfer transfer;
    Phases phases;
    std::vector<Turnaround> turnaround;   // one per image
    // The updater at step 224, as /proc shows it.
    long threads = -1, fds = -1, rssKiB = -1;
};

bool RunMinimalHost(sim::SimClient &world, const std::string &host, const std::string &first,
                    const std::string &second, HostRun &out)
{
    const auto [noteSent, noteAnswered] = MarkWithClock(world);
    int errFd = -1;
    const double startedMs = NowMs();
    auto started = SteadyClock::now();
    pid_t pid = Spawn({host, first, second}, {}, &errFd);
    // It prints two lines: the pipe never fills before it ends.
    const std::string err = ReadAll(errFd);
    close(errFd);
    out.process = Reap(pid, started, false);
    const double endedMs = NowMs();
    const auto entries = world.TranscriptSinceMark();
    const double offset = ClockOffset(entries, noteSent, noteAnswered);
    out.transfer = Timings(entries);
    out.turnaround = ParseTurnaround(err);
    out.phases.whole = endedMs - startedMs;
    const bool timed = FillPhases(out.transfer, startedMs - offset, endedMs - offset, out.phases);
    if (!out.process.ok)
        std::fprintf(stderr, "%s", err.c_str());
    return out.process.ok && timed && out.turnaround.size() == 2;
}

// The process's threads, descriptors and resident memory.
void ProcessFigures(pid_t pid, long &threads, long &fds, long &rssKiB)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0)
            rssKiB = std::atol(line.c_str() + 6);
    }
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        fds = 0;
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                ++fds;
        closedir(d);
    }
}

// CPU time the thread has run, ns (the scheduler's own count, finer than utime's ticks).
double ThreadCpuNs(pid_t pid, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    double ns = -1;
    in >> ns;
    return ns;
}

// Clicks "Dalej >" from a process of its own, so that the steps' trace goes on being read
// (and timed) while xdotool works; Clicked reaps it.
pid_t ClickNext()
{
    // Once the window is mapped.
    usleep(500 * 1000);
    return Spawn({"/bin/sh", "-c",
                  "xdotool search --sync --name 'Tolvane Aktualizator' | head -n 1 | "
                  "xargs -I{} xdotool mousemove --window {} 569 416 click 1"},
                 {}, nullptr);
}

bool Clicked(pid_t clicker)
{
    int status = 0;
    return clicker > 0 && waitpid(clicker, &status, 0) == clicker && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t StartUpdater(const std::string &updater, const std::string &appData, int *errFd)
{
    platform::CreateDirectory(appData);
    return Spawn({updater},
                 {{"APPDATA", appData}, {"QT_QPA_PLATFORM", "xcb"}, {"TOLVANE_TRACE", "steps,blocks"}},
                 errFd);
}

// The updater started, shown, "Dalej >" clicked, and followed until step `step`.
struct UpdaterRun {
    pid_t pid = -1;
    int errFd = -1;
    SteadyClock::time_point started;
    StepTrace trace;

    bool StartAndGoTo(const std::string &updater, const std::string &appData, int step, int timeoutS)
    {
        started = SteadyClock::now();
        pid = StartUpdater(updater, appData, &errFd);
        bool done = WaitForStep(errFd, 0, 20, trace);
        const pid_t clicker = done ? ClickNext() : -1;
        done = done && WaitForStep(errFd, step, timeoutS, trace);
        return Clicked(clicker) && done;
    }

    // Ends the program, as its window's close would.
    Run End()
    {
        kill(pid, SIGTERM);
        Run ended = Reap(pid, started, true);
        close(errFd);
        return ended;
    }
};

// The updater's plain route: step 0, "Dalej >", step 16 with the device attached, the
// programming at step 80, step 224; then it is ended.
bool RunUpdater(sim::SimClient &world, const std::string &updater, const std::string &appData, HostRun &out)
{
    const auto [noteSent, noteAnswered] = MarkWithClock(world);
    UpdaterRun run;
    bool done = run.StartAndGoTo(updater, appData, 224, 300);
    StepTrace &trace = run.trace;
    if (done)
        ProcessFigures(run.pid, out.threads, out.fds, out.rssKiB);
    out.process = run.End();
    const auto entries = world.TranscriptSinceMark();
    const double offset = ClockOffset(entries, noteSent, noteAnswered);
    out.transfer = Timings(entries);
    out.turnaround = bench::BlockTimesFromTrace(trace.text);
    if (done) {
        const double at16 = trace.enteredAt[16], at80 = trace.enteredAt[80], at224 = trace.enteredAt[224];
        Phases &p = out.phases;
        p.whole = at224 - at16;
        p.tickTo80 = at80 - at16;
        p.pause = ConnectPauseMs;
        // A program without the success line: its report taken as the acknowledgement
        // of the second completion (so its end counts as 0 and its tick wait as longer).
        if (trace.succeededAt < 0 && out.transfer.images.size() == 2)
            trace.succeededAt = out.transfer.images[1].completed + offset;
        p.tickTo224 = at224 - trace.succeededAt;
        done = FillPhases(out.transfer, at80 + ConnectPauseMs - offset, trace.succeededAt - offset, p);
    }
    if (!done)
        std::fprintf(stderr, "%s", trace.text.c_str());
    return done && out.turnaround.size() == 2;
}

// The updater waiting at step 16 with no device: its main thread's CPU over `seconds`,
// in ms per 100 ms.
bool MeasureWaitingAt16(sim::SimClient &world, const std::string &updater, const std::string &appData,
                        double seconds, double &msPer100)
{
    world.Command("unplug hid");
    UpdaterRun run;
    bool done = run.StartAndGoTo(updater, appData, 16, 20);
    if (done) {
        usleep(1000 * 1000);   // the first ticks load libusb's probe
        const double before = ThreadCpuNs(run.pid, run.pid), from = NowMs();
        usleep(static_cast<useconds_t>(seconds * 1e6));
        const double after = ThreadCpuNs(run.pid, run.pid), to = NowMs();
        done = before >= 0 && after >= 0 && run.trace.enteredAt.size() == 2;
        msPer100 = (after - before) / 1e6 / ((to - from) / 100.0);
    }
    run.End();
    world.Command("plug hid");
    if (!done)
        std::fprintf(stderr, "%s", run.trace.text.c_str());
    return done;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Max(const std::vector<double> &v)
{
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// The bare Qt window of the start-up benchmark, on the same display: its peak RSS is
// the yardstick of the updater's over a whole route.
bool RunBareWindow(const std::string &bare, Run &out)
{
    int errFd = -1;
    auto started = SteadyClock::now();
    pid_t pid = Spawn({bare}, {{"QT_QPA_PLATFORM", "xcb"}, {"TOLVANE_TRACE", "exit-after-first-step"}}, &errFd);
    const std::string err = ReadAll(errFd);
    close(errFd);
    out = Reap(pid, started, false);
    if (!out.ok)
        std::fprintf(stderr, "%s", err.c_str());
    return out.ok;
}

struct WorldFigures {
    long threads = -1, fds = -1, rssKiB = -1;
    double imagesMiB = 0;   // the received images the world keeps for `hid-images`
};

WorldFigures World(sim::SimClient &world, pid_t pid)
{
    WorldFigures f;
    ProcessFigures(pid, f.threads, f.fds, f.rssKiB);
    long count = 0, size = 0, total = 0;
    std::istringstream answer(world.Command("hid-images"));
    answer >> count;
    while (answer >> size)
        total += size;
    f.imagesMiB = total / (1024.0 * 1024.0);
    return f;
}

// N whole routes of the updater in one world.
int Soak(sim::SimClient &world, const std::string &updater, const std::string &dir, int routes)
{
    const char *pidText = std::getenv("TOLVANE_SIM_PID");
    if (!pidText) {
        std::fprintf(stderr, "hid_route_bench: --soak needs TOLVANE_SIM_PID (run it inside tolvane-sim)\n");
        return 2;
    }
    const pid_t worldPid = static_cast<pid_t>(std::atol(pidText));
    std::printf("Soak: %d whole routes of the updater (step 0 to 224) in one world\n", routes);
    std::printf("%5s | %-33s | %-44s\n", "", "updater at step 224", "world after the route");
    std::printf("%5s | %7s %4s %9s %9s | %7s %4s %9s %12s %8s\n", "route", "threads", "fds", "RSS MiB", "peak MiB",
                "threads", "fds", "RSS MiB", "images MiB", "route s");
    WorldFigures start = World(world, worldPid), firstRoute, last;
    std::printf("%5s | %7s %4s %9s %9s | %7ld %4ld %9.1f %12.1f\n", "start", "", "", "", "", start.threads, start.fds,
                start.rssKiB / 1024.0, start.imagesMiB);
    std::vector<long> threads, fds;
    std::vector<double> rss, peak;
    for (int r = 1; r <= routes; ++r) {
        HostRun run;
        const double from = NowMs();
        if (!RunUpdater(world, updater, dir + "/soak" + std::to_string(r), run)) {
            std::fprintf(stderr, "hid_route_bench: soak route %d failed\n", r);
            return 1;
        }
        last = World(world, worldPid);
        if (r == 1)
            firstRoute = last;
        threads.push_back(run.threads);
        fds.push_back(run.fds);
        rss.push_back(run.rssKiB / 1024.0);
        peak.push_back(run.process.maxRssKiB / 1024.0);
        std::printf("%5d | %7ld %4ld %9.1f %9.1f | %7ld %4ld %9.1f %12.1f %8.1f\n", r, run.threads, run.fds,
                    rss.back(), peak.back(), last.threads, last.fds, last.rssKiB / 1024.0, last.imagesMiB,
                    (NowMs() - from) / 1000.0);
        std::fflush(stdout);
    }
    const auto [tMin, tMax] = std::minmax_element(threads.begin(), threads.end());
    const auto [fMin, fMax] = std::minmax_element(fds.begin(), fds.end());
    std::printf("updater at step 224 over %d routes: threads %ld-%ld, fds %ld-%ld, RSS %.1f-%.1f MiB, peak RSS "
                "%.1f-%.1f MiB (goal: the same each route, each a fresh process: %s)\n",
                routes, *tMin, *tMax, *fMin, *fMax, *std::min_element(rss.begin(), rss.end()), Max(rss),
                *std::min_element(peak.begin(), peak.end()), Max(peak),
                Verdict(*tMin == *tMax && *fMin == *fMax && Max(peak) - *std::min_element(peak.begin(), peak.end()) < 2.0));
    if (routes > 1) {
        const double grown = (last.rssKiB - firstRoute.rssKiB) / 1024.0, images = last.imagesMiB - firstRoute.imagesMiB;
        const int later = routes - 1;
        std::printf("world after the first route, over %d more: threads %+ld, fds %+ld, RSS %+.2f MiB (%+.3f MiB a "
                    "route), of which received images it keeps %+.2f MiB (%+.3f a route); beside them %+.3f MiB a "
                    "route (goal: threads and fds %+d: %s)\n",
                    later, last.threads - firstRoute.threads, last.fds - firstRoute.fds, grown, grown / later, images,
                    images / later, (grown - images) / later, 0,
                    Verdict(last.threads == firstRoute.threads && last.fds == firstRoute.fds));
    }
    return 0;
}

void PrintPhases(int round, const char *first, const char *host, const Phases &p)
{
    std::printf("%5d %-6s %-8s %8.1f %6.1f %6.1f %6.1f %7.1f %7.1f %8.1f %7.1f %6.1f %8.1f %7.1f %6.1f %6.1f %8.1f\n",
                round, first, host, p.whole, p.tickTo80, p.pause, p.connect, p.setup[0], p.blocks[0], p.finish[0],
                p.setup[1], p.blocks[1], p.finish[1], p.end, p.tickTo224, p.Fixed(), p.Own());
}

}  // namespace

int main(int argc, char **argv)
{
    std::string updater, minimalHost, bare;
    int rounds = 2, soak = 0;
    double blockDeviceMs = 2.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--updater"))
            updater = argv[i + 1];
        else if (!std::strcmp(argv[i], "--minimal-host"))
            minimalHost = argv[i + 1];
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--block-device-ms"))
            blockDeviceMs = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--bare"))
            bare = argv[i + 1];
        else if (!std::strcmp(argv[i], "--soak"))
            soak = std::max(1, std::atoi(argv[i + 1]));
    }
    if (updater.empty() || (minimalHost.empty() && !soak) || !sim::SimClient::Available() || !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "usage: xvfb-run tolvane-sim --hid --profile full-speed -- hid_route_bench "
                             "--updater PATH --minimal-host PATH [--rounds N] [--block-device-ms MS] [--bare PATH] "
                             "[--soak N]\n");
        return 2;
    }
    // Each host goes first equally often: the second host in a round measured slower.
    rounds += rounds % 2;
    sim::SimClient world;
    QTemporaryDir scratch;
    const std::string dir = scratch.path().toStdString();
    if (soak)
        return Soak(world, updater, dir, soak);
    const std::string first = dir + "/FWCLEARED", second = dir + "/FWWF";
    if (!WriteResource("FWCLEARED", first) || !WriteResource("FWWF", second)) {
        std::fprintf(stderr, "hid_route_bench: the images are not embedded\n");
        return 2;
    }

    const char *names[2] = {"FWCLEARED", "FWWF"};
    std::vector<double> routeRatio, ownRatio, fixed, whole[2], own;
    std::vector<double> ratios[2], minimalBound[2], updaterBound[2], cpuShare, rssMiB, bareMiB, waitingCpu;
    // Turnaround per host (0 minimal, 1 updater): the per-image figures of every round.
    std::vector<double> median[2], p99[2], p999[2], worst[2];
    std::vector<std::string> imageRows, turnaroundRows, processRows;
    std::vector<std::pair<Phases, Phases>> phases;   // minimal host, updater
    std::vector<bool> minimalFirstOf;
    for (int r = 1; r <= rounds; ++r) {
        HostRun minimal, program;
        Run window;
        bool ok;
        const std::string appData = dir + "/appdata" + std::to_string(r);
        const bool minimalFirst = r % 2;
        double waiting = 0;
        if (minimalFirst)
            ok = RunMinimalHost(world, minimalHost, first, second, minimal) && RunUpdater(world, updater, appData, program) &&
                 (bare.empty() || RunBareWindow(bare, window)) &&
                 MeasureWaitingAt16(world, updater, appData + "-16", 3.0, waiting);
        else
            ok = MeasureWaitingAt16(world, updater, appData + "-16", 3.0, waiting) &&
                 (bare.empty() || RunBareWindow(bare, window)) && RunUpdater(world, updater, appData, program) &&
                 RunMinimalHost(world, minimalHost, first, second, minimal);
        if (!ok) {
            std::fprintf(stderr, "hid_route_bench: round %d: a route failed\n", r);
            return 1;
        }
        minimalFirstOf.push_back(minimalFirst);
        phases.emplace_back(minimal.phases, program.phases);
        whole[0].push_back(minimal.phases.whole);
        whole[1].push_back(program.phases.whole);
        routeRatio.push_back(program.phases.whole / minimal.phases.whole);
        ownRatio.push_back(program.phases.Own() / minimal.phases.whole);
        fixed.push_back(program.phases.Fixed());
        own.push_back(program.phases.Own());
        waitingCpu.push_back(waiting);
        for (int i = 0; i < 2; ++i) {
            const ImageTiming &u = program.transfer.images[i], &m = minimal.transfer.images[i];
            const double bound = u.blocks * blockDeviceMs;
            ratios[i].push_back(u.Ms() / m.Ms());
            minimalBound[i].push_back(m.Ms() / bound);
            updaterBound[i].push_back(u.Ms() / bound);
            char row[200];
            std::snprintf(row, sizeof row, "%5d %-6s %-10s %7u %10.1f %12.1f %10.1f %8.3f %10.3f %10.3f", r,
                          minimalFirst ? "min" : "upd", names[i], u.blocks, bound, m.Ms(), u.Ms(), ratios[i].back(),
                          minimalBound[i].back(), updaterBound[i].back());
            imageRows.push_back(row);
            const Turnaround *t[2] = {&minimal.turnaround[i], &program.turnaround[i]};
            for (int h = 0; h < 2; ++h) {
                median[h].push_back(t[h]->median);
                p99[h].push_back(t[h]->p99);
                p999[h].push_back(t[h]->p999);
                worst[h].push_back(t[h]->max);
                std::snprintf(row, sizeof row, "%5d %-10s %-13s %7u %9.4f %9.4f %9.4f %9.4f", r, names[i],
                              h ? "updater" : "minimal host", t[h]->blocks, t[h]->median, t[h]->p99, t[h]->p999, t[h]->max);
                turnaroundRows.push_back(row);
            }
        }
        double share = 100.0 * program.process.cpuS / program.process.wallS;
        cpuShare.push_back(share);
        rssMiB.push_back(program.process.maxRssKiB / 1024.0);
        if (!bare.empty())
            bareMiB.push_back(window.maxRssKiB / 1024.0);
        char row[300];
        std::snprintf(row, sizeof row,
                      "%5d updater CPU %.2f s over %.2f s wall = %.1f%%; minimal host %.1f%%; updater peak RSS over the "
                      "route %.1f MiB, bare window %.1f MiB; main thread at step 16: %.3f ms CPU per 100 ms",
                      r, program.process.cpuS, program.process.wallS, share,
                      100.0 * minimal.process.cpuS / minimal.process.wallS, rssMiB.back(),
                      bareMiB.empty() ? 0.0 : bareMiB.back(), waiting);
        processRows.push_back(row);
        std::fprintf(stderr, "hid_route_bench: round %d of %d done\n", r, rounds);
    }

    std::printf("HID route, full-speed profile, %d rounds, first host alternating\n\n", rounds);
    std::printf("What the user waits for, ms: the updater's route from step 16 to step 224 (the minimal host: its "
                "whole run, start to exit), and where it goes\n");
    std::printf("  fixed waits of the route: tick>80 (step 16 to the ThreadTimer tick that shows 80), pause (the "
                "worker's 500 ms), tick>224 (the report of success to the tick that shows 224)\n");
    std::printf("  the host's own: connect (its start, after the pause, to its first report), set-up (to the "
                "image's first block; the second's from the first completion), blocks, completion, end (the second "
                "completion to the report of success or the exit)\n");
    std::printf("%5s %-6s %-8s %8s %6s %6s %6s %7s %7s %8s %7s %6s %8s %7s %6s %6s %8s\n", "round", "first", "host",
                "whole", "tick80", "pause", "conn", "setup1", "blocks1", "complet1", "setup2", "blocks2", "complet2",
                "end", "tick224", "fixed", "own");
    for (std::size_t r = 0; r < phases.size(); ++r) {
        const char *firstHost = minimalFirstOf[r] ? "min" : "upd";
        PrintPhases(int(r + 1), firstHost, "minimal", phases[r].first);
        PrintPhases(int(r + 1), firstHost, "updater", phases[r].second);
    }

    std::printf("\nPer image: first block to last acknowledgement, ms; device-bound time = blocks x %.1f ms\n",
                blockDeviceMs);
    std::printf("%5s %-6s %-10s %7s %10s %12s %10s %8s %10s %10s\n", "round", "first", "image", "blocks", "bound",
                "minimal host", "updater", "ratio", "min/bound", "upd/bound");
    for (const std::string &row : imageRows)
        std::printf("%s\n", row.c_str());
    std::printf("\nHost turnaround per block, measured inside each host (read that brought the acknowledgement "
                "returned -> next write called), ms\n");
    std::printf("%5s %-10s %-13s %7s %9s %9s %9s %9s\n", "round", "image", "host", "blocks", "median", "p99", "p99.9",
                "max");
    for (const std::string &row : turnaroundRows)
        std::printf("%s\n", row.c_str());
    std::printf("\n");
    for (const std::string &row : processRows)
        std::printf("%s\n", row.c_str());

    std::printf("\nMedians over %d rounds, against the goals:\n", rounds);
    const double minimalWhole = Median(whole[0]), fixedMs = Median(fixed);
    std::printf("  whole route, step 16 to 224: updater %.1f ms, minimal host %.1f ms: %.3f x (goal <= %.3f, the "
                "fixed waits' %.1f ms plus %.2f x the minimal host: %s)\n",
                Median(whole[1]), minimalWhole, Median(routeRatio), RouteGoal + fixedMs / minimalWhole, fixedMs,
                RouteGoal, Verdict(Median(routeRatio) <= RouteGoal + fixedMs / minimalWhole));
    std::printf("  the route without its fixed waits (%.1f ms: pause 500, tick waits %.1f): updater %.1f ms = %.3f x "
                "the minimal host (goal <= %.2f: %s)\n",
                fixedMs, fixedMs - ConnectPauseMs, Median(own), Median(ownRatio), RouteGoal,
                Verdict(Median(ownRatio) <= RouteGoal));
    std::printf("  first block to last acknowledgement, updater/minimal: FWCLEARED %.3f, FWWF %.3f (goal <= %.2f: "
                "%s); time/device-bound: minimal host %.3f, %.3f; updater %.3f, %.3f\n",
                Median(ratios[0]), Median(ratios[1]), RouteGoal,
                Verdict(Median(ratios[0]) <= RouteGoal && Median(ratios[1]) <= RouteGoal), Median(minimalBound[0]),
                Median(minimalBound[1]), Median(updaterBound[0]), Median(updaterBound[1]));
    for (int h = 0; h < 2; ++h)
        std::printf("  turnaround per block, %-12s median %.4f ms, p99 %.4f ms, p99.9 %.4f ms (goal <= %.1f ms: "
                    "%s), worst max %.4f ms\n",
                    h ? "updater:" : "minimal host:", Median(median[h]), Median(p99[h]), Median(p999[h]),
                    TurnaroundGoalMs, Verdict(Median(p999[h]) <= TurnaroundGoalMs), Max(worst[h]));
    std::printf("  updater CPU %.1f%% of its wall time (goal <= %.0f%%: %s)\n", Median(cpuShare), CpuShareGoal,
                Verdict(Median(cpuShare) <= CpuShareGoal));
    if (!bare.empty())
        std::printf("  peak RSS over the whole route (step 0 to 224): updater %.1f MiB = %.2f x the bare window's "
                    "%.1f MiB (goal <= %.2f: %s)\n",
                    Median(rssMiB), Median(rssMiB) / Median(bareMiB), Median(bareMiB), MemoryGoal,
                    Verdict(Median(rssMiB) / Median(bareMiB) <= MemoryGoal));
    std::printf("  main thread waiting at step 16 (no device, spinner turning, ThreadTimer's probes): %.3f ms of CPU "
                "per 100 ms, range %.3f-%.3f (goal <= %.1f ms: %s)\n",
                Median(waitingCpu), *std::min_element(waitingCpu.begin(), waitingCpu.end()), Max(waitingCpu),
                WaitingCpuGoalMs, Verdict(Median(waitingCpu) <= WaitingCpuGoalMs));
    return 0;
}
