// DFU benchmark: erase of sectors 0 and 1 and programming with verification of a 32 KB
// image through tolvane-dfu, beside Debian's dfu-util downloading the same image to
// 0x08000000 and uploading it back for comparison. Both run in the same simulated world
// (run this as the COMMAND of tolvane-sim, best with --profile stm32f4), alternately, in
// the same run. Prints both times and their ratio; fails only when a transfer is wrong.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Options {
    std::string tool;
    std::string dfuUtil = "dfu-util";
    int runs = 3;
    std::size_t size = 32768;
    std::string folder;
};

// Runs argv, output to `log`; the wall time in seconds, or a negative value on failure.
double Run(const std::vector<std::string> &argv, const std::string &log)
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

std::vector<unsigned char> ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ShowLog(const std::string &log)
{
    const auto text = ReadAll(log);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Intel HEX of `bytes` at 0x08000000.
std::string HexOf(const std::vector<unsigned char> &bytes)
{
    std::string text;
    char line[64];
    auto record = [&](unsigned count, unsigned offset, unsigned type, const unsigned char *data) {
        unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
        std::snprintf(line, sizeof line, ":%02X%04X%02X", count, offset, type);
        text += line;
        for (unsigned i = 0; i < count; ++i) {
            std::snprintf(line, sizeof line, "%02X", data[i]);
            text += line;
            sum += data[i];
        }
        std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    };
    const unsigned char base[2] = {0x08, 0x00};
    record(2, 0, 4, base);
    for (std::size_t i = 0; i < bytes.size(); i += 16)
        record(unsigned(std::min<std::size_t>(16, bytes.size() - i)), unsigned(i & 0xFFFF), 0, bytes.data() + i);
    record(0, 0, 1, nullptr);
    return text;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Runs(const std::vector<double> &v)
{
    std::string out;
    char one[32];
    for (double x : v) {
        std::snprintf(one, sizeof one, "%s%.3f", out.empty() ? "" : " ", x);
        out += one;
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--tool")
            o.tool = next();
        else if (a == "--dfu-util")
            o.dfuUtil = next();
        else if (a == "--runs")
            o.runs = std::max(1, std::atoi(next().c_str()));
        else {
            std::fprintf(stderr, "usage: %s --tool PATH/tolvane-dfu [--dfu-util PATH] [--runs N]\n", argv[0]);
            return 2;
        }
    }
    if (o.tool.empty()) {
        std::fprintf(stderr, "bench_dfu: --tool is required\n");
        return 2;
    }
    if (!std::getenv("TOLVANE_SIM_CONTROL"))
        std::fprintf(stderr, "bench_dfu: not inside tolvane-sim; the figures are of whatever is attached\n");

    char folderTemplate[] = "/tmp/bench-dfu-XXXXXX";
    if (!mkdtemp(folderTemplate)) {
        std::perror("bench_dfu: mkdtemp");
        return 2;
    }
    o.folder = folderTemplate;
    const std::string bin = o.folder + "/image.bin", hex = o.folder + "/image.hex", back = o.folder + "/back.bin",
                      log = o.folder + "/log.txt";

    std::vector<unsigned char> image(o.size);
    std::mt19937 random(20240601);
    for (auto &b : image)
        b = static_cast<unsigned char>(random());
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
    std::ofstream(hex, std::ios::binary) << HexOf(image);

    const std::string size = std::to_string(o.size);
    std::vector<double> ours, theirs;
    int status = 0;
    auto runOurs = [&]() -> bool {
        const double t = Run({o.tool, "--quiet", "erase", "0", "1", "program", hex}, log);
        if (t < 0) {
            std::fprintf(stderr, "bench_dfu: tolvane-dfu failed:\n");
            ShowLog(log);
            return false;
        }
        ours.push_back(t);
        return true;
    };
    auto runTheirs = [&]() -> bool {
        std::remove(back.c_str());
        const double down = Run({o.dfuUtil, "-a", "0", "-s", "0x08000000", "-D", bin}, log);
        const double up = down < 0 ? -1 : Run({o.dfuUtil, "-a", "0", "-s", "0x08000000:" + size, "-U", back}, log);
        if (down < 0 || up < 0) {
            std::fprintf(stderr, "bench_dfu: dfu-util failed:\n");
            ShowLog(log);
            return false;
        }
        if (ReadAll(back) != image) {
            std::fprintf(stderr, "bench_dfu: dfu-util read back something else than it wrote\n");
            return false;
        }
        theirs.push_back(down + up);
        return true;
    };
    // The simulated erase takes 250-500 ms from a fixed sequence: alternating which
    // side goes first spreads that sequence over both sides.
    for (int run = 0; run < o.runs && status == 0; ++run) {
        const bool ok = run % 2 == 0 ? runOurs() && runTheirs() : runTheirs() && runOurs();
        if (!ok)
            status = 1;
    }
    if (!ours.empty() && !theirs.empty()) {
        const double a = Median(ours), b = Median(theirs);
        std::printf("[ figure ] tolvane-dfu erase 0 1 + program and verify %s bytes: %.3f s (median; runs %s)\n",
                    size.c_str(), a, Runs(ours).c_str());
        std::printf("[ figure ] dfu-util -D to 0x08000000 + -U and compare, %s bytes: %.3f s (median; runs %s)\n",
                    size.c_str(), b, Runs(theirs).c_str());
        std::printf("[ figure ] ratio tolvane-dfu / dfu-util: %.3f (target: at most 1.05)\n", a / b);
    }
    std::system(("rm -rf " + o.folder).c_str());
    return status;
}
