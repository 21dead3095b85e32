// Soak benchmark: many complete updates in one simulated world, to show whether the world
// holds up (threads, descriptors and resident memory of the world's process). Each update
// is the boot loader's service pass through tolvane-dfu (leave included, which plugs the
// application device), then the transfer of both firmware images by the minimal HIDAPI
// host, then the application device's unplug and the boot loader's replug. Every update
// opens a control connection of its own and steers the world through it, as a test does.
// Run it as the COMMAND of tolvane-sim. Prints the world's figures before the first
// update, after it, every --every updates and after the last, with the size of the
// received images the world holds (kept for `hid-images`, so they grow by design);
// fails only when an update fails.
//   soak_bench --tool TOLVANE_DFU --minimal-host HOST [--updates N] [--every N] [--mark 0|1]
// (--mark 0: no transcript mark, so the world keeps the transcript since its start)
#include "Platform.h"
#include "SimClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

struct Options {
    std::string tool, host;
    int updates = 100;
    int every = 10;
    bool mark = true;   // a transcript mark at each update, as a test makes
};

struct Figures {
    long threads = -1, fds = -1, rssKb = -1;
    double imagesMb = 0;   // what the application device holds of the images it received
};

// The images the world keeps for `hid-images`, in MB.
double HeldImagesMb()
{
    try {
        sim::SimClient world;
        std::istringstream answer(world.Command("hid-images"));
        long count = 0, size = 0, total = 0;
        answer >> count;
        while (answer >> size) total += size;
        return total / (1024.0 * 1024.0);
    } catch (const std::exception &) {
        return -1;
    }
}

// The world's process as /proc shows it.
Figures WorldFigures(pid_t pid)
{
    Figures f;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) f.threads = std::atol(line.c_str() + 8);
        if (line.rfind("VmRSS:", 0) == 0) f.rssKb = std::atol(line.c_str() + 6);
    }
    if (DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        f.fds = 0;
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') ++f.fds;
        ::closedir(d);
    }
    f.imagesMb = HeldImagesMb();
    return f;
}

void Print(const char *when, int done, const Figures &f, double seconds)
{
    std::printf("%-6s updates %4d  threads %3ld  fds %4ld  rss %8.1f MB  (received images held %6.1f MB)  "
                "elapsed %7.1f s\n",
                when, done, f.threads, f.fds, f.rssKb / 1024.0, f.imagesMb, seconds);
    std::fflush(stdout);
}

// Runs argv with its output to `log`; true when it exited with 0.
bool Run(const std::vector<std::string> &argv, const std::string &log)
{
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ShowLog(const std::string &log)
{
    std::ifstream in(log);
    std::fputs(std::string(std::istreambuf_iterator<char>(in), {}).c_str(), stderr);
}

// An Intel HEX image of `size` bytes at 0x08000000.
std::string HexImage(std::size_t size)
{
    std::mt19937 random(7);
    std::string text;
    char buf[16];
    auto record = [&](unsigned count, unsigned offset, unsigned type, const std::vector<unsigned> &data) {
        unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
        std::snprintf(buf, sizeof buf, ":%02X%04X%02X", count, offset, type);
        text += buf;
        for (unsigned b : data) {
            std::snprintf(buf, sizeof buf, "%02X", b);
            text += buf;
            sum += b;
        }
        std::snprintf(buf, sizeof buf, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += buf;
    };
    record(2, 0, 4, {0x08, 0x00});
    for (std::size_t at = 0; at < size; at += 16) {
        std::vector<unsigned> data(16);
        for (auto &b : data) b = random() & 0xFF;
        record(16, static_cast<unsigned>(at & 0xFFFF), 0, data);
        if (((at + 16) & 0xFFFF) == 0 && at + 16 < size) record(2, 0, 4, {0x08, static_cast<unsigned>((at + 16) >> 16)});
    }
    record(0, 0, 1, {});
    return text;
}

bool WriteFile(const std::string &path, const void *data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

bool WriteResource(const char *name, const std::string &path)
{
    auto bytes = platform::FindEmbeddedResource(name);
    return bytes && WriteFile(path, bytes->data(), bytes->size());
}

// Waits up to `limit` for `dev` to be present in the world.
bool WaitPresent(sim::SimClient &world, const std::string &dev, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (world.Command("devices").find(dev + " bus") == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool OneUpdate(const Options &o, const std::string &dir, int n)
{
    try {
        sim::SimClient world;
        if (o.mark) world.Mark();
        world.Command("on-leave plug hid");
        const std::string log = dir + "/update.log";
        if (!Run({o.tool, "--quiet", "pass", dir + "/image.hex"}, log)) {
            std::fprintf(stderr, "soak: update %d: the boot loader's pass failed:\n", n);
            ShowLog(log);
            return false;
        }
        if (!WaitPresent(world, "hid", std::chrono::seconds(10))) {
            std::fprintf(stderr, "soak: update %d: no application device after the leave\n", n);
            return false;
        }
        if (!Run({o.host, dir + "/FWCLEARED", dir + "/FWWF"}, log)) {
            std::fprintf(stderr, "soak: update %d: the image transfer failed:\n", n);
            ShowLog(log);
            return false;
        }
        world.Command("unplug hid");
        world.Command("plug dfu");
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "soak: update %d: the world: %s\n", n, e.what());
        return false;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--tool") o.tool = argv[i + 1];
        else if (a == "--minimal-host") o.host = argv[i + 1];
        else if (a == "--updates") o.updates = std::atoi(argv[i + 1]);
        else if (a == "--every") o.every = std::atoi(argv[i + 1]);
        else if (a == "--mark") o.mark = std::atoi(argv[i + 1]) != 0;
    }
    const char *pidText = std::getenv("TOLVANE_SIM_PID");
    if (o.tool.empty() || o.host.empty() || pidText == nullptr || !sim::SimClient::Available()) {
        std::fprintf(stderr, "usage: tolvane-sim --dfu -- soak_bench --tool TOLVANE_DFU --minimal-host HOST "
                             "[--updates N] [--every N]\n");
        return 2;
    }
    const pid_t pid = static_cast<pid_t>(std::atol(pidText));
    char pattern[] = "/tmp/tolvane-soak.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 2;
    const std::string dir = pattern;
    const std::string hex = HexImage(32768);
    if (!WriteFile(dir + "/image.hex", hex.data(), hex.size()) || !WriteResource("FWCLEARED", dir + "/FWCLEARED") ||
        !WriteResource("FWWF", dir + "/FWWF")) {
        std::fprintf(stderr, "soak: cannot write the images to %s\n", dir.c_str());
        return 2;
    }

    std::printf("soak: %d complete updates in one world (boot loader pass, leave, both images over HID)\n",
                o.updates);
    const auto start = std::chrono::steady_clock::now();
    auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    const Figures first = WorldFigures(pid);
    Print("start", 0, first, 0);
    int failed = 0;
    Figures last = first, warm = first;
    for (int n = 1; n <= o.updates; ++n) {
        if (!OneUpdate(o, dir, n)) {
            failed = n;
            break;
        }
        last = WorldFigures(pid);
        if (n == 1) warm = last;
        if (n == o.updates) Print("end", n, last, seconds());
        else if (n == 1 || (o.every > 0 && n % o.every == 0)) Print("", n, last, seconds());
    }
    if (failed == 0 && o.updates > 1) {
        // The first update makes what every later one reuses (heap arenas, the nodes'
        // first threads); growth after it is what a long world accumulates.
        const double rss = (last.rssKb - warm.rssKb) / 1024.0, images = last.imagesMb - warm.imagesMb;
        const int later = o.updates - 1;
        std::printf("soak: change after the first update, over %d more: threads %+ld, fds %+ld, rss %+.1f MB "
                    "(%+.3f MB per update), of which received images %+.1f MB; beside them %+.3f MB per update\n",
                    later, last.threads - warm.threads, last.fds - warm.fds, rss, rss / later, images,
                    (rss - images) / later);
    }
    if (failed == 0) {
        const double rss = (last.rssKb - first.rssKb) / 1024.0, images = last.imagesMb - first.imagesMb;
        std::printf("soak: change over %d updates: threads %+ld, fds %+ld, rss %+.1f MB (%+.3f MB per update), "
                    "of which received images %+.1f MB; rss beside them %+.3f MB per update\n",
                    o.updates, last.threads - first.threads, last.fds - first.fds, rss, rss / o.updates, images,
                    (rss - images) / o.updates);
    }
    for (const char *f : {"/image.hex", "/FWCLEARED", "/FWWF", "/update.log"}) ::unlink((dir + f).c_str());
    ::rmdir(dir.c_str());
    if (failed != 0) {
        std::fprintf(stderr, "soak: update %d failed\n", failed);
        return 1;
    }
    return 0;
}
