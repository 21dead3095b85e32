// The device's firmware transfer protocol as ThreadHIDProgrammer speaks it: the pure
// rules (checksum, block layout, block progress), the run state, the command exchanges, the
// block transfer and the completion wait. Each failure is logged once, where it is
// found, as one line that names the pass, the step, the block, what the reply should
// have held and what it held; a block that got through only after a retry gets one line.
#include "ThreadHIDProgrammer.h"

#include "Platform.h"
#include "Trace.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace hidprog {

TRunState RunState;

uint64_t ClockMs()
{
    return platform::NowMs(platform::ClockOf::Hid);
}

void PauseMs(unsigned ms)
{
    platform::SleepMs(platform::ClockOf::Hid, ms);
}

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

std::string HexBytes(const uint8_t *Data, int Count)
{
    std::string text;
    char byte[4];
    for (int i = 0; i < Count; ++i) {
        std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", Data[i]);
        text += byte;
    }
    return text;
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
// Blocks of one image delivered only after a retry, each logged: past this many, the
// rest are counted in one line at the image's end, so a poor cable cannot flood the log.
constexpr int kLoggedRetriedBlocks = 5;
// Bytes of a reply quoted in a failure line: the ones the protocol ever looks at.
constexpr int kQuotedReplyBytes = 8;
// Turnaround times per trace line: each line stays one short write.
constexpr std::size_t kTimesPerTraceLine = 100;

const uint8_t kAcknowledged[6] = {0xAC, 0xAC, 0x00, 0x00, 0x00, 0xBC};
// A read that brought nothing yet: no report, or a read error.
constexpr int32_t kNoReplyYet = 1;

// The pass that the run state's phase belongs to: 0 and 1 the first image's, 2 and 3
// the second's.
int PassNumber()
{
    return RunState.ProgressPhase >= 2 ? 2 : 1;
}

// The trace topic "blocks": the worker's own turnaround per block, from the return of
// the read that brought a block's acknowledgement to the call of the next block's write,
// in nanoseconds, written raw at the end of each image as lines
// "block times, pass 1: 5021 4876 ..." for the HID route benchmark, which reads them.
class TurnaroundTrace {
public:
    using Clock = std::chrono::steady_clock;
    explicit TurnaroundTrace(uint32_t blocks) : on_(trace::On(trace::Topic::Blocks)), pass_(PassNumber())
    {
        if (on_)
            samples_.reserve(blocks);
    }
    ~TurnaroundTrace()
    {
        for (std::size_t at = 0; at < samples_.size(); at += kTimesPerTraceLine) {
            std::string line = "block times, pass " + std::to_string(pass_) + ":";
            for (std::size_t i = at; i < std::min(samples_.size(), at + kTimesPerTraceLine); ++i)
                line += " " + std::to_string(samples_[i]);
            trace::Write(line);
        }
    }
    void ReadReturned()
    {
        if (on_)
            read_ = Clock::now();
    }
    void Acknowledged() { acked_ = on_; ack_ = read_; }
    void Writing()
    {
        if (!acked_)
            return;
        samples_.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - ack_).count());
        acked_ = false;
    }

private:
    const bool on_;
    const int pass_;
    std::vector<long long> samples_;
    Clock::time_point read_{}, ack_{};
    bool acked_ = false;
};

// The longest wait for a read that keeps it inside `limit` ms from `since`: one more
// millisecond than is left, so that an empty read ends past the limit.
int ReadWait(uint64_t since, uint64_t limit, int cap)
{
    uint64_t elapsed = ClockMs() - since;
    if (elapsed > limit)
        return 0;
    return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(cap), limit - elapsed + 1));
}

std::string Plural(int count, const char *one, const char *many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// What a command exchange or the completion wait expects of its reply: `checked` bytes
// equal to `bytes`; and its log lines when the reply comes wrong, short or not at all.
struct TExpectedReply {
    std::string label;  // the step, as the log names it
    const uint8_t *bytes;
    int checked;

    std::string Expectation() const
    {
        return "bytes 0-" + std::to_string(checked - 1) + " should be " + HexBytes(bytes, checked);
    }
    // A read of `n` bytes into `reply`: 0 when its checked bytes are the expected ones,
    // kWrongReply or kShortReply (each logged), or kNoReplyYet when nothing came.
    int32_t Judge(const uint8_t *reply, int n) const
    {
        if (n >= 8) {
            if (std::memcmp(reply, bytes, static_cast<size_t>(checked)) == 0)
                return 0;
            kLog.Failure(label + ": wrong reply: " + Expectation() + ", it held " + HexBytes(reply, kQuotedReplyBytes));
            return kWrongReply;
        }
        if (n >= 1) {
            kLog.Failure(label + ": short reply of " + Plural(n, "byte", "bytes") + " (" + Expectation() +
                         "), it held " + HexBytes(reply, n));
            return kShortReply;
        }
        return kNoReplyYet;
    }
    // No reply `within` the limit ("502 polls"), with the reads that failed and, unless
    // it was written, what could not be (`unwritten`, "the report").
    std::string NoReplyLine(const std::string &within, int readErrors, const char *unwritten) const
    {
        std::string line = label + ": no reply within " + within + " (" + Expectation() + ")";
        if (readErrors)
            line += "; " + Plural(readErrors, "read", "reads") + " failed";
        if (unwritten)
            line += std::string("; ") + unwritten + " could not be written";
        return line;
    }
};

// What went wrong with one block before it got through or was given up. Only counted
// on the paths that are not the acknowledgement, so the block loop's pace stays.
struct BlockTrouble {
    int timeOuts = 0, shortReplies = 0, wrongReplies = 0, readErrors = 0, failedWrites = 0;
    uint8_t lastReply[kQuotedReplyBytes] = {};
    int lastReplyLength = 0;

    bool Any() const { return timeOuts || shortReplies || wrongReplies || readErrors || failedWrites; }
    void Replied(const uint8_t *reply, int length)
    {
        lastReplyLength = std::min(length, kQuotedReplyBytes);
        std::memcpy(lastReply, reply, static_cast<size_t>(lastReplyLength));
    }
    // The kinds that happened, as "2 time-outs, 1 wrong reply".
    std::string Counts() const
    {
        std::string text;
        auto add = [&text](int count, const char *one, const char *many) {
            if (count)
                text += (text.empty() ? "" : ", ") + Plural(count, one, many);
        };
        add(timeOuts, "time-out", "time-outs");
        add(shortReplies, "short reply", "short replies");
        add(wrongReplies, "wrong reply", "wrong replies");
        add(readErrors, "failed read", "failed reads");
        add(failedWrites, "failed write", "failed writes");
        return text;
    }
    std::string LastReply() const
    {
        return lastReplyLength ? "the last reply held " + HexBytes(lastReply, lastReplyLength)
                               : std::string("no reply came");
    }
};

// One block on its way: its report (built once, sent again unchanged on a retry), the
// reply last read for it, and its failures.
struct TBlockSend {
    uint32_t index = 0;
    bool last = false;
    uint8_t report[kReportSize] = {};
    uint8_t reply[kReplySize] = {};
    int replyLength = 0;
    uint64_t sent = 0;
    bool listening = false;  // the block has been read for since it was sent
    int failures = 0;
    BlockTrouble trouble;
};

// How a wait for a block's acknowledgement ended.
enum class TAckOutcome {
    Acknowledged,  // bytes 0-4 are AC AC and the block's index
    Wrong,         // a reply of 8 bytes or more that is not the acknowledgement
    Short,         // a reply of 1 to 7 bytes
    TimedOut,      // the block's time limit passed
    Removed,       // the device's removal notice came
    Rejected,      // a reply to the last block without 3 in byte 6, matching or not
};

void SendBlock(TFHid &hid, TBlockSend &block, TurnaroundTrace &turnaround)
{
    hid.SetBlockingMode(false);
    turnaround.Writing();
    if (hid.Write(block.report, kReportSize) < 0)
        ++block.trouble.failedWrites;
    std::memset(block.reply, 0, sizeof block.reply);
    block.sent = ClockMs();
    block.listening = false;
}

// Reads for the acknowledgement of the block last sent until a reply comes or its time
// limit passes. After a wrong reply, a call goes on listening within the same limit.
// Listening waits inside HIDAPI's read instead of spinning on a non-blocking one: a
// report that arrives ends the wait at once, the wait never runs past the block's time
// limit, and the removal flag is looked at after every read, so the counts, limits and
// order are those of a read loop without pauses, at a fraction of its processor time.
TAckOutcome AwaitAcknowledgement(TFHid &hid, TBlockSend &block, TurnaroundTrace &turnaround)
{
    // The last block's limit is 5,000 ms for the whole of its wait: the read may wait
    // that long.
    const uint64_t limit = block.last ? kLastBlockLimitMs : kBlockLimitMs;
    const uint8_t expected[5] = {0xAC, 0xAC, block.report[2], block.report[3], block.report[4]};
    for (;;) {
        // Every read but the first after the send is one within the limit.
        if (block.listening && ClockMs() - block.sent > limit)
            return TAckOutcome::TimedOut;
        block.listening = true;
        const int n = hid.ReadTimeout(block.reply, kReplySize, ReadWait(block.sent, limit, kBlockReadWaitMs));
        turnaround.ReadReturned();
        if (RunState.DeviceRemovedFlag)
            return TAckOutcome::Removed;
        block.replyLength = n;
        if (n >= 8) {
            if (block.last && block.reply[6] != 3)
                return TAckOutcome::Rejected;
            return std::memcmp(block.reply, expected, 5) == 0 ? TAckOutcome::Acknowledged : TAckOutcome::Wrong;
        }
        if (n >= 1)
            return TAckOutcome::Short;
        if (n < 0) {
            // A failing read returns at once (a device going away): no reply can be
            // read now, so pause rather than spin until the limit or the notice.
            ++block.trouble.readErrors;
            PauseMs(1);
        }
    }
}

}  // namespace

std::string ThreadHIDProgrammer::StepLabel(const std::string &step) const
{
    return std::string("pass ") + (PassNumber() == 2 ? "2 (FWWF), " : "1 (FWCLEARED), ") + step;
}

std::string ThreadHIDProgrammer::BlockLabel(uint32_t index, uint32_t count) const
{
    return StepLabel("block " + std::to_string(index) + " of " + std::to_string(count) +
                     (index + 1 == count ? " (the last)" : ""));
}

TFHid &ThreadHIDProgrammer::Connection()
{
    if (!Hid)
        throw EFHidError("no HID connection");
    return *Hid;
}

int32_t ThreadHIDProgrammer::CommandExchange(const char *step, const uint8_t *payload, int payloadSize,
                                             const uint8_t *expected, int checked, uint8_t *accepted)
{
    TFHid &hid = Connection();
    uint8_t report[kReportSize] = {};
    std::memcpy(report + 1, payload, static_cast<size_t>(payloadSize));
    hid.SetBlockingMode(false);
    const bool written = hid.Write(report, kReportSize) >= 0;
    const TExpectedReply expectation{StepLabel(step), expected, checked};

    uint8_t reply[kReplySize] = {};
    int readErrors = 0;
    for (int poll = 0; poll < kCommandPolls; ++poll) {
        const int n = hid.Read(reply, kReplySize);
        if (const int32_t result = expectation.Judge(reply, n); result != kNoReplyYet) {
            if (result == 0 && accepted)
                std::memcpy(accepted, reply, kReplySize);
            return result;
        }
        if (n < 0)
            ++readErrors;
        PauseMs(1);
    }
    std::string line =
        expectation.NoReplyLine(std::to_string(kCommandPolls) + " polls", readErrors, written ? nullptr : "the report");
    if (RunState.DeviceRemovedFlag)
        line += "; the device was removed";
    kLog.Failure(line);
    return kNoReply;
}

int32_t ThreadHIDProgrammer::QueryStatus()
{
    const uint8_t payload[] = {0xFA, 0xFE};
    uint8_t reply[kReplySize];
    int32_t result = CommandExchange("status query", payload, sizeof payload, kAcknowledged, 6, reply);
    if (result == 0)
        RunState.DeviceStatus = reply[7];
    return result;
}

int32_t ThreadHIDProgrammer::LoadFirmware(bool second)
{
    const char *name = second ? "FWWF" : "FWCLEARED";
    auto resource = platform::FindEmbeddedResource(name);
    if (!resource) {
        kLog.Failure(StepLabel(std::string("firmware resource ") + name + " is missing"));
        return kResourceMissing;
    }
    RunState.FirmwareImage.assign(resource->begin(), resource->end());
    RunState.FirmwareSize = static_cast<uint32_t>(resource->size());
    if (RunState.FirmwareSize == 0)
        kLog.Failure(StepLabel(std::string("firmware resource ") + name + " is empty"));
    return static_cast<int32_t>(RunState.FirmwareSize);
}

int32_t ThreadHIDProgrammer::SendBootCommand(bool second)
{
    const uint8_t payload[] = {0xDA, 0x00, 0x00, 0x00, 'B', 'O', 'O', 'T', static_cast<uint8_t>(second ? 'W' : 'M')};
    return CommandExchange(second ? "boot command BOOTW" : "boot command BOOTM", payload, sizeof payload,
                           kAcknowledged, 6);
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
    return CommandExchange("image header", payload, sizeof payload, kAcknowledged, 2);
}

int32_t ThreadHIDProgrammer::SendImageBlocks()
{
    TFHid &hid = Connection();
    const uint32_t blockCount = RunState.BlockCount;
    uint32_t offset = 0;
    int retriedBlocks = 0;
    TurnaroundTrace turnaround(blockCount);
    TBlockSend block;

    while (block.index < blockCount) {
        if (block.failures >= kMaxBlockFailures) {
            const uint8_t acknowledgement[5] = {0xAC, 0xAC, block.report[2], block.report[3], block.report[4]};
            kLog.Failure(BlockLabel(block.index, blockCount) + ": given up after " +
                         std::to_string(kMaxBlockFailures) + " failed tries (" + block.trouble.Counts() +
                         "); its acknowledgement should begin " + HexBytes(acknowledgement, 5) + "; " +
                         block.trouble.LastReply());
            return kBlockUndeliverable;
        }
        if (block.failures == 0) {
            BuildBlockReport(block.report, RunState.FirmwareImage.data(), RunState.FirmwareSize, block.index, offset);
            offset += kBlockBytes;
            block.last = block.index == blockCount - 1;
        }
        SendBlock(hid, block, turnaround);

        TAckOutcome outcome;
        // A reply that is not the acknowledgement adds a failure, and listening goes on.
        while ((outcome = AwaitAcknowledgement(hid, block, turnaround)) == TAckOutcome::Wrong) {
            ++block.failures;
            ++block.trouble.wrongReplies;
            block.trouble.Replied(block.reply, block.replyLength);
        }
        if (outcome == TAckOutcome::Removed) {
            kLog.Failure(BlockLabel(block.index, blockCount) + ": the device was removed" +
                         (block.trouble.Any() ? " (this block: " + block.trouble.Counts() + ")" : std::string()));
            return kDeviceRemoved;
        }
        if (outcome == TAckOutcome::Rejected) {
            kLog.Failure(BlockLabel(block.index, blockCount) + ": byte 6 of its acknowledgement should be 03, " +
                         "the reply held " + HexBytes(block.reply, kQuotedReplyBytes));
            return kLastBlockRejected;
        }
        if (outcome != TAckOutcome::Acknowledged) {
            // Short or timed out: the same block goes out again.
            ++block.failures;
            if (outcome == TAckOutcome::Short) {
                ++block.trouble.shortReplies;
                block.trouble.Replied(block.reply, block.replyLength);
            } else {
                ++block.trouble.timeOuts;
            }
            continue;
        }

        turnaround.Acknowledged();
        block.failures = 0;
        if (block.trouble.Any()) {
            if (++retriedBlocks <= kLoggedRetriedBlocks)
                kLog.Write(BlockLabel(block.index, blockCount) + ": delivered after " + block.trouble.Counts());
            block.trouble = {};
        }
        RunState.ProgressValue = BlockProgressValue(block.index, blockCount);
        // A call that would put the bar's value back unchanged is left out: the bar
        // moves about 25 times an image while the blocks number thousands, and each
        // call waits for the GUI thread (a paint of the window can hold it for
        // milliseconds) between an acknowledgement and the next write. Progress is
        // written only inside these calls, so reading it here races with nothing.
        if (ProgressFor(RunState.ProgressPhase, RunState.ProgressValue, Progress) != Progress)
            Synchronize([this] { UpdateProgress(); });
        ++block.index;
    }
    if (retriedBlocks > kLoggedRetriedBlocks)
        kLog.Write(StepLabel("image delivered; " + std::to_string(retriedBlocks) + " of its " +
                             std::to_string(blockCount) + " blocks needed a retry (the first " +
                             std::to_string(kLoggedRetriedBlocks) + " are logged above)"));
    return 0;
}

int32_t ThreadHIDProgrammer::WaitForCompletion(bool second)
{
    TFHid &hid = Connection();
    const uint64_t start = ClockMs();
    uint8_t report[kReportSize] = {0x00, 0xAF, 0xAF, static_cast<uint8_t>(second ? 0xD0 : 0xD1), 0xEA};
    hid.SetBlockingMode(false);
    const bool written = hid.Write(report, kReportSize) >= 0;
    uint8_t reply[kReplySize] = {};
    const std::string step = second ? "completion wait (AF AF D0 EA)" : "completion wait (AF AF D1 EA)";
    const TExpectedReply expectation{StepLabel(step), kAcknowledged, 6};
    int readErrors = 0;

    for (;;) {
        // The pause after an empty poll is spent waiting inside the read.
        const int n = hid.ReadTimeout(reply, kReplySize, ReadWait(start, kCompletionLimitMs, kCompletionReadWaitMs));
        if (RunState.DeviceRemovedFlag) {
            kLog.Failure(StepLabel(step) + ": the device was removed after " + std::to_string(ClockMs() - start) +
                         " ms");
            return kDeviceRemoved;
        }
        if (const int32_t result = expectation.Judge(reply, n); result != kNoReplyYet)
            return result;
        if (n < 0) {
            ++readErrors;
            PauseMs(1);  // a failing read returns at once: the pause the wait would have had
        }
        RunState.ProgressValue = static_cast<int32_t>(std::min<uint64_t>(ClockMs() - start, INT32_MAX));
        Synchronize([this] { UpdateProgress(); });
        if (static_cast<uint64_t>(RunState.ProgressValue) > kCompletionLimitMs) {
            kLog.Failure(expectation.NoReplyLine(std::to_string(kCompletionLimitMs) + " ms", readErrors,
                                                 written ? nullptr : "the request"));
            return kNoReply;
        }
    }
}
