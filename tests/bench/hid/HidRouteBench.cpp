// HID route benchmark. Runs inside tolvane-sim (full-speed profile) on an X display
// (xvfb-run). Each round, a minimal host (MinimalHost.cpp) sends both images, and the
// real updater takes the plain route: "Dalej >" is clicked with xdotool, the device is
// already attached, and the updater programs it on its own. From the simulator's
// transcript it prints, for each image, the time from its first block to the
// acknowledgement of its last block for both hosts, their ratio, and each one's ratio to
// the device-bound time (blocks x the profile's per-block device time, 2 ms at full
// speed: the report reaches the device in the next frame and the reply leaves one frame
// later); then each host's own turnaround per block, measured inside the host (the
// return of the read that brought the acknowledgement to the call of the next write,
// which leaves the emulation's cost out): median, 99th and 99.9th percentile; then the
// updater's CPU time over its wall time, and the medians. The rounds are even in number
// and alternate which host goes first. It fails only when a route fails, never on speed.
// With --bare (the start-up benchmark's bare window) it also prints the updater's peak
// resident memory over the whole route against the bare window's.
//   hid_route_bench --updater PATH --minimal-host PATH [--rounds N] [--block-device-ms MS] [--bare PATH]
#include "BlockTimes.h"
#include "Platform.h"
#include "SimClient.h"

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
#include <map>
#include <string>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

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

// Reads the updater's step trace until step `wanted`; false at an error step, at the
// end of the trace or after `timeoutS`.
bool WaitForStep(int fd, int wanted, int timeoutS, std::string &trace)
{
    auto end = SteadyClock::now() + std::chrono::seconds(timeoutS);
    std::string line;
    while (SteadyClock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                line += buf[i];
                continue;
            }
            trace += line + "\n";
            int step = -1;
            if (std::sscanf(line.c_str(), "step %d entered", &step) == 1) {
                if (step == wanted)
                    return true;
                if (step == 240 || step == 160 || step == 32)
                    return false;
            }
            line.clear();
        }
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

// Per image: first block sent to the acknowledgement of the last block, in ms.
struct ImageTiming {
    uint32_t blocks = 0;
    double firstBlock = -1, lastAck = -1;
    double Ms() const { return lastAck - firstBlock; }
};

std::vector<ImageTiming> Timings(const std::vector<sim::TranscriptEntry> &entries)
{
    std::vector<ImageTiming> out;
    bool awaitingLastAck = false;
    uint32_t lastIndex = 0;
    for (const auto &e : entries) {
        if (e.dev != "hid" || e.data.size() < 8)
            continue;
        if (e.kind == "out" && e.req == "header") {
            ImageTiming t;
            uint32_t size = e.data[5] | e.data[6] << 8 | e.data[7] << 16 | uint32_t(e.data[8]) << 24;
            t.blocks = (size + 59) / 60;
            out.push_back(t);
            awaitingLastAck = false;
            continue;
        }
        if (out.empty())
            continue;
        ImageTiming &t = out.back();
        uint32_t index = e.data.size() >= 5 ? (e.data[2] | e.data[3] << 8 | e.data[4] << 16) : 0;
        if (e.kind == "out" && (e.req == "block" || e.req == "last-block")) {
            if (t.firstBlock < 0)
                t.firstBlock = e.tMs;
            if (index + 1 == t.blocks) {
                awaitingLastAck = true;
                lastIndex = index;
            }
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

bool WriteResource(const char *name, const std::string &path)
{
    auto bytes = platform::FindEmbeddedResource(name);
    return bytes && platform::WriteFileAtomically(path, *bytes, false);
}

// One host's pass over both images: its process figures and the transcript's times.
struct HostRun {
    Run process;
    std::vector<ImageTiming> images;
    std::vector<Turnaround> turnaround;   // one per image
};

bool RunMinimalHost(sim::SimClient &world, const std::string &host, const std::string &first,
                    const std::string &second, HostRun &out)
{
    world.Mark();
    int errFd = -1;
    auto started = SteadyClock::now();
    pid_t pid = Spawn({host, first, second}, {}, &errFd);
    // It prints two lines: the pipe never fills before it ends.
    const std::string err = ReadAll(errFd);
    close(errFd);
    out.process = Reap(pid, started, false);
    out.images = Timings(world.TranscriptSinceMark());
    out.turnaround = ParseTurnaround(err);
    if (!out.process.ok)
        std::fprintf(stderr, "%s", err.c_str());
    return out.process.ok && out.images.size() == 2 && out.turnaround.size() == 2;
}

// The updater's plain route: step 0, "Dalej >", step 16 with the device attached, the
// programming at step 80, step 224; then it is ended.
bool RunUpdater(sim::SimClient &world, const std::string &updater, const std::string &appData, HostRun &out)
{
    world.Mark();
    platform::CreateDirectory(appData);
    int errFd = -1;
    auto started = SteadyClock::now();
    pid_t pid =
        Spawn({updater},
              {{"APPDATA", appData}, {"QT_QPA_PLATFORM", "xcb"}, {"TOLVANE_TRACE", "steps,blocks"}},
              &errFd);
    std::string trace;
    bool done = WaitForStep(errFd, 0, 20, trace);
    if (done) {
        // Once the window is mapped.
        usleep(500 * 1000);
        done = std::system("xdotool search --sync --name 'Tolvane Aktualizator' | head -n 1 | "
                           "xargs -I{} xdotool mousemove --window {} 569 416 click 1") == 0;
    }
    done = done && WaitForStep(errFd, 224, 300, trace);
    kill(pid, SIGTERM);
    out.process = Reap(pid, started, true);
    close(errFd);
    out.images = Timings(world.TranscriptSinceMark());
    out.turnaround = bench::BlockTimesFromTrace(trace);
    if (!done)
        std::fprintf(stderr, "%s", trace.c_str());
    return done && out.images.size() == 2 && out.turnaround.size() == 2;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

}  // namespace

int main(int argc, char **argv)
{
    std::string updater, minimalHost, bare;
    int rounds = 2;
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
    }
    if (updater.empty() || minimalHost.empty() || !sim::SimClient::Available() || !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "usage: xvfb-run tolvane-sim --hid --profile full-speed -- hid_route_bench "
                             "--updater PATH --minimal-host PATH [--rounds N] [--block-device-ms MS] [--bare PATH]\n");
        return 2;
    }
    // Each host goes first equally often: the second host in a round measured slower.
    rounds += rounds % 2;
    sim::SimClient world;
    QTemporaryDir scratch;
    const std::string dir = scratch.path().toStdString();
    const std::string first = dir + "/FWCLEARED", second = dir + "/FWWF";
    if (!WriteResource("FWCLEARED", first) || !WriteResource("FWWF", second)) {
        std::fprintf(stderr, "hid_route_bench: the images are not embedded\n");
        return 2;
    }

    std::printf("HID route, full-speed profile: first block to last acknowledgement, ms; device-bound time = blocks x "
                "%.1f ms; %d rounds, first host alternating\n", blockDeviceMs, rounds);
    std::printf("%5s %-6s %-10s %7s %10s %12s %10s %8s %10s %10s\n", "round", "first", "image", "blocks", "bound",
                "minimal host", "updater", "ratio", "min/bound", "upd/bound");
    const char *names[2] = {"FWCLEARED", "FWWF"};
    std::vector<double> ratios[2], minimalBound[2], updaterBound[2], cpuShare, rssMiB;
    // Turnaround per host (0 minimal, 1 updater): the per-image figures of every round.
    std::vector<double> median[2], p99[2], p999[2], worst[2];
    std::vector<std::string> turnaroundRows;
    for (int r = 1; r <= rounds; ++r) {
        HostRun minimal, program;
        bool ok;
        const std::string appData = dir + "/appdata" + std::to_string(r);
        const bool minimalFirst = r % 2;
        if (minimalFirst)
            ok = RunMinimalHost(world, minimalHost, first, second, minimal) && RunUpdater(world, updater, appData, program);
        else
            ok = RunUpdater(world, updater, appData, program) && RunMinimalHost(world, minimalHost, first, second, minimal);
        if (!ok) {
            std::fprintf(stderr, "hid_route_bench: round %d: a route failed\n", r);
            return 1;
        }
        for (int i = 0; i < 2; ++i) {
            const double bound = program.images[i].blocks * blockDeviceMs;
            const double ratio = program.images[i].Ms() / minimal.images[i].Ms();
            ratios[i].push_back(ratio);
            minimalBound[i].push_back(minimal.images[i].Ms() / bound);
            updaterBound[i].push_back(program.images[i].Ms() / bound);
            std::printf("%5d %-6s %-10s %7u %10.1f %12.1f %10.1f %8.3f %10.3f %10.3f\n", r,
                        minimalFirst ? "min" : "upd", names[i], program.images[i].blocks, bound, minimal.images[i].Ms(),
                        program.images[i].Ms(), ratio, minimalBound[i].back(), updaterBound[i].back());
            const Turnaround *t[2] = {&minimal.turnaround[i], &program.turnaround[i]};
            for (int h = 0; h < 2; ++h) {
                median[h].push_back(t[h]->median);
                p99[h].push_back(t[h]->p99);
                p999[h].push_back(t[h]->p999);
                worst[h].push_back(t[h]->max);
                char row[200];
                std::snprintf(row, sizeof row, "%5d %-10s %-13s %7u %9.4f %9.4f %9.4f %9.4f", r, names[i],
                              h ? "updater" : "minimal host", t[h]->blocks, t[h]->median, t[h]->p99, t[h]->p999, t[h]->max);
                turnaroundRows.push_back(row);
            }
        }
        double share = 100.0 * program.process.cpuS / program.process.wallS;
        cpuShare.push_back(share);
        rssMiB.push_back(program.process.maxRssKiB / 1024.0);
        std::printf("%5d updater CPU %.2f s over %.2f s wall = %.1f%%; minimal host %.1f%%; updater peak RSS over the "
                    "route %.1f MiB\n", r, program.process.cpuS, program.process.wallS, share,
                    100.0 * minimal.process.cpuS / minimal.process.wallS, rssMiB.back());
    }
    std::printf("\nHost turnaround per block, measured inside each host (read that brought the acknowledgement "
                "returned -> next write called), ms\n");
    std::printf("%5s %-10s %-13s %7s %9s %9s %9s %9s\n", "round", "image", "host", "blocks", "median", "p99", "p99.9",
                "max");
    for (const std::string &row : turnaroundRows)
        std::printf("%s\n", row.c_str());
    std::printf("\nmedian over %d rounds: updater/minimal FWCLEARED %.3f, FWWF %.3f (target <= 1.05); "
                "time/device-bound: minimal host %.3f, %.3f; updater %.3f, %.3f; updater CPU %.1f%% of wall time "
                "(target <= 10%%)\n",
                rounds, Median(ratios[0]), Median(ratios[1]), Median(minimalBound[0]), Median(minimalBound[1]),
                Median(updaterBound[0]), Median(updaterBound[1]), Median(cpuShare));
    if (!bare.empty()) {
        Run window;
        if (!RunBareWindow(bare, window)) {
            std::fprintf(stderr, "hid_route_bench: the bare window did not run\n");
            return 1;
        }
        std::printf("peak RSS over the whole route (step 0 to 224): updater %.1f MiB (median) = %.2f x the bare "
                    "window's %.1f MiB (target <= 1.30)\n",
                    Median(rssMiB), Median(rssMiB) / (window.maxRssKiB / 1024.0), window.maxRssKiB / 1024.0);
    }
    for (int h = 0; h < 2; ++h)
        std::printf("median over images and rounds: %-12s turnaround median %.4f ms, p99 %.4f ms, p99.9 %.4f ms, "
                    "worst max %.4f ms\n",
                    h ? "updater" : "minimal host", Median(median[h]), Median(p99[h]), Median(p999[h]),
                    *std::max_element(worst[h].begin(), worst[h].end()));
    return 0;
}
