// Fuzz target of the device's replies over HID: the real TFHid and the worker's protocol
// steps talk to a stand-in HIDAPI library (HidStandIn.cpp, loaded as "./hidapi.dll" from
// the folder the target makes current) that answers from the fuzzer's bytes, on a clock
// the stand-in keeps, so that the poll limits and time limits pass at once. Under the
// sanitizers a bad read or write stops the run; the checks below stop it when a step
// breaks the protocol's limits, counts or order.
//
// Input: byte 0 bit 0 runs the second pass ("BOOTW", D0), bit 1 runs every step even
// after a failure; bytes 1-2 give the image length (1-360 bytes), byte 3 its contents;
// the rest is the stand-in's script (HidStandIn.h).
#include "HidStandIn.h"
#include "Platform.h"
#include "ThreadHIDProgrammer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Broken(const char *what, long value)
{
    std::fprintf(stderr, "HID protocol contract broken: %s (%ld)\n", what, value);
    std::abort();
}

struct StandIn {
    HidStandInBeginFunction begin;
    HidStandInNowFunction now;
    HidStandInAdvanceFunction advance;
    HidStandInCountsFunction counts;
    HidStandInHooksFunction hooks;
};
StandIn standIn;
// The stand-in's folder, current while an input runs, and the folder the run started in,
// current between inputs (libFuzzer writes its corpus and findings there).
int standInFolder = -1, startFolder = -1;

struct Written {
    std::vector<std::uint8_t> bytes;
    std::uint64_t at;          // the stand-in's clock at the write
    int shortBefore;           // short replies since the write before
};
std::vector<Written> writes;
bool matchingRemovalSent = false;

void OnWrite(const std::uint8_t *data, std::size_t size)
{
    if (size != hidprog::kReportSize)
        Broken("a report that is not 65 bytes", long(size));
    if (data[0] != 0)
        Broken("a report ID other than 0", data[0]);
    const HidStandInCounts c = standIn.counts();
    writes.push_back({std::vector<std::uint8_t>(data, data + size), c.lastWriteAt, c.shortBeforeWrite});
}

void OnRemoval(const char *name)
{
    // The removal notice as the component delivers it, on the thread that runs the
    // steps here (the GUI thread's stand-in).
    if (hidprog::IsTolvaneDeviceName(name))
        matchingRemovalSent = true;
    ThreadHIDProgrammer::HidDeviceRemoved(nullptr, name);
}

void Load()
{
    // The stand-in sits in "hid-standin" beside this program, named as the component
    // loads HIDAPI: "./hidapi.dll" in the current directory.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    const auto folder = self.parent_path() / "hid-standin";
    standInFolder = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    startFolder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (error || standInFolder < 0 || startFolder < 0 || fchdir(standInFolder) != 0)
        Broken("cannot enter the stand-in's folder", errno);
    void *module = dlopen("./hidapi.dll", RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "%s\n", dlerror());
        Broken("cannot load the stand-in", 0);
    }
    standIn.begin = reinterpret_cast<HidStandInBeginFunction>(dlsym(module, "standin_begin"));
    standIn.now = reinterpret_cast<HidStandInNowFunction>(dlsym(module, "standin_now"));
    standIn.advance = reinterpret_cast<HidStandInAdvanceFunction>(dlsym(module, "standin_advance"));
    standIn.counts = reinterpret_cast<HidStandInCountsFunction>(dlsym(module, "standin_counts"));
    standIn.hooks = reinterpret_cast<HidStandInHooksFunction>(dlsym(module, "standin_hooks"));
    if (!standIn.begin || !standIn.now || !standIn.advance || !standIn.counts || !standIn.hooks)
        Broken("the stand-in lacks its control calls", 0);
    standIn.hooks(&OnWrite, &OnRemoval);
    platform::SetClock(platform::ClockOf::Hid, {[] { return standIn.now(); }, [](unsigned ms) { standIn.advance(ms); }});
    if (fchdir(startFolder) != 0)
        Broken("cannot go back to the first folder", errno);
}

// The stand-in's folder is current for the life of one of these.
struct InStandInFolder {
    InStandInFolder()
    {
        if (fchdir(standInFolder) != 0)
            Broken("cannot enter the stand-in's folder", errno);
    }
    ~InStandInFolder()
    {
        if (fchdir(startFolder) != 0)
            Broken("cannot go back to the first folder", errno);
    }
};

class Host : public THidProgrammerHost {
public:
    int lowest = INT_MAX, highest = INT_MIN;
    void SetProgressValue(int value) override
    {
        lowest = std::min(lowest, value);
        highest = std::max(highest, value);
    }
    void SetWorkerBusy(int) override {}
    void ShowErrorCode(int) override {}
    void EnterReconnectStep() override {}
    void HidProgrammingSucceeded() override {}
};

void CheckIn(const char *step, int result, std::initializer_list<int> allowed)
{
    // TOLVANE_FUZZ_TRACE=1 prints every result, to see how far a replayed input gets.
    static const bool trace = std::getenv("TOLVANE_FUZZ_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr, "%s -> %d\n", step, result);
    for (int a : allowed)
        if (result == a)
            return;
    std::fprintf(stderr, "%s: ", step);
    Broken("a result outside the step's set", result);
}

// One report with the message's payload; a command exchange then reads at most 502 times.
void CheckCommand(const char *step, std::size_t writesBefore, const std::vector<std::uint8_t> &payload,
                  bool pollLimit = true)
{
    if (writes.size() != writesBefore + 1) {
        std::fprintf(stderr, "%s: ", step);
        Broken("not exactly one report sent", long(writes.size() - writesBefore));
    }
    const auto &w = writes.back().bytes;
    for (std::size_t i = 0; i < 64; ++i)
        if (w[1 + i] != (i < payload.size() ? payload[i] : 0)) {
            std::fprintf(stderr, "%s: ", step);
            Broken("payload byte differs", long(i));
        }
    if (pollLimit && standIn.counts().reads > 502) {
        std::fprintf(stderr, "%s: ", step);
        Broken("more reads than the poll limit", standIn.counts().reads);
    }
}

// The reply the step's result stands on: the last one read since the step's report.
void CheckReply(const char *step, int result, const std::vector<std::uint8_t> &expected)
{
    const HidStandInCounts c = standIn.counts();
    const bool equal = c.replyLength >= 8 && std::equal(expected.begin(), expected.end(), c.reply);
    bool right = true;
    if (result == 0)
        right = equal;
    else if (result == hidprog::kWrongReply)
        right = c.replyLength >= 8 && !equal;
    else if (result == hidprog::kShortReply)
        right = c.replyLength >= 1 && c.replyLength <= 7;
    else if (result == hidprog::kNoReply)
        right = c.replyLength == 0;
    if (!right) {
        std::fprintf(stderr, "%s: ", step);
        Broken("a result the last reply does not bear out", result);
    }
}

// CRC-32/MPEG-2 over the bytes with every group of four reversed: the header's checksum,
// computed here byte by byte rather than word by word.
std::uint32_t Mpeg2OfReversedWords(const std::vector<std::uint8_t> &image)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t w = 0; w + 4 <= image.size(); w += 4)
        for (int k = 3; k >= 0; --k) {
            crc ^= std::uint32_t(image[w + k]) << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    return crc;
}

// The block transfer's order and counts: indices start at 0 and never skip, each report
// carries its block's bytes, no block goes out more than five times, and success means
// every block went out.
void CheckBlocks(std::size_t writesBefore, int result, const std::vector<std::uint8_t> &image, std::uint32_t blocks)
{
    long expected = 0;
    int sends = 0;
    for (std::size_t k = writesBefore; k < writes.size(); ++k) {
        const auto &w = writes[k].bytes;
        if (w[1] != 0xDA)
            Broken("a block report without DA", long(k));
        const long index = w[2] | w[3] << 8 | long(w[4]) << 16;
        if (index == expected + 1 && sends > 0) {
            expected = index;
            sends = 0;
        }
        if (index != expected)
            Broken("a block out of order", index);
        // A block goes out again at once after a short reply, otherwise only once its
        // time limit has passed: 100 ms, 5,000 ms for the last block.
        if (sends > 0 && writes[k].shortBefore == 0) {
            const std::uint64_t limit = index + 1 == long(blocks) ? 5000 : 100;
            if (writes[k].at - writes[k - 1].at <= limit)
                Broken("a block sent again before its time limit", long(writes[k].at - writes[k - 1].at));
        }
        if (++sends > 5)
            Broken("a block sent more than five times", index);
        for (std::size_t i = 0; i < 60; ++i) {
            const std::size_t at = std::size_t(index) * 60 + i;
            if (w[5 + i] != (at < image.size() ? image[at] : 0))
                Broken("a block's byte differs from the image", long(at));
        }
    }
    const std::size_t sent = writes.size() - writesBefore;
    if (result == 0 && (sent == 0 || expected != long(blocks) - 1))
        Broken("success without every block sent", expected);
    const HidStandInCounts c = standIn.counts();
    if (result == 0 && (c.replyLength < 8 || c.reply[0] != 0xAC || c.reply[1] != 0xAC || c.reply[6] != 3 ||
                        (c.reply[2] | c.reply[3] << 8 | long(c.reply[4]) << 16) != long(blocks) - 1))
        Broken("success without the last block's acknowledgement with 3 in byte 6", c.replyLength);
    if (result == hidprog::kLastBlockRejected && (expected != long(blocks) - 1 || c.replyLength < 8 || c.reply[6] == 3))
        Broken("-14 without a reply to the last block lacking 3 in byte 6", c.replyLength);
    // A reply that does not match counts as a failure too, so five failures may come
    // with fewer than five sends.
    if (result == hidprog::kBlockUndeliverable && sent == 0)
        Broken("-13 without a block sent", 0);
    if (result == hidprog::kDeviceRemoved && !matchingRemovalSent)
        Broken("-30 without a removal of this device", 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool loaded = false;
    if (!loaded) {
        Load();
        loaded = true;
    }
    if (size < 4)
        return 0;
    const bool second = data[0] & 1, everyStep = data[0] & 2;
    const std::size_t length = 1 + (data[1] | data[2] << 8) % 360;
    std::vector<std::uint8_t> image(length);
    for (std::size_t i = 0; i < length; ++i)
        image[i] = std::uint8_t(data[3] * 31 + i * 7);

    writes.clear();
    matchingRemovalSent = false;
    standIn.begin(data + 4, size - 4);

    Host host;
    InStandInFolder inFolder;
    {
        ThreadHIDProgrammer worker(host);
        const int connected = worker.ConnectDevice();
        CheckIn("ConnectDevice", connected, {0, hidprog::kNoMatchingDevice, hidprog::kOpenFailed});
        if ((connected == 0) != (worker.Hid != nullptr))
            Broken("connection object does not match the result", connected);
        if (connected == 0) {
            using namespace hidprog;
            auto &run = RunState;
            run.ProgressPhase = second ? 2 : 0;
            worker.Progress = 10;
            bool going = true;
            auto step = [&](const char *name, int result, std::initializer_list<int> allowed) {
                CheckIn(name, result, allowed);
                if (result != 0 && !everyStep)
                    going = false;
            };
            std::size_t before = writes.size();
            const std::vector<std::uint8_t> acknowledged = {0xAC, 0xAC, 0, 0, 0, 0xBC};
            const int status = worker.QueryStatus();
            step("QueryStatus", status, {0, kNoReply, kShortReply, kWrongReply});
            CheckCommand("QueryStatus", before, {0xFA, 0xFE});
            CheckReply("QueryStatus", status, acknowledged);
            if (status == 0 && run.DeviceStatus != standIn.counts().reply[7])
                Broken("a status value other than the reply's byte 7", run.DeviceStatus);
            if (going) {
                before = writes.size();
                const int boot = worker.SendBootCommand(second);
                step("SendBootCommand", boot, {0, kNoReply, kShortReply, kWrongReply});
                CheckCommand("SendBootCommand", before,
                             {0xDA, 0, 0, 0, 'B', 'O', 'O', 'T', std::uint8_t(second ? 'W' : 'M')});
                CheckReply("SendBootCommand", boot, acknowledged);
            }
            run.FirmwareImage = image;
            run.FirmwareSize = std::uint32_t(image.size());
            run.BlockCount = BlockCountFor(run.FirmwareSize);
            if (going) {
                before = writes.size();
                const int header = worker.SendImageHeader();
                step("SendImageHeader", header, {0, kNoReply, kShortReply, kWrongReply});
                CheckReply("SendImageHeader", header, {0xAC, 0xAC});
                const std::uint32_t n = run.FirmwareSize, crc = Mpeg2OfReversedWords(image);
                CheckCommand("SendImageHeader", before,
                             {0xDA, 0, 0, 0, std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(n >> 16),
                              std::uint8_t(n >> 24), std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16),
                              std::uint8_t(crc >> 24)});
            }
            if (going) {
                before = writes.size();
                const int result = worker.SendImageBlocks();
                step("SendImageBlocks", result, {0, kBlockUndeliverable, kLastBlockRejected, kDeviceRemoved});
                CheckBlocks(before, result, image, run.BlockCount);
                if (result == 0 && (run.ProgressValue < 0 || run.ProgressValue > 100))
                    Broken("block progress outside 0-100", run.ProgressValue);
            }
            if (going) {
                run.ProgressPhase = second ? 3 : 1;
                before = writes.size();
                const std::uint64_t started = standIn.now();
                const int result = worker.WaitForCompletion(second);
                step("WaitForCompletion", result, {0, kNoReply, kShortReply, kWrongReply, kDeviceRemoved});
                CheckCommand("WaitForCompletion", before, {0xAF, 0xAF, std::uint8_t(second ? 0xD0 : 0xD1), 0xEA}, false);
                CheckReply("WaitForCompletion", result, acknowledged);
                if (result == kNoReply && standIn.now() - started <= 60000)
                    Broken("no reply before 60,000 ms had passed", long(standIn.now() - started));
                if (result == kDeviceRemoved && !matchingRemovalSent)
                    Broken("-30 without a removal of this device", 0);
            }
        }
        if (host.lowest != INT_MAX && (host.lowest < 10 || host.highest > (second ? 99 : 45)))
            Broken("progress outside its range", host.lowest < 10 ? host.lowest : host.highest);
    }
    // The worker is gone: every list, device and library reference it took is given back.
    const HidStandInCounts c = standIn.counts();
    if (c.enumerations != c.freed)
        Broken("a device list not given back", c.enumerations - c.freed);
    if (c.opened != c.closed)
        Broken("a device left open", c.opened - c.closed);
    const bool initFails = size > 4 && (data[4] & 8);
    if (c.exits != (initFails ? 0 : c.inits))
        Broken("HIDAPI started and ended unevenly", c.inits - c.exits);
    return 0;
}
