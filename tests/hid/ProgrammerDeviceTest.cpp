// ThreadHIDProgrammer and the firmware transfer protocol against the simulated
// application device, through the real HIDAPI: the whole route with both embedded
// images, every result code a fault of the device causes, the block transfer's
// acknowledgement and retry rules, and a device listed twice (two collections). The worker runs on its own thread and reports to a
// recording host through Synchronize, as it does to the window.
#include "HidTestSupport.h"
#include "Logger.h"
#include "Platform.h"
#include "HidSimSupport.h"
#include "ThreadHIDProgrammer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <unistd.h>

using namespace hidprog;
using hidtest::CodeText;
using hidtest::TestHost;

namespace {

std::vector<uint8_t> Resource(const char *name)
{
    auto bytes = platform::FindEmbeddedResource(name);
    return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>();
}

uint32_t Le32(const std::vector<uint8_t> &b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

bool IsStandIn(const std::vector<uint8_t> &image)
{
    static const char marker[] = "TOLVANE STAND-IN FIRMWARE, NOT FOR DEVICES";
    return image.size() >= sizeof marker - 1 && std::equal(marker, marker + sizeof marker - 1, image.begin());
}

bool IsBlock(const sim::TranscriptEntry &e)
{
    return e.req == "block" || e.req == "last-block";
}

uint32_t BlockIndex(const sim::TranscriptEntry &e)
{
    return uint32_t(e.data[2]) | uint32_t(e.data[3]) << 8 | uint32_t(e.data[4]) << 16;
}

// The output reports the device received, in order.
std::vector<sim::TranscriptEntry> Outputs(const std::vector<sim::TranscriptEntry> &all)
{
    std::vector<sim::TranscriptEntry> out;
    for (const auto &e : all)
        if (e.dev == "hid" && e.kind == "out")
            out.push_back(e);
    return out;
}

// The kinds of the output reports with runs of blocks folded into one "block".
std::vector<std::string> RequestOrder(const std::vector<sim::TranscriptEntry> &outputs)
{
    std::vector<std::string> order;
    for (const auto &e : outputs) {
        std::string kind = IsBlock(e) ? "block" : e.req;
        if (order.empty() || order.back() != kind || kind != "block")
            order.push_back(kind);
    }
    return order;
}

class Programmer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim --hid";
        folder = std::make_unique<hidtest::WorkingFolder>();
        world = std::make_unique<sim::SimClient>();
        hidtest::ResetWorld(*world);
        imagesBefore = ImageCount();
        platform::SetClock(platform::ClockOf::Hid, {});
        RunState.DeviceRemovedFlag = false;
        TakeLoggedFailure();
        world->Mark();
    }

    void TearDown() override { platform::SetClock(platform::ClockOf::Hid, {}); }

    int ImageCount() { return std::atoi(world->Command("hid-images").c_str()); }

    void Act(const std::vector<std::string> &lines)
    {
        for (const auto &line : lines)
            world->Command(line);
    }

    // Runs `work` on a thread of its own while this thread runs the GUI events, as the
    // worker's steps need for their Synchronize calls.
    static void OnWorkerThread(const std::function<void()> &work)
    {
        std::atomic<bool> done{false};
        std::thread thread([&] {
            work();
            done = true;
        });
        hidtest::RunEventsUntil([&] { return done.load(); }, 60000);
        thread.join();
    }

    // The worker's one report is a failure with `code`, after WorkerBusy went to 0.
    void ExpectFailure(const TestHost &host, int code)
    {
        EXPECT_EQ(host.Reports(), 1);
        ASSERT_EQ(host.codes.size(), 1u);
        EXPECT_EQ(CodeText(host.codes[0]), CodeText(code));
        ASSERT_GE(host.calls.size(), 2u);
        EXPECT_EQ(host.calls[host.calls.size() - 2], "busy=0");
        EXPECT_FALSE(host.offGuiThread);
    }

    std::unique_ptr<hidtest::WorkingFolder> folder;
    std::unique_ptr<sim::SimClient> world;
    int imagesBefore = 0;
};

// ---- the whole route ----------------------------------------------------------------------

TEST_F(Programmer, WholeRouteDeliversBothImages)
{
    const auto first = Resource("FWCLEARED");
    const auto second = Resource("FWWF");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // The stand-ins this build makes have the real images' sizes: 3,550 blocks, the last
    // with 20 image bytes, and 6,894 blocks, the last with 36. Real images embedded
    // instead bring their own counts.
    const bool standIns = IsStandIn(first) && IsStandIn(second);
    if (standIns) {
        EXPECT_EQ(first.size(), 212960u);
        EXPECT_EQ(second.size(), 413616u);
    }
    // The second completion takes long enough for the bar to fill (8 s of waiting).
    world->Command("after-request completion 1 completion-delay 8100");

    TestHost host;
    ::testing::internal::CaptureStderr();
    const bool reported = hidtest::RunWorker(host, 120000);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reported) << "no report";
    // A clean update logs nothing of its own: no line per request or block.
    EXPECT_EQ(log.find("HID "), std::string::npos) << log;
    EXPECT_EQ(host.successes, 1);
    EXPECT_TRUE(host.codes.empty());
    EXPECT_EQ(host.Reports(), 1);
    EXPECT_FALSE(host.offGuiThread);
    ASSERT_GE(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[host.calls.size() - 2], "busy=0");
    EXPECT_EQ(host.calls.back(), "success");

    // Both images arrived byte for byte.
    auto images = world->HidImages();
    ASSERT_EQ(images.size(), size_t(imagesBefore) + 2);
    EXPECT_TRUE(images[imagesBefore] == first);
    EXPECT_TRUE(images[imagesBefore + 1] == second);

    auto outputs = Outputs(world->TranscriptSinceMark());
    EXPECT_EQ(RequestOrder(outputs),
              (std::vector<std::string>{"status", "boot", "header", "block", "completion", "status", "boot", "header",
                                        "block", "completion"}));
    for (const auto &e : outputs)
        ASSERT_EQ(e.data.size(), 65u);

    // Boot targets, headers and completion requests.
    std::vector<std::string> boots;
    std::vector<sim::TranscriptEntry> headers, completions;
    for (const auto &e : outputs) {
        if (e.req == "boot")
            boots.emplace_back(e.data.begin() + 5, e.data.begin() + 10);
        if (e.req == "header")
            headers.push_back(e);
        if (e.req == "completion")
            completions.push_back(e);
    }
    EXPECT_EQ(boots, (std::vector<std::string>{"BOOTM", "BOOTW"}));
    ASSERT_EQ(headers.size(), 2u);
    const std::vector<uint8_t> *imagesSent[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        const auto &image = *imagesSent[i];
        EXPECT_EQ(Le32(headers[i].data, 5), image.size());
        EXPECT_EQ(Le32(headers[i].data, 9), FirmwareCrc32(image.data(), uint32_t(image.size() / 4)));
        for (size_t k = 13; k < 65; ++k)
            EXPECT_EQ(headers[i].data[k], 0) << "header byte " << k;
    }
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(completions[0].data.begin() + 1, completions[0].data.begin() + 5),
              (std::vector<uint8_t>{0xAF, 0xAF, 0xD1, 0xEA}));
    EXPECT_EQ(std::vector<uint8_t>(completions[1].data.begin() + 1, completions[1].data.begin() + 5),
              (std::vector<uint8_t>{0xAF, 0xAF, 0xD0, 0xEA}));

    // 3,550 and 6,894 blocks, each sent once, in order; the last ones padded with zeros.
    std::vector<std::vector<sim::TranscriptEntry>> blocks(2);
    int pass = -1;
    for (const auto &e : outputs) {
        if (e.req == "header")
            ++pass;
        else if (IsBlock(e))
            blocks[pass].push_back(e);
    }
    uint32_t counts[2], lastBytes[2];
    for (int i = 0; i < 2; ++i) {
        counts[i] = uint32_t((imagesSent[i]->size() + 59) / 60);
        lastBytes[i] = uint32_t(imagesSent[i]->size() - (counts[i] - 1) * 60);
    }
    if (standIns) {
        EXPECT_EQ(counts[0], 3550u);
        EXPECT_EQ(lastBytes[0], 20u);
        EXPECT_EQ(counts[1], 6894u);
        EXPECT_EQ(lastBytes[1], 36u);
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(blocks[i].size(), counts[i]);
        for (uint32_t k = 0; k < counts[i]; ++k)
            ASSERT_EQ(BlockIndex(blocks[i][k]), k);
        const auto &last = blocks[i].back().data;
        const auto &image = *imagesSent[i];
        EXPECT_TRUE(std::equal(last.begin() + 5, last.begin() + 5 + lastBytes[i], image.end() - lastBytes[i]));
        EXPECT_TRUE(std::all_of(last.begin() + 5 + lastBytes[i], last.end(), [](uint8_t b) { return b == 0; }));
    }

    // The bar: 10 on connecting, through each phase's start, never back, full at 99.
    ASSERT_FALSE(host.progress.empty());
    EXPECT_EQ(host.progress.front(), 10);
    EXPECT_TRUE(std::is_sorted(host.progress.begin(), host.progress.end()));
    for (int mark : {10, 35, 45, 70})
        EXPECT_NE(std::find(host.progress.begin(), host.progress.end(), mark), host.progress.end()) << mark;
    EXPECT_EQ(host.progress.back(), 99);
}

// ---- result codes from faults of the device ------------------------------------------------

struct CodeCase {
    const char *name;
    std::vector<std::string> actions;
    int code;
    // What the failure logged as the code's cause must hold: its start (the pass and the
    // step), then, in order, what it must say of the reply.
    std::vector<std::string> cause;
    // Run the protocol's clock 1 s ahead at every progress step of a completion wait, so
    // that its 60 s limit comes within a second.
    bool fastCompletionClock = false;
};

void PrintTo(const CodeCase &c, std::ostream *os)
{
    *os << c.name;
}

class ProgrammerCodes : public Programmer, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ProgrammerCodes, FaultGivesItsCode)
{
    const CodeCase &c = GetParam();
    Act(c.actions);
    std::atomic<uint64_t> skew{0};
    TestHost host;
    if (c.fastCompletionClock) {
        platform::SetClock(platform::ClockOf::Hid, {[&] { return platform::TickCountMs() + skew.load(); }, {}});
        host.onProgress = [&](int) {
            if (RunState.ProgressPhase == 1 || RunState.ProgressPhase == 3)
                skew += 1000;
        };
    }
    ASSERT_TRUE(hidtest::RunWorker(host, 90000)) << "no report";
    ExpectFailure(host, c.code);
    ASSERT_EQ(host.causes.size(), 1u);
    const std::string &cause = host.causes[0];
    ASSERT_FALSE(c.cause.empty());
    EXPECT_EQ(cause.rfind(c.cause[0], 0), 0u) << cause;
    std::size_t at = 0;
    for (const std::string &part : c.cause) {
        at = cause.find(part, at);
        ASSERT_NE(at, std::string::npos) << "no \"" << part << "\" in order in: " << cause;
    }
    EXPECT_EQ(host.successes, 0);
    // It was connected: the bar showed 10 first.
    ASSERT_FALSE(host.progress.empty());
    EXPECT_EQ(host.progress.front(), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Route, ProgrammerCodes,
    ::testing::Values(
        CodeCase{"StatusUnanswered", {"fault hid no-reply match=status"}, kCodeStatusOrBoot,
                 {"HID pass 1 (FWCLEARED), status query: no reply within 502 polls",
                  "bytes 0-5 should be AC AC 00 00 00 BC"}},
        CodeCase{"StatusShort", {"fault hid short-reply match=status value=5"}, kCodeStatusOrBoot,
                 {"HID pass 1 (FWCLEARED), status query: short reply of 5 bytes", "it held AC AC 00 00 00"}},
        CodeCase{"StatusWrong", {"fault hid wrong-bytes match=status"}, kCodeStatusOrBoot,
                 {"HID pass 1 (FWCLEARED), status query: wrong reply: bytes 0-5 should be AC AC 00 00 00 BC",
                  "it held "}},
        CodeCase{"BootUnanswered", {"fault hid no-reply match=boot"}, kCodeStatusOrBoot,
                 {"HID pass 1 (FWCLEARED), boot command BOOTM: no reply within 502 polls"}},
        // The write of the vanished device's report failed, and that is said.
        CodeCase{"RemovedAtStatus", {"fault hid unplug match=status"}, kCodeStatusOrBoot,
                 {"HID pass 1 (FWCLEARED), status query: no reply within 502 polls",
                  "the report could not be written"}},
        CodeCase{"HeaderUnanswered", {"fault hid no-reply match=header"}, kCodeHeader,
                 {"HID pass 1 (FWCLEARED), image header: no reply within 502 polls", "bytes 0-1 should be AC AC"}},
        CodeCase{"FiveTimeOutsOnOneBlock", {"fault hid no-reply match=block after=3 count=5"}, kCodeBlocks,
                 {"HID pass 1 (FWCLEARED), block 3 of ", "given up after 5 failed tries (5 time-outs)",
                  "should begin AC AC 03 00 00; no reply came"}},
        CodeCase{"RemovedDuringBlocks", {"fault hid unplug match=block after=40"}, kCodeBlocks,
                 {"HID pass 1 (FWCLEARED), block 40 of "}},
        CodeCase{"LastBlockByte6", {"fault hid last-byte6 value=2"}, kCodeBlocks,
                 {"HID pass 1 (FWCLEARED), block ", " (the last): byte 6 of its acknowledgement should be 03",
                  "the reply held AC AC"}},
        CodeCase{"CompletionUnanswered", {"fault hid no-reply match=completion"}, kCodeCompletion,
                 {"HID pass 1 (FWCLEARED), completion wait (AF AF D1 EA): no reply within 60000 ms"}, true},
        CodeCase{"CompletionWrong", {"fault hid completion-wrong"}, kCodeCompletion,
                 {"HID pass 1 (FWCLEARED), completion wait (AF AF D1 EA): wrong reply",
                  "bytes 0-5 should be AC AC 00 00 00 BC"}},
        CodeCase{"CompletionShort", {"fault hid completion-short value=3"}, kCodeCompletion,
                 {"HID pass 1 (FWCLEARED), completion wait (AF AF D1 EA): short reply of 3 bytes"}},
        CodeCase{"RemovedDuringCompletion", {"completion-delay 3000", "fault hid unplug match=completion"},
                 kCodeCompletion, {"HID pass 1 (FWCLEARED), completion wait (AF AF D1 EA): the device was removed"}},
        CodeCase{"SecondStatusUnanswered", {"fault hid no-reply match=status after=1"}, kCodeStatusOrBoot,
                 {"HID pass 2 (FWWF), status query: no reply"}},
        CodeCase{"SecondBootUnanswered", {"fault hid no-reply match=boot after=1"}, kCodeStatusOrBoot,
                 {"HID pass 2 (FWWF), boot command BOOTW: no reply"}},
        CodeCase{"SecondHeaderUnanswered", {"fault hid no-reply match=header after=1"}, kCodeHeader,
                 {"HID pass 2 (FWWF), image header: no reply"}}),
    [](const ::testing::TestParamInfo<CodeCase> &p) { return std::string(p.param.name); });

TEST_F(Programmer, CompletionWaitMovesTheBarUntilItsLimit)
{
    // The first completion is never answered; the clock runs 400 ms ahead per progress
    // step of the wait, so its 60 s pass in about 150 reads.
    world->Command("fault hid no-reply match=completion");
    std::atomic<uint64_t> skew{0};
    platform::SetClock(platform::ClockOf::Hid, {[&] { return platform::TickCountMs() + skew.load(); }, {}});
    TestHost host;
    std::vector<int> waitValues;
    host.onProgress = [&](int value) {
        if (RunState.ProgressPhase == 1) {
            waitValues.push_back(RunState.ProgressValue);
            skew += 400;
        }
    };
    ASSERT_TRUE(hidtest::RunWorker(host, 60000));
    ExpectFailure(host, kCodeCompletion);
    ASSERT_FALSE(waitValues.empty());
    // It gave up only once more than 60,000 ms had passed, and not much later: one
    // 400 ms step and the real time of the reads between two steps.
    EXPECT_GT(waitValues.back(), 60000);
    EXPECT_LT(waitValues.back(), 60000 + 400 + testtime::Ms(600));
    // The bar went from 35 to 45 during the wait and stayed there.
    auto from = std::find(host.progress.begin(), host.progress.end(), 35);
    ASSERT_NE(from, host.progress.end());
    EXPECT_EQ(host.progress.back(), 45);
    EXPECT_TRUE(std::is_sorted(from, host.progress.end()));
    EXPECT_GE(std::set<int>(from, host.progress.end()).size(), 11u);  // 35 ... 45
}

// ---- connection ---------------------------------------------------------------------------

TEST_F(Programmer, NoDeviceAfterAHundredAttempts)
{
    world->Command("unplug hid");
    std::mutex lock;
    std::vector<unsigned> pauses;
    platform::SetClock(platform::ClockOf::Hid, {{}, [&](unsigned ms) {
                  std::lock_guard<std::mutex> guard(lock);
                  pauses.push_back(ms);
              }});
    TestHost host;
    ASSERT_TRUE(hidtest::RunWorker(host, 30000));
    ExpectFailure(host, kCodeNoDevice);
    EXPECT_TRUE(host.progress.empty());
    EXPECT_EQ(host.calls, (std::vector<std::string>{"busy=0", "code=0x0013"}));
    // 500 ms first, then 100 ms after each of the 100 attempts: about 10.5 s.
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(pauses.size(), 101u);
    EXPECT_EQ(pauses[0], 500u);
    EXPECT_TRUE(std::all_of(pauses.begin() + 1, pauses.end(), [](unsigned ms) { return ms == 100; }));
}

TEST_F(Programmer, DevicePresentButNotOpenableAsksToReconnect)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens a denied node; this case runs with tolvane-sim --as-user";
    world->Command("deny hid");
    std::atomic<int> pauses{0};
    platform::SetClock(platform::ClockOf::Hid, {{}, [&](unsigned) { ++pauses; }});
    TestHost host;
    ASSERT_TRUE(hidtest::RunWorker(host, 30000));
    // No code: the window is asked to have the device reconnected.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"busy=0", "reconnect"}));
    EXPECT_EQ(pauses.load(), 101);
    EXPECT_FALSE(host.offGuiThread);
}

TEST_F(Programmer, ConnectsWhenTheDeviceComesDuringTheAttempts)
{
    world->Command("unplug hid");
    // A real 500 ms pause and 100 ms between attempts: the device comes after ~1 s.
    world->Command("at 1000 plug hid");
    world->Command("fault hid no-reply match=status");  // end the run soon after connecting
    TestHost host;
    ASSERT_TRUE(hidtest::RunWorker(host, 30000));
    ExpectFailure(host, kCodeStatusOrBoot);
    EXPECT_EQ(host.progress.front(), 10);
}

TEST_F(Programmer, RemovalNoticeSetsTheFlagOnlyForThisDevice)
{
    TestHost host;
    ThreadHIDProgrammer worker(host);
    ASSERT_EQ(worker.ConnectDevice(), 0);
    ASSERT_NE(worker.Hid, nullptr);
    EXPECT_TRUE(worker.Hid->IsOpen());
    RunState.DeviceRemovedFlag = true;
    // Connecting clears the flag.
    ASSERT_EQ(worker.ConnectDevice(), 0);
    EXPECT_FALSE(RunState.DeviceRemovedFlag.load());
    world->Command("unplug hid");
    EXPECT_TRUE(hidtest::RunEventsUntil([] { return RunState.DeviceRemovedFlag.load(); }, 1000));
    // Gone: no matching record.
    EXPECT_EQ(worker.ConnectDevice(), kNoMatchingDevice);
    EXPECT_EQ(worker.Hid, nullptr);
}

// ---- the block transfer -------------------------------------------------------------------

struct BlockCase {
    const char *name;
    std::vector<std::string> faults;
    int32_t result;
    uint32_t watched;   // the block whose sends are counted
    int sends;          // how often it went out; -1: not checked
};

void PrintTo(const BlockCase &c, std::ostream *os)
{
    *os << c.name;
}

class BlockTransfer : public Programmer, public ::testing::WithParamInterface<BlockCase> {
protected:
    // Connects, sends status, boot and header for `image`, then the blocks, all on a
    // thread of their own while this thread runs the GUI events.
    int32_t SendBlocks(const std::vector<uint8_t> &image)
    {
        TestHost host;
        ThreadHIDProgrammer worker(host);
        int32_t result = 1000;
        OnWorkerThread([&] {
            try {
                if (worker.ConnectDevice() != 0 || worker.QueryStatus() != 0 || worker.SendBootCommand(false) != 0) {
                    result = 1001;
                } else {
                    RunState.ProgressPhase = 0;
                    RunState.FirmwareImage = image;
                    RunState.FirmwareSize = uint32_t(image.size());
                    RunState.BlockCount = BlockCountFor(RunState.FirmwareSize);
                    result = worker.SendImageHeader() != 0 ? 1002 : worker.SendImageBlocks();
                }
            } catch (const std::exception &) {
                result = 1003;
            }
        });
        progressSeen = host.progress;
        return result;
    }

    std::vector<int> progressSeen;
};

std::vector<uint8_t> SmallImage()
{
    std::vector<uint8_t> image(590);  // 10 blocks, the last with 50 image bytes
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 37 + 11);
    return image;
}

TEST_P(BlockTransfer, AcknowledgementRules)
{
    const BlockCase &c = GetParam();
    Act(c.faults);
    const auto image = SmallImage();
    int32_t result = SendBlocks(image);
    EXPECT_EQ(result, c.result);

    auto outputs = Outputs(world->TranscriptSinceMark());
    std::vector<double> sendTimes;
    for (const auto &e : outputs)
        if (IsBlock(e) && BlockIndex(e) == c.watched)
            sendTimes.push_back(e.tMs);
    if (c.sends >= 0) {
        EXPECT_EQ(int(sendTimes.size()), c.sends);
    }

    if (c.result == 0) {
        auto images = world->HidImages();
        ASSERT_EQ(images.size(), size_t(imagesBefore) + 1);
        EXPECT_TRUE(images.back() == image);
        // Progress after each acknowledged block: from 10 up to 30 for the last of ten
        // (100 / 11 * 9 rounds up to 82; 82 / 4 + 10).
        ASSERT_EQ(progressSeen.size(), 10u);
        EXPECT_EQ(progressSeen.front(), 10);
        EXPECT_EQ(progressSeen.back(), 30);
    }
    if (std::string(c.name) == "ShortReplyResendsAtOnce") {
        // At once: before the 100 ms time-out that a missing acknowledgement waits for.
        ASSERT_EQ(sendTimes.size(), 2u);
        EXPECT_LT(sendTimes[1] - sendTimes[0], 99.0);
    }
    if (std::string(c.name) == "TimeOutResendsAfter100ms") {
        ASSERT_EQ(sendTimes.size(), 2u);
        EXPECT_GE(sendTimes[1] - sendTimes[0], 99.0);
        EXPECT_LT(sendTimes[1] - sendTimes[0], 100.0 + testtime::Ms(60));
    }
    if (std::string(c.name) == "LastBlockWaitsPast100ms") {
        ASSERT_EQ(sendTimes.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, BlockTransfer,
    ::testing::Values(
        BlockCase{"Clean", {}, 0, 9, 1},
        BlockCase{"StaleThenRightAcknowledgement", {"fault hid stale-index match=block after=3 value=1"}, 0, 3, 1},
        // A stale acknowledgement and its time-out count two: with two more time-outs
        // the block is still delivered on its fourth send, with three it is not.
        BlockCase{"MismatchAndTimeOutCountTwo",
                  {"fault hid stale-index match=block after=3", "fault hid no-reply match=block after=4 count=2"},
                  0, 3, 4},
        BlockCase{"MismatchAndTimeOutThenThreeTimeOuts",
                  {"fault hid stale-index match=block after=3", "fault hid no-reply match=block after=4 count=3"},
                  kBlockUndeliverable, 3, 4},
        BlockCase{"TimeOutResendsAfter100ms", {"fault hid no-reply match=block after=3"}, 0, 3, 2},
        BlockCase{"FourTimeOutsThenDelivered", {"fault hid no-reply match=block after=3 count=4"}, 0, 3, 5},
        BlockCase{"FiveTimeOutsGiveUp", {"fault hid no-reply match=block after=3 count=5"}, kBlockUndeliverable, 3, 5},
        BlockCase{"ShortReplyResendsAtOnce", {"fault hid short-reply match=block after=3 value=4"}, 0, 3, 2},
        // Late by 150 ms: the block goes again, the late acknowledgement delivers it, and
        // the second one counts as a mismatch for the next block.
        BlockCase{"LateAcknowledgement", {"fault hid delay match=block after=3 value=150"}, 0, 3, 2},
        BlockCase{"LastBlockWaitsPast100ms", {"fault hid delay match=last-block value=1000"}, 0, 9, 1},
        BlockCase{"LastBlockByte6", {"fault hid last-byte6 value=2"}, kLastBlockRejected, 9, 1},
        BlockCase{"LastBlockByte6EvenWhenMismatched",
                  {"fault hid wrong-bytes match=last-block", "fault hid last-byte6 value=7"}, kLastBlockRejected, 9,
                  1},
        BlockCase{"RemovedDuringBlocks", {"fault hid unplug match=block after=3"}, kDeviceRemoved, 3, -1}),
    [](const ::testing::TestParamInfo<BlockCase> &p) { return std::string(p.param.name); });

// A block that gets through only on a retry is one line of the log, and no cause for a
// later code; the blocks delivered at once log nothing.
TEST_F(BlockTransfer, ARetryThatSucceedsIsOneLineAndNoCause)
{
    Act({"fault hid stale-index match=block after=1 value=1", "fault hid no-reply match=block after=5 count=2"});
    TakeLoggedFailure();
    ::testing::internal::CaptureStderr();
    const int32_t result = SendBlocks(SmallImage());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TakeLoggedFailure(), "");
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("HID ") != std::string::npos)
            lines.push_back(line.substr(line.find("HID ")));
    EXPECT_EQ(lines, (std::vector<std::string>{"HID pass 1 (FWCLEARED), block 1 of 10: delivered after 1 wrong reply",
                                               "HID pass 1 (FWCLEARED), block 5 of 10: delivered after 2 time-outs"}))
        << log;
}

// ---- a device listed twice ---------------------------------------------------------------

TEST_F(Programmer, TwoCollectionsOnlyTheFirstRecordIsOpenedAndServesTheProtocol)
{
    world->Command("unplug hid");
    world->Command("plug hid collections=2");
    {
        TFHid list;
        int matching = 0;
        for (const TFHidDevice &d : list.Enumerate(0, 0))
            matching += d.Vendor == kVendorId && d.Product == kProductId;
        ASSERT_EQ(matching, 2) << "the device must be listed twice for this case";
    }

    // Connect, then one small image through every kind of exchange.
    const auto image = SmallImage();
    TestHost host;
    ThreadHIDProgrammer worker(host);
    std::vector<int32_t> results;
    OnWorkerThread([&] {
        try {
            results.push_back(worker.ConnectDevice());
            if (results.back() != 0)
                return;
            results.push_back(worker.QueryStatus());
            results.push_back(worker.SendBootCommand(false));
            RunState.ProgressPhase = 0;
            RunState.FirmwareImage = image;
            RunState.FirmwareSize = uint32_t(image.size());
            RunState.BlockCount = BlockCountFor(RunState.FirmwareSize);
            results.push_back(worker.SendImageHeader());
            results.push_back(worker.SendImageBlocks());
            RunState.ProgressPhase = 1;
            results.push_back(worker.WaitForCompletion(false));
        } catch (const std::exception &e) {
            ADD_FAILURE() << "a step raised: " << e.what();
        }
    });
    EXPECT_EQ(results, std::vector<int32_t>(6, 0));
    ASSERT_NE(worker.Hid, nullptr);
    EXPECT_TRUE(worker.Hid->IsOpen());
    // One open of the node, still held: the second record was not opened as well.
    EXPECT_EQ(world->Command("hid-opens"), "1 1");

    EXPECT_EQ(RequestOrder(Outputs(world->TranscriptSinceMark())),
              (std::vector<std::string>{"status", "boot", "header", "block", "completion"}));
    auto images = world->HidImages();
    ASSERT_EQ(images.size(), size_t(imagesBefore) + 1);
    EXPECT_TRUE(images.back() == image);
}

}  // namespace
