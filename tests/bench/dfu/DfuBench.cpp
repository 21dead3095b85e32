// DFU benchmark: `tolvane-dfu pass` (the updater's whole boot-loader pass: the marker,
// the record's save on the first pass, the erase of sectors 0 and 1, programming with
// read-back, the leave) beside Debian's dfu-util downloading the same image to 0x08000000
// and uploading it back for comparison, what the pass does besides the record. Both run
// in the same simulated world (run this as the COMMAND of tolvane-sim, best with
// --profile stm32f4), under each strict behaviour of the boot loader in turn (switched
// through the world's control socket), alternately, in the same run.
//
// Prints, for each behaviour and image size, the pass's time on a boot loader whose
// record is secured already and on one whose record is saved first, dfu-util's, and the
// ratios. Checks after every pass that the flash holds the image, the record is secured
// and nothing from 0x08020000 on changed; fails only when something is wrong, never on
// speed.
#include "SimClient.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char **environ;

namespace {

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kRegion = 0x8000;
constexpr std::uint32_t kMarker = 0x08008000;
constexpr std::uint32_t kRecord = 0x08008004;
constexpr std::uint32_t kSource = 0x08020004;
constexpr std::uint32_t kUntouchedFrom = 0x08020000;
constexpr std::size_t kFlashSize = 0x100000;

struct Options {
    std::string tool;
    std::string dfuUtil = "dfu-util";
    int runs = 1;
    std::vector<std::size_t> sizes{4096, 32768};
    std::vector<std::string> behaviours{"none", "underreport", "busy-silent", "busy-silent,underreport"};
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
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -seconds;
}

std::vector<unsigned char> ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string LastLine(const std::string &log)
{
    const std::vector<unsigned char> text = ReadAll(log);
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty())
            last = line;
    return last;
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
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Runs(const std::vector<double> &v)
{
    std::string out;
    char one[32];
    for (double x : v) {
        std::snprintf(one, sizeof one, "%s%.2f", out.empty() ? "" : " ", x);
        out += one;
    }
    return out;
}

class Bench {
public:
    explicit Bench(Options o) : o_(std::move(o)) {}

    int Main()
    {
        int status = 0;
        for (const std::string &behaviour : o_.behaviours) {
            world_.Command("dfu-strict " + behaviour);
            for (std::size_t size : o_.sizes) {
                if (!Measure(behaviour, size))
                    status = 1;
            }
        }
        world_.Command("dfu-strict none");
        return status;
    }

private:
    // A boot loader present: after a pass it has left the bus (WaitGone saw it go).
    void Plugged()
    {
        if (!Present())
            world_.Command("plug dfu1");
        world_.Command("on-leave none");
    }
    bool Present()
    {
        return world_.Command("devices").find("dfu1 ") != std::string::npos;
    }
    void WaitGone()
    {
        for (int i = 0; i < 300 && Present(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Erased flash but for an old image in the region, a record at its source and
    // whatever lies beyond; the marker as asked.
    void Prepare(bool secured)
    {
        world_.SetFlash(kFlashBase, std::vector<std::uint8_t>(kRegion, 0x00));
        world_.SetFlash(kMarker, std::vector<std::uint8_t>(0x4000, 0xFF));
        if (secured) {
            world_.SetFlash(kMarker, {'M', 'E', 'M', 'S'});
            world_.SetFlash(kRecord, record_);
        }
        world_.SetFlash(kSource, record_);
    }

    // What a pass must leave: the image, the record secured, nothing beyond changed.
    std::string Checked(const std::vector<unsigned char> &image)
    {
        std::vector<unsigned char> expected(image);
        expected.resize(kRegion, 0xFF);
        if (world_.ReadFlash(kFlashBase, kRegion) != std::vector<std::uint8_t>(expected.begin(), expected.end()))
            return "the region differs from the image";
        if (world_.ReadFlash(kMarker, 4) != std::vector<std::uint8_t>{'M', 'E', 'M', 'S'} ||
            world_.ReadFlash(kRecord, record_.size()) != record_)
            return "the record is not secured";
        if (world_.ReadFlash(kUntouchedFrom, kFlashSize - (kUntouchedFrom - kFlashBase)) != beyond_)
            return "flash from 0x08020000 on changed";
        return "";
    }

    bool Measure(const std::string &behaviour, std::size_t size)
    {
        std::vector<unsigned char> image(size);
        std::mt19937 random(20240601 + unsigned(size));
        for (auto &b : image)
            b = static_cast<unsigned char>(random());
        const std::string bin = o_.folder + "/image.bin", hex = o_.folder + "/image.hex", back = o_.folder + "/back.bin",
                          log = o_.folder + "/log.txt";
        std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), std::streamsize(size));
        std::ofstream(hex, std::ios::binary) << HexOf(image);
        Plugged();
        Prepare(false);
        beyond_ = world_.ReadFlash(kUntouchedFrom, kFlashSize - (kUntouchedFrom - kFlashBase));

        std::vector<double> secured, first, theirs;
        bool ok = true;
        auto pass = [&](bool recordSecured, std::vector<double> &into) {
            Plugged();
            Prepare(recordSecured);
            const double t = Run({o_.tool, "--quiet", "pass", hex}, log);
            WaitGone();
            const std::string wrong = t < 0 ? "" : Checked(image);
            if (t < 0 || !wrong.empty()) {
                std::printf("[ figure ] %s %zu bytes: tolvane-dfu pass (%s) failed after %.2f s: %s\n", behaviour.c_str(),
                            size, recordSecured ? "record secured" : "record saved first", t < 0 ? -t : t,
                            (t < 0 ? LastLine(log) : wrong).c_str());
                ok = false;
                return;
            }
            into.push_back(t);
        };
        auto dfuUtil = [&] {
            Plugged();
            Prepare(true);
            std::remove(back.c_str());
            const double down = Run({o_.dfuUtil, "-a", "0", "-s", "0x08000000", "-D", bin}, log);
            const double up =
                down < 0 ? -1 : Run({o_.dfuUtil, "-a", "0", "-s", "0x08000000:" + std::to_string(size), "-U", back}, log);
            if (down < 0 || up < 0 || ReadAll(back) != image) {
                std::printf("[ figure ] %s %zu bytes: dfu-util failed: %s\n", behaviour.c_str(), size, LastLine(log).c_str());
                ok = false;
                return;
            }
            theirs.push_back(down + up);
        };
        // The simulated erase takes 250-500 ms from a fixed sequence: alternating which
        // side goes first spreads that sequence over both sides.
        for (int run = 0; run < o_.runs; ++run) {
            if (run % 2 == 0) {
                pass(true, secured);
                dfuUtil();
                pass(false, first);
            } else {
                dfuUtil();
                pass(false, first);
                pass(true, secured);
            }
        }
        if (!theirs.empty()) {
            const double d = Median(theirs);
            std::printf("[ figure ] %s %zu bytes: dfu-util -D + -U %.2f s (runs %s)", behaviour.c_str(), size, d,
                        Runs(theirs).c_str());
            if (!secured.empty())
                std::printf("; pass, record secured %.2f s (runs %s), ratio %.3f", Median(secured), Runs(secured).c_str(),
                            Median(secured) / d);
            if (!first.empty())
                std::printf("; pass saving the record %.2f s (runs %s), ratio %.3f", Median(first), Runs(first).c_str(),
                            Median(first) / d);
            std::printf("\n");
        }
        std::fflush(stdout);
        return ok;
    }

    Options o_;
    sim::SimClient world_;
    std::vector<std::uint8_t> record_ = std::vector<std::uint8_t>(64, 0x5C);
    std::vector<std::uint8_t> beyond_;
};

std::vector<std::string> Split(const std::string &list)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    while (from <= list.size()) {
        const std::size_t at = std::min(list.find(';', from), list.size());
        if (at > from)
            out.push_back(list.substr(from, at - from));
        from = at + 1;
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
        if (a == "--tool") {
            o.tool = next();
        } else if (a == "--dfu-util") {
            o.dfuUtil = next();
        } else if (a == "--runs") {
            o.runs = std::max(1, std::atoi(next().c_str()));
        } else if (a == "--sizes") {
            o.sizes.clear();
            for (const std::string &s : Split(next()))
                o.sizes.push_back(std::size_t(std::strtoul(s.c_str(), nullptr, 0)));
        } else if (a == "--behaviours") {
            o.behaviours = Split(next());
        } else {
            std::fprintf(stderr,
                         "usage: %s --tool PATH/tolvane-dfu [--dfu-util PATH] [--runs N] [--sizes 4096;32768]\n"
                         "       [--behaviours none;underreport;busy-silent;busy-silent,underreport]\n",
                         argv[0]);
            return 2;
        }
    }
    if (o.tool.empty()) {
        std::fprintf(stderr, "bench_dfu: --tool is required\n");
        return 2;
    }
    if (!sim::SimClient::Available()) {
        std::fprintf(stderr, "bench_dfu: run inside tolvane-sim: the world is steered through its control socket\n");
        return 2;
    }
    char folderTemplate[] = "/tmp/bench-dfu-XXXXXX";
    if (!mkdtemp(folderTemplate)) {
        std::perror("bench_dfu: mkdtemp");
        return 2;
    }
    o.folder = folderTemplate;
    const int status = Bench(o).Main();
    std::error_code error;
    std::filesystem::remove_all(o.folder, error);
    if (error)
        std::fprintf(stderr, "bench_dfu: cannot remove %s: %s\n", o.folder.c_str(), error.message().c_str());
    return status;
}
