// Costs of the simulated world, for orders of magnitude: one GETSTATUS round trip
// through libusb and usbfs, one HID write and its reply through HIDAPI and hidraw, and
// tolvane-sim's start-up to a running command. Prints figures; never fails on speed.
//
//   bench_sim --round-trips N      inside tolvane-sim --dfu --hid
//   bench_sim --startup SIM N      outside: starts "SIM --dfu --hid -- true" N times
#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

void Report(const char *what, std::vector<double> us)
{
    if (us.empty()) {
        std::printf("%-44s no samples\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
    std::printf("%-44s n=%-5zu mean %8.1f us  median %8.1f us  p95 %8.1f us  min %8.1f us\n", what, us.size(),
                sum / static_cast<double>(us.size()), at(0.5), at(0.95), us.front());
}

double Us(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

int RoundTrips(int n)
{
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0) return 2;
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x0483, 0xDF11);
    if (h == nullptr || libusb_claim_interface(h, 0) != 0) {
        std::fprintf(stderr, "bench_sim: no boot loader (run inside tolvane-sim --dfu --hid)\n");
        return 2;
    }
    std::vector<double> getstatus;
    for (int i = 0; i < n + 20; ++i) {
        uint8_t s[6];
        auto t0 = Clock::now();
        int r = libusb_control_transfer(h, 0xA1, 3, 0, 0, s, 6, 1000);
        double us = Us(t0);
        if (r != 6) {
            std::fprintf(stderr, "bench_sim: GETSTATUS gave %d\n", r);
            return 1;
        }
        if (i >= 20) getstatus.push_back(us);   // the first ones warm up
    }
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);

    if (hid_init() != 0) return 2;
    hid_device *d = hid_open(0x7C4E, 0x000A, nullptr);
    if (d == nullptr) {
        std::fprintf(stderr, "bench_sim: no application device\n");
        return 2;
    }
    std::vector<double> hid;
    for (int i = 0; i < n + 20; ++i) {
        unsigned char report[65] = {0x00, 0xFA, 0xFE};
        unsigned char reply[64];
        auto t0 = Clock::now();
        int w = hid_write(d, report, sizeof(report));
        int r = hid_read_timeout(d, reply, sizeof(reply), 1000);
        double us = Us(t0);
        if (w != 65 || r != 64) {
            std::fprintf(stderr, "bench_sim: HID write %d, read %d\n", w, r);
            return 1;
        }
        if (i >= 20) hid.push_back(us);
    }
    hid_close(d);
    hid_exit();

    std::printf("Simulated world, fast profile (through umockdev's socket, for orders of magnitude):\n");
    Report("GETSTATUS round trip (libusb, usbfs)", getstatus);
    Report("HID status query and reply (HIDAPI, hidraw)", hid);
    return 0;
}

int Startup(const char *sim, int n)
{
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        const char *argv[] = {sim, "--dfu", "--hid", "--", "true", nullptr};
        auto t0 = Clock::now();
        pid_t pid;
        if (posix_spawn(&pid, sim, nullptr, nullptr, const_cast<char **>(argv), environ) != 0) return 2;
        int st = 0;
        waitpid(pid, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
            std::fprintf(stderr, "bench_sim: tolvane-sim exited with %d\n", st);
            return 1;
        }
        us.push_back(Us(t0));
    }
    std::printf("tolvane-sim start-up:\n");
    Report("whole run of 'tolvane-sim --dfu --hid -- true'", us);
    std::printf("(the world's own note with --verbose gives the part up to the command's start)\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "--round-trips") return RoundTrips(std::atoi(argv[2]));
    if (argc == 4 && std::string(argv[1]) == "--startup") return Startup(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: bench_sim --round-trips N | --startup TOLVANE-SIM N\n");
    return 2;
}
