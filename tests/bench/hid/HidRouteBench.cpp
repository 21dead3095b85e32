// HID route benchmark. Runs inside tolvane-sim (full-speed profile) on an X display
// (xvfb-run). Each round, a minimal host (MinimalHost.cpp) sends both images, and the
// real updater takes the plain route: "Dalej >" is clicked with xdotool, the device is
// already attached, and the updater programs it on its own. From the simulator's
// transcript it prints, for each image, the time from its first block to the
// acknowledgement of its last block for both hosts and their ratio, and the updater's
// CPU time over its wall time, then the medians. It fails only when a route fails,
// never on speed.
//   hid_route_bench --updater PATH --minimal-host PATH [--rounds N]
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
};

bool RunMinimalHost(sim::SimClient &world, const std::string &host, const std::string &first,
                    const std::string &second, HostRun &out)
{
    world.Mark();
    auto started = SteadyClock::now();
    pid_t pid = Spawn({host, first, second}, {}, nullptr);
    out.process = Reap(pid, started, false);
    out.images = Timings(world.TranscriptSinceMark());
    return out.process.ok && out.images.size() == 2;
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
        Spawn({updater}, {{"APPDATA", appData}, {"QT_QPA_PLATFORM", "xcb"}, {"TOLVANE_TRACE_STEPS", "1"}}, &errFd);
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
    if (!done)
        std::fprintf(stderr, "%s", trace.c_str());
    return done && out.images.size() == 2;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv)
{
    std::string updater, minimalHost;
    int rounds = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--updater"))
            updater = argv[i + 1];
        else if (!std::strcmp(argv[i], "--minimal-host"))
            minimalHost = argv[i + 1];
        else if (!std::strcmp(argv[i], "--rounds"))
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (updater.empty() || minimalHost.empty() || !sim::SimClient::Available() || !std::getenv("DISPLAY")) {
        std::fprintf(stderr, "usage: xvfb-run tolvane-sim --hid --profile full-speed -- hid_route_bench "
                             "--updater PATH --minimal-host PATH [--rounds N]\n");
        return 2;
    }
    sim::SimClient world;
    QTemporaryDir scratch;
    const std::string dir = scratch.path().toStdString();
    const std::string first = dir + "/FWCLEARED", second = dir + "/FWWF";
    if (!WriteResource("FWCLEARED", first) || !WriteResource("FWWF", second)) {
        std::fprintf(stderr, "hid_route_bench: the images are not embedded\n");
        return 2;
    }

    std::printf("HID route, full-speed profile: first block to last acknowledgement, ms\n");
    std::printf("%5s  %-10s %7s %14s %12s %8s\n", "round", "image", "blocks", "minimal host", "updater", "ratio");
    const char *names[2] = {"FWCLEARED", "FWWF"};
    std::vector<double> ratios[2], cpuShare;
    for (int r = 1; r <= rounds; ++r) {
        // The order alternates, so that neither host always runs on a fresher machine.
        HostRun minimal, program;
        bool ok;
        const std::string appData = dir + "/appdata" + std::to_string(r);
        if (r % 2)
            ok = RunMinimalHost(world, minimalHost, first, second, minimal) && RunUpdater(world, updater, appData, program);
        else
            ok = RunUpdater(world, updater, appData, program) && RunMinimalHost(world, minimalHost, first, second, minimal);
        if (!ok) {
            std::fprintf(stderr, "hid_route_bench: round %d: a route failed\n", r);
            return 1;
        }
        for (int i = 0; i < 2; ++i) {
            double ratio = program.images[i].Ms() / minimal.images[i].Ms();
            ratios[i].push_back(ratio);
            std::printf("%5d  %-10s %7u %14.1f %12.1f %8.3f\n", r, names[i], program.images[i].blocks,
                        minimal.images[i].Ms(), program.images[i].Ms(), ratio);
        }
        double share = 100.0 * program.process.cpuS / program.process.wallS;
        cpuShare.push_back(share);
        std::printf("%5d  updater CPU %.2f s over %.2f s wall = %.1f%%; minimal host %.1f%%\n", r,
                    program.process.cpuS, program.process.wallS, share,
                    100.0 * minimal.process.cpuS / minimal.process.wallS);
    }
    std::printf("median over %d round(s): ratio FWCLEARED %.3f, FWWF %.3f (target <= 1.05); "
                "updater CPU %.1f%% of wall time (target <= 10%%)\n",
                rounds, Median(ratios[0]), Median(ratios[1]), Median(cpuShare));
    return 0;
}
