// ThreadHIDProgrammer: connection, the two programming passes, the firmware transfer
// protocol and the procedures that report to the window on the GUI thread.
#include "ThreadHIDProgrammer.h"

#include "Platform.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hidprog {

TRunState RunState;

namespace {

// The protocol's time limits and the worker's pauses run on the HID clock, which tests
// may replace.
uint64_t NowMs()
{
    return platform::NowMs(platform::ClockOf::Hid);
}

void PauseMs(unsigned ms)
{
    platform::SleepMs(platform::ClockOf::Hid, ms);
}

}  // namespace

uint32_t FirmwareCrc32(const uint8_t *Data, uint32_t Words)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < Words; ++i) {
        const uint8_t *b = Data + 4 * static_cast<size_t>(i);
        uint32_t w = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        for (int bit = 0; bit < 32; ++bit) {
            if ((crc ^ w) & 0x80000000u)
                crc = (crc << 1) ^ 0x04C11DB7u;
            else
                crc <<= 1;
            w <<= 1;
        }
    }
    return crc;
}

uint32_t BlockCountFor(uint32_t Size)
{
    return Size / kBlockBytes + (Size % kBlockBytes ? 1 : 0);
}

void BuildBlockReport(uint8_t *Report, const uint8_t *Image, uint32_t Size, uint32_t Index, uint32_t Offset)
{
    std::memset(Report, 0, kReportSize);
    Report[1] = 0xDA;
    Report[2] = static_cast<uint8_t>(Index);
    Report[3] = static_cast<uint8_t>(Index >> 8);
    Report[4] = static_cast<uint8_t>(Index >> 16);
    for (uint32_t i = 0; i < kBlockBytes; ++i) {
        uint64_t at = uint64_t(Offset) + i;
        Report[5 + i] = at < Size ? Image[at] : 0;
    }
}

int32_t BlockProgressValue(uint32_t Index, uint32_t BlockCount)
{
    double step = 100.0 / (static_cast<double>(BlockCount) + 1.0);
    float product = static_cast<float>(step * static_cast<double>(Index));
    return static_cast<int32_t>(std::ceil(product));
}

int32_t ProgressFor(int32_t Phase, int32_t Value, int32_t Current)
{
    switch (Phase) {
    case 0:
        return Value / 4 + 10;
    case 1:
        return std::min(Value, 5000) / 500 + 35;
    case 2:
        return Value / 4 + 45;
    case 3:
        return std::min(Value, 8000) / 267 + 70;
    default:
        return Current;
    }
}

bool IsTolvaneDeviceName(const std::string &DeviceName)
{
    std::string upper = DeviceName;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper.find("VID_7C4E") != std::string::npos && upper.find("PID_000A") != std::string::npos;
}

}  // namespace hidprog

using namespace hidprog;

namespace {

// How long one read of the block transfer may wait for the next report. The wait ends
// as soon as a report arrives, so the pace stays the device's; the cap only bounds how
// late the removal flag is looked at.
constexpr int kBlockReadWaitMs = 20;
// The same for the completion wait, which hands its elapsed time to the GUI thread
// after every empty read.
constexpr int kCompletionReadWaitMs = 10;

constexpr int kCommandPolls = 502;
constexpr uint64_t kBlockLimitMs = 100;
constexpr uint64_t kLastBlockLimitMs = 5000;
constexpr int kMaxBlockFailures = 5;
constexpr uint64_t kCompletionLimitMs = 60000;

const uint8_t kAcknowledged[6] = {0xAC, 0xAC, 0x00, 0x00, 0x00, 0xBC};

// TOLVANE_TRACE_BLOCKS: the worker's own turnaround per block, from the return of the
// read that brought a block's acknowledgement to the call of the next block's write,
// printed on standard error at the end of each image (for the HID route benchmark).
const bool TraceBlocks = std::getenv("TOLVANE_TRACE_BLOCKS") != nullptr;

class TurnaroundTrace {
public:
    using Clock = std::chrono::steady_clock;
    explicit TurnaroundTrace(uint32_t blocks)
    {
        if (TraceBlocks)
            samples_.reserve(blocks);
    }
    ~TurnaroundTrace()
    {
        if (samples_.empty())
            return;
        std::sort(samples_.begin(), samples_.end());
        auto at = [this](double q) {
            return samples_[std::min(samples_.size() - 1, std::size_t(q * samples_.size()))] / 1e6;
        };
        std::fprintf(stderr, "block turnaround: %zu blocks, median %.4f ms, p99 %.4f ms, p99.9 %.4f ms, max %.4f ms\n",
                     samples_.size(), at(0.5), at(0.99), at(0.999), samples_.back() / 1e6);
    }
    void ReadReturned()
    {
        if (TraceBlocks)
            read_ = Clock::now();
    }
    void Acknowledged() { acked_ = TraceBlocks; ack_ = read_; }
    void Writing()
    {
        if (!acked_)
            return;
        samples_.push_back(std::chrono::duration<double, std::nano>(Clock::now() - ack_).count());
        acked_ = false;
    }

private:
    std::vector<double> samples_;
    Clock::time_point read_{}, ack_{};
    bool acked_ = false;
};

// The longest wait for a read that keeps it inside `limit` ms from `since`: one more
// millisecond than is left, so that an empty read ends past the limit.
int ReadWait(uint64_t since, uint64_t limit, int cap)
{
    uint64_t elapsed = NowMs() - since;
    if (elapsed > limit)
        return 0;
    return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(cap), limit - elapsed + 1));
}

}  // namespace

ThreadHIDProgrammer::ThreadHIDProgrammer(THidProgrammerHost &host) : Host(host) {}

ThreadHIDProgrammer::~ThreadHIDProgrammer()
{
    FreeConnection();
}

void ThreadHIDProgrammer::FreeConnection()
{
    if (!Hid)
        return;
    Hid->Close();
    delete Hid;
    Hid = nullptr;
}

int32_t ThreadHIDProgrammer::Guarded(const std::function<int32_t()> &step)
{
    try {
        return step();
    } catch (const std::exception &) {
        // The connection failed under the step (a device gone mid-call, a missing
        // connection): the step failed, and the worker reports it like any other.
        return -1;
    }
}

// ---- Execute ----------------------------------------------------------------------------

void ThreadHIDProgrammer::Execute()
{
    FreeOnTerminate = true;
    PauseMs(500);

    bool connected = false;
    for (int attempt = 0; attempt < 100 && !connected; ++attempt) {
        if (ConnectDevice() == 0)
            connected = true;
        else
            PauseMs(100);
    }
    if (!connected) {
        if (IsDevicePresent()) {
            Synchronize([this] { ReportHidUnavailable(); });
        } else {
            ResultCode = kCodeNoDevice;
            Synchronize([this] { ReportFailure(); });
        }
        return;
    }

    // The connection is closed after the report, whatever the outcome.
    struct CloseAtEnd {
        ThreadHIDProgrammer *self;
        ~CloseAtEnd() { self->FreeConnection(); }
    } closeAtEnd{this};

    Progress = 10;
    Synchronize([this] { ShowProgress(); });

    auto failed = [this](int code) {
        ResultCode = code;
        Synchronize([this] { ReportFailure(); });
    };

    // First pass: status, then the image.
    RunState.ProgressPhase = 0;
    if (Guarded([this] { return QueryStatus(); }) != 0)
        return failed(kCodeStatusOrBoot);
    if (Guarded([this] { return LoadFirmware(false); }) <= 0)
        return failed(kCodeFirmware);
    if (Guarded([this] { return SendBootCommand(false); }) != 0)
        return failed(kCodeStatusOrBoot);
    RunState.BlockCount = BlockCountFor(RunState.FirmwareSize);
    if (Guarded([this] { return SendImageHeader(); }) != 0)
        return failed(kCodeHeader);
    if (Guarded([this] { return SendImageBlocks(); }) != 0)
        return failed(kCodeBlocks);
    RunState.ProgressPhase = 1;
    if (Guarded([this] { return WaitForCompletion(false); }) != 0)
        return failed(kCodeCompletion);

    // Second pass on the same connection: the image, then status.
    RunState.ProgressPhase = 2;
    if (Guarded([this] { return LoadFirmware(true); }) <= 0)
        return failed(kCodeFirmware);
    if (Guarded([this] { return QueryStatus(); }) != 0)
        return failed(kCodeStatusOrBoot);
    if (Guarded([this] { return SendBootCommand(true); }) != 0)
        return failed(kCodeStatusOrBoot);
    RunState.BlockCount = BlockCountFor(RunState.FirmwareSize);
    if (Guarded([this] { return SendImageHeader(); }) != 0)
        return failed(kCodeHeader);
    if (Guarded([this] { return SendImageBlocks(); }) != 0)
        return failed(kCodeBlocks);
    RunState.ProgressPhase = 3;
    if (Guarded([this] { return WaitForCompletion(true); }) != 0)
        return failed(kCodeCompletion);

    Synchronize([this] { ReportSuccess(); });
}

// ---- connection -------------------------------------------------------------------------

int32_t ThreadHIDProgrammer::ConnectDevice()
{
    FreeConnection();
    try {
        Hid = new TFHid();
    } catch (const EFHidError &) {
        // Only possible when HIDAPI cannot be loaded at all; it counts as a failed
        // attempt so that the run still ends with a report.
        return kOpenFailed;
    }
    std::vector<TFHidDevice> devices = Hid->Enumerate(0, 0);
    for (const TFHidDevice &d : devices) {
        if (d.Vendor != kVendorId || d.Product != kProductId)
            continue;
        try {
            Hid->Open(d.Vendor, d.Product, d.SerialNumber);
            Hid->SetBlockingMode(false);
            RunState.DeviceRemovedFlag = false;
            Hid->SetOnDeviceRemoved(&ThreadHIDProgrammer::HidDeviceRemoved);
            return 0;
        } catch (const std::exception &) {
            FreeConnection();
            return kOpenFailed;
        }
    }
    FreeConnection();
    return kNoMatchingDevice;
}

bool ThreadHIDProgrammer::IsDevicePresent()
{
    return platform::IsUsbDevicePresent(kVendorId, kProductId);
}

void ThreadHIDProgrammer::HidDeviceRemoved(TFHid *, const std::string &DeviceName)
{
    if (IsTolvaneDeviceName(DeviceName))
        RunState.DeviceRemovedFlag = true;
}

// ---- the protocol -----------------------------------------------------------------------

TFHid &ThreadHIDProgrammer::Connection()
{
    if (!Hid)
        throw EFHidError("no HID connection");
    return *Hid;
}

int32_t ThreadHIDProgrammer::CommandExchange(const uint8_t *payload, int payloadSize, const uint8_t *expected,
                                             int checked, uint8_t *accepted)
{
    TFHid &hid = Connection();
    uint8_t report[kReportSize] = {};
    std::memcpy(report + 1, payload, static_cast<size_t>(payloadSize));
    hid.SetBlockingMode(false);
    hid.Write(report, kReportSize);

    uint8_t reply[kReplySize] = {};
    for (int poll = 0; poll < kCommandPolls; ++poll) {
        int n = hid.Read(reply, kReplySize);
        if (n >= 8) {
            for (int i = 0; i < checked; ++i) {
                if (reply[i] != expected[i])
                    return kWrongReply;
            }
            if (accepted)
                std::memcpy(accepted, reply, kReplySize);
            return 0;
        }
        if (n >= 1)
            return kShortReply;
        PauseMs(1);
    }
    return kNoReply;
}

int32_t ThreadHIDProgrammer::QueryStatus()
{
    const uint8_t payload[] = {0xFA, 0xFE};
    uint8_t reply[kReplySize];
    int32_t result = CommandExchange(payload, sizeof payload, kAcknowledged, 6, reply);
    if (result == 0)
        RunState.DeviceStatus = reply[7];
    return result;
}

int32_t ThreadHIDProgrammer::LoadFirmware(bool second)
{
    auto resource = platform::FindEmbeddedResource(second ? "FWWF" : "FWCLEARED");
    if (!resource)
        return kResourceMissing;
    RunState.FirmwareImage.assign(resource->begin(), resource->end());
    RunState.FirmwareSize = static_cast<uint32_t>(resource->size());
    return static_cast<int32_t>(RunState.FirmwareSize);
}

int32_t ThreadHIDProgrammer::SendBootCommand(bool second)
{
    const uint8_t payload[] = {0xDA, 0x00, 0x00, 0x00, 'B', 'O', 'O', 'T', static_cast<uint8_t>(second ? 'W' : 'M')};
    return CommandExchange(payload, sizeof payload, kAcknowledged, 6);
}

int32_t ThreadHIDProgrammer::SendImageHeader()
{
    uint32_t size = RunState.FirmwareSize;
    uint32_t crc = FirmwareCrc32(RunState.FirmwareImage.data(), size / 4);
    uint8_t payload[12] = {0xDA, 0x00, 0x00, 0x00};
    for (int i = 0; i < 4; ++i) {
        payload[4 + i] = static_cast<uint8_t>(size >> (8 * i));
        payload[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    return CommandExchange(payload, sizeof payload, kAcknowledged, 2);
}

// Listening for an acknowledgement waits inside HIDAPI's read instead of spinning on a
// non-blocking one: a report that arrives ends the wait at once, the wait never runs
// past the block's time limit, and the removal flag is looked at after every read, so
// the counts, limits and order are those of a read loop without pauses, at a fraction of
// its processor time.
int32_t ThreadHIDProgrammer::SendImageBlocks()
{
    TFHid &hid = Connection();
    const uint32_t blockCount = RunState.BlockCount;
    uint32_t index = 0;
    uint32_t offset = 0;
    int failures = 0;
    uint64_t limit = kBlockLimitMs;
    uint8_t report[kReportSize] = {};
    uint8_t reply[kReplySize];
    TurnaroundTrace trace(blockCount);

    while (index < blockCount) {
        if (failures >= kMaxBlockFailures)
            return kBlockUndeliverable;
        if (failures == 0) {
            BuildBlockReport(report, RunState.FirmwareImage.data(), RunState.FirmwareSize, index, offset);
            offset += kBlockBytes;
        }
        hid.SetBlockingMode(false);
        trace.Writing();
        hid.Write(report, kReportSize);

        const uint8_t expected[5] = {0xAC, 0xAC, report[2], report[3], report[4]};
        const bool last = index == blockCount - 1;
        std::memset(reply, 0, sizeof reply);
        const uint64_t sent = NowMs();

        for (;;) {
            // The last block's limit is 5,000 ms from its first empty read on, that is
            // for the whole of its wait: the read may wait that long.
            int wait = ReadWait(sent, last ? kLastBlockLimitMs : limit, kBlockReadWaitMs);
            int n = hid.ReadTimeout(reply, kReplySize, wait);
            trace.ReadReturned();
            if (RunState.DeviceRemovedFlag)
                return kDeviceRemoved;
            if (n >= 8) {
                bool matches = std::memcmp(reply, expected, 5) == 0;
                if (!matches)
                    ++failures;
                if (last && reply[6] != 3)
                    return kLastBlockRejected;
                if (matches) {
                    trace.Acknowledged();
                    failures = 0;
                    RunState.ProgressValue = BlockProgressValue(index, blockCount);
                    // A call that would put the bar's value back unchanged is left out:
                    // the bar moves about 25 times an image while the blocks number
                    // thousands, and each call waits for the GUI thread (a paint of the
                    // window can hold it for milliseconds) between an acknowledgement
                    // and the next write. Progress is written only inside these calls,
                    // so reading it here races with nothing.
                    if (ProgressFor(RunState.ProgressPhase, RunState.ProgressValue, Progress) != Progress)
                        Synchronize([this] { UpdateProgress(); });
                    break;
                }
            } else if (n >= 1) {
                ++failures;
                break;
            }
            // Nothing came, a read error, or a reply that did not match.
            if (n < 0) {
                // A failing read returns at once (a device going away): no reply can
                // be read now, so pause rather than spin until the limit or the notice.
                PauseMs(1);
            }
            if (last)
                limit = kLastBlockLimitMs;
            if (NowMs() - sent > limit) {
                ++failures;
                break;
            }
        }
        if (failures == 0)
            ++index;
    }
    return 0;
}

int32_t ThreadHIDProgrammer::WaitForCompletion(bool second)
{
    TFHid &hid = Connection();
    const uint64_t start = NowMs();
    uint8_t report[kReportSize] = {0x00, 0xAF, 0xAF, static_cast<uint8_t>(second ? 0xD0 : 0xD1), 0xEA};
    hid.SetBlockingMode(false);
    hid.Write(report, kReportSize);
    uint8_t reply[kReplySize] = {};

    for (;;) {
        // The pause after an empty poll is spent waiting inside the read.
        int n = hid.ReadTimeout(reply, kReplySize, ReadWait(start, kCompletionLimitMs, kCompletionReadWaitMs));
        if (RunState.DeviceRemovedFlag)
            return kDeviceRemoved;
        if (n >= 8)
            return std::memcmp(reply, kAcknowledged, 6) == 0 ? 0 : kWrongReply;
        if (n >= 1)
            return kShortReply;
        if (n < 0)
            PauseMs(1);  // a failing read returns at once: the pause the wait would have had
        RunState.ProgressValue = static_cast<int32_t>(std::min<uint64_t>(NowMs() - start, INT32_MAX));
        Synchronize([this] { UpdateProgress(); });
        if (static_cast<uint64_t>(RunState.ProgressValue) > kCompletionLimitMs)
            return kNoReply;
    }
}

// ---- GUI-thread procedures --------------------------------------------------------------

void ThreadHIDProgrammer::ShowProgress()
{
    Host.SetProgressValue(Progress);
}

void ThreadHIDProgrammer::UpdateProgress()
{
    Progress = ProgressFor(RunState.ProgressPhase, RunState.ProgressValue, Progress);
    ShowProgress();
}

void ThreadHIDProgrammer::ReportFailure()
{
    Host.SetWorkerBusy(0);
    Host.ShowErrorCode(ResultCode);
}

void ThreadHIDProgrammer::ReportHidUnavailable()
{
    Host.SetWorkerBusy(0);
    Host.EnterReconnectStep();
}

void ThreadHIDProgrammer::ReportSuccess()
{
    Host.SetWorkerBusy(0);
    Host.HidProgrammingSucceeded();
}
