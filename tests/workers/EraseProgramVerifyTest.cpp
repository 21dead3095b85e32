// EraseProgramVerifyThread against the simulated boot loader through the real libusb,
// with the stand-in "BL" embedded in this test program: the whole pass, the poll that
// waits for the boot loader, the marker that skips the save, and every code from a real
// fault of the device. The worker runs on its own thread and reports to a recording host
// through Synchronize, as it does to the window.
#include "EraseProgramVerifyThread.h"
#include "Libusbfuncs.h"
#include "WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

using namespace workertest;

namespace {

const char kStandInMarker[] = "TOLVANE STAND-IN BOOT LOADER, NOT FOR DEVICES";

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t value)
{
    return std::vector<std::uint8_t>(n, value);
}

long Count(const std::vector<std::string> &requests, const std::string &prefix)
{
    return std::count_if(requests.begin(), requests.end(), [&](const std::string &r) { return r.rfind(prefix, 0) == 0; });
}

class Pass : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sim::SimClient::Available())
            GTEST_SKIP() << "runs inside tolvane-sim only";
        ResetWorld();
    }
};

// The last host calls: the one report, and nothing after it.
void ExpectEndsWith(const PassHost &host, const std::vector<std::string> &tail)
{
    auto calls = host.log.Calls();
    ASSERT_GE(calls.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - tail.size(), calls.end()), tail) << ::testing::PrintToString(calls);
    EXPECT_EQ(host.Reports(), 1);
    EXPECT_FALSE(host.log.OffGuiThread());
}

TEST(StandInImage, IsMarkedAndSpansBothErasedSectors)
{
    HexImage image = ParseHexResource("BL");
    EXPECT_EQ(image.base, kFlashStart);
    EXPECT_GT(image.bytes.size(), kFlashEraseStep);
    EXPECT_LE(image.bytes.size(), kProgramRegionSize);
    ASSERT_GE(image.bytes.size(), sizeof kStandInMarker);
    EXPECT_EQ(std::string(image.bytes.begin(), image.bytes.begin() + sizeof kStandInMarker - 1), kStandInMarker);
    // The updater's own loader reads it to the same bytes.
    ASSERT_EQ(LoadHexImage("BL"), static_cast<int>(image.bytes.size()));
    EXPECT_TRUE(std::equal(image.bytes.begin(), image.bytes.end(), LoadedImage.Data));
    EXPECT_EQ(LoadedImage.Base(), kFlashStart);
}

TEST_F(Pass, SecuresRecordProgramsImageAndLeaves)
{
    const auto record = PrepareFlash(false);
    const HexImage image = ParseHexResource("BL");
    PassHost host;
    ASSERT_TRUE(RunPass(host, 30000));

    // Present at once: no poll reads, one reset, the two progress steps, the report.
    EXPECT_EQ(host.log.Calls(), (std::vector<std::string>{"tag=0", "progress=5", "progress=10", "success"}));
    ExpectEndsWith(host, {"success"});
    EXPECT_EQ(host.erased.load(), 2);

    const auto requests = DeviceRequests();
    std::vector<std::string> erases;
    for (const auto &r : requests)
        if (r.rfind("ERASE", 0) == 0)
            erases.push_back(r);
    EXPECT_EQ(erases, (std::vector<std::string>{"ERASE 08008000", "ERASE 08000000", "ERASE 08004000"}));
    // The record and the marker, then the image block by block.
    std::vector<std::string> data, expected{"DATA w2 l64", "DATA w2 l4"};
    for (const auto &r : requests)
        if (r.rfind("DATA", 0) == 0)
            data.push_back(r);
    for (std::size_t b = 0; b * kDfuBlockSize < image.bytes.size(); ++b)
        expected.push_back("DATA w" + std::to_string(b + 2) + " l" +
                           std::to_string(std::min(kDfuBlockSize, image.bytes.size() - b * kDfuBlockSize)));
    EXPECT_EQ(data, expected);
    EXPECT_EQ(requests.back(), "GETSTATUS");
    EXPECT_EQ(Count(requests, "LEAVE"), 1);

    // The flash afterwards: image, erased rest of sectors 0-1, marker and record.
    EXPECT_EQ(World().ReadFlash(kFlashStart, image.bytes.size()), image.bytes);
    EXPECT_EQ(World().ReadFlash(kFlashStart + image.bytes.size(), kProgramRegionSize - image.bytes.size()),
              Bytes(kProgramRegionSize - image.bytes.size(), 0xFF));
    EXPECT_EQ(World().ReadFlash(kMemsMarkerAddress, 4), (std::vector<std::uint8_t>{'M', 'E', 'M', 'S'}));
    EXPECT_EQ(World().ReadFlash(kMemsRecordAddress, kMemsRecordSize), record);
    EXPECT_EQ(World().ReadFlash(kMemsSourceAddress, kMemsRecordSize), record);
    // The boot loader started the image and left the bus.
    EXPECT_TRUE(WaitForBootLoader(false));

    // The pass handed the window's counter back: a later erase no longer counts into it.
    host.erased = 77;
    EraseSectors(2, 1);
    EXPECT_EQ(host.erased.load(), 77);
}

TEST_F(Pass, MarkerInPlaceSkipsTheSave)
{
    PrepareFlash(true);
    PassHost host;
    ASSERT_TRUE(RunPass(host, 30000));
    EXPECT_EQ(host.successes, 1);
    ExpectEndsWith(host, {"success"});
    const auto requests = DeviceRequests();
    EXPECT_EQ(Count(requests, "ERASE 08008000"), 0);
    EXPECT_EQ(Count(requests, "UPLOAD w2 l64"), 0);
    EXPECT_EQ(Count(requests, "ERASE 0800"), 2);
    // The secured record stays as it was, not copied afresh from its source.
    EXPECT_EQ(World().ReadFlash(kMemsRecordAddress, kMemsRecordSize), Bytes(kMemsRecordSize, kSecuredRecordByte));
}

TEST_F(Pass, WaitsForABootLoaderThatAppearsDuringThePoll)
{
    World().Command("unplug dfu1");
    ASSERT_TRUE(WaitForBootLoader(false));
    PrepareFlash(true);
    PassHost host;
    host.StartTicking();
    // Plugged while the poll runs, some 300 ms into it.
    host.onRead = [](int reads) {
        if (reads == 3)
            World().Command("plug dfu1");
    };
    ASSERT_TRUE(RunPass(host, 30000));
    EXPECT_EQ(host.successes, 1);
    EXPECT_GE(host.reads, 3);
    ExpectEndsWith(host, {"progress=5", "progress=10", "success"});
}

TEST_F(Pass, NoBootLoaderEndsAfterTheThirdTick)
{
    World().Command("unplug dfu1");
    ASSERT_TRUE(WaitForBootLoader(false));
    World().Mark();
    PassHost host;
    host.StartTicking();
    ASSERT_TRUE(RunPass(host, 30000));
    EXPECT_EQ(host.codes, std::vector<int>{0x0010});
    ExpectEndsWith(host, {"read", "busy=0", "code=0x0010"});
    // The first check after the third tick since the reset: 2 to 3 s after it.
    EXPECT_EQ(host.tagAtReport, 3);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(host.reportAt - host.resetAt).count();
    EXPECT_GE(waited, 2000);
    EXPECT_TRUE(host.progress.empty());
    EXPECT_TRUE(DeviceRequests().empty());
    // The code's cause is the wait that ended.
    ASSERT_EQ(host.causes.size(), 1u);
    EXPECT_EQ(host.causes[0].rfind("service pass: FindDfuDevice, the wait for the boot loader over: -1 (", 0), 0u)
        << host.causes[0];
}

// ---- a fault of the device at each step ----------------------------------------------

struct FaultCase {
    const char *name;
    bool markerInPlace;
    const char *fault;
    int code;
    std::vector<int> progress;
    int erased;          // the window's counter afterwards
    bool recordSaved;    // marker and record copied at 0x08008000
    bool eraseSent;      // any erase request reached the device
};

// Failures name the case.
void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class PassFaults : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override
    {
        if (!sim::SimClient::Available())
            GTEST_SKIP() << "runs inside tolvane-sim only";
        ResetWorld();
    }
};

TEST_P(PassFaults, EndsWithItsCode)
{
    const FaultCase &c = GetParam();
    const auto record = PrepareFlash(c.markerInPlace);
    World().Command(c.fault);
    PassHost host;
    host.erased = -1;
    ASSERT_TRUE(RunPass(host, 30000));

    EXPECT_EQ(host.codes, std::vector<int>{c.code});
    EXPECT_EQ(host.successes, 0);
    ExpectEndsWith(host, {"busy=0", "code=" + CodeText(c.code)});
    // Every code carries the failure that ended the pass as its cause.
    ASSERT_EQ(host.causes.size(), 1u);
    EXPECT_NE(host.causes[0], "") << "no cause for " << CodeText(c.code);
    EXPECT_EQ(host.progress, c.progress);
    EXPECT_EQ(host.erased.load(), c.erased);

    const auto requests = DeviceRequests();
    EXPECT_EQ(Count(requests, "ERASE") > 0, c.eraseSent);
    EXPECT_EQ(Count(requests, "LEAVE") > 0, c.code == 0x0032);
    if (!c.markerInPlace) {
        EXPECT_EQ(World().ReadFlash(kMemsMarkerAddress, 4) == (std::vector<std::uint8_t>{'M', 'E', 'M', 'S'}),
                  c.recordSaved);
        if (c.recordSaved) {
            EXPECT_EQ(World().ReadFlash(kMemsRecordAddress, kMemsRecordSize), record);
        }
    }
    if (c.erased == -1) {
        // The erase of sectors 0 and 1 never ran: the old image is whole.
        EXPECT_EQ(World().ReadFlash(kFlashStart, kProgramRegionSize), Bytes(kProgramRegionSize, kOldImageByte));
    }
    if (!c.eraseSent) {
        // Nothing written or erased anywhere the pass reaches.
        EXPECT_EQ(World().ReadFlash(kFlashStart, kProgramRegionSize), Bytes(kProgramRegionSize, kOldImageByte));
        EXPECT_EQ(World().ReadFlash(kMemsMarkerAddress, 4), Bytes(4, 0xFF));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, PassFaults,
    ::testing::Values(
        // The record's sector cannot be erased: nothing saved, nothing else touched.
        FaultCase{"SaveFails", false, "fault dfu stall match=ERASE", 0x0090, {}, -1, false, true},
        // The marker could not be read: no save, no erase, flash untouched.
        FaultCase{"MarkerReadFails", false, "fault dfu stall match=UPLOAD", 0x0090, {}, -1, false, false},
        FaultCase{"MarkerAddressTimesOut", false, "fault dfu no-answer match=SETADDR", 0x0090, {}, -1, false, false},
        // The record was saved, then the second sector's erase fails.
        FaultCase{"EraseFails", false, "fault dfu stall match=ERASE after=2", 0x0020, {}, 1, true, true},
        // Every block reads back different (after the marker's two reads).
        FaultCase{"ReadBackMismatch", true, "fault dfu corrupt-upload match=UPLOAD after=2 count=always", 0x0031, {5}, 2,
                  false, true},
        FaultCase{"LeaveFails", true, "fault dfu reset-fails", 0x0032, {5, 10}, 2, false, true}),
    [](const ::testing::TestParamInfo<FaultCase> &p) { return std::string(p.param.name); });

// The window gives the pass up (the stall rule, before it hands the route to an elevated
// restart) at some point of the pass: the pass goes no further at the boot loader, which
// stays in DFU mode for the instance that resumes the route, and reports nothing.
struct GiveUp {
    const char *name;
    int atProgress;     // 0: when the pass resets the window's timer, at its start
    long erases;        // erase commands sent in all
    bool imageWritten;
};
void PrintTo(const GiveUp &c, std::ostream *os) { *os << c.name; }

class GivingUpHost : public PassHost {
public:
    void SetWaitTimerTag(int value) override
    {
        PassHost::SetWaitTimerTag(value);
        if (atProgress == 0 && worker)
            worker->Terminate();
    }
    void SetProgressValue(int value) override
    {
        PassHost::SetProgressValue(value);
        if (value == atProgress && worker)
            worker->Terminate();
    }
    // Only touched on the GUI thread, inside Synchronize, while the worker waits there.
    EraseProgramVerifyThread *worker = nullptr;
    int atProgress = 0;
};

class GivenUpPass : public Pass, public ::testing::WithParamInterface<GiveUp> {};

TEST_P(GivenUpPass, GoesNoFurtherAtTheBootLoader)
{
    const GiveUp &c = GetParam();
    const auto record = PrepareFlash(false);
    GivingUpHost host;
    host.atProgress = c.atProgress;
    const int before = TThread::LiveCount();
    host.worker = TThread::CreateRunning<EraseProgramVerifyThread>(host);
    ASSERT_TRUE(RunEventsUntil([&] { return TThread::LiveCount() == before; }, 30000));
    host.worker = nullptr;

    EXPECT_EQ(host.Reports(), 0) << ::testing::PrintToString(host.log.Calls());
    EXPECT_EQ(host.successes, 0);
    const auto requests = DeviceRequests();
    EXPECT_EQ(Count(requests, "ERASE"), c.erases);
    // Beyond the record's and the marker's writes, the image's blocks.
    EXPECT_EQ(Count(requests, "DATA") > 2, c.imageWritten);
    EXPECT_EQ(Count(requests, "LEAVE"), 0);
    EXPECT_TRUE(Present("dfu1"));
    // The record was secured before the pass was given up.
    EXPECT_EQ(World().ReadFlash(kMemsRecordAddress, kMemsRecordSize), record);
    // The window's counter was handed back: a later erase no longer counts into it.
    const int erased = host.erased.load();
    EraseSectors(2, 1);
    EXPECT_EQ(host.erased.load(), erased);
}

INSTANTIATE_TEST_SUITE_P(Points, GivenUpPass,
                         ::testing::Values(GiveUp{"BeforeTheErase", 0, 1, false},
                                           GiveUp{"BeforeProgramming", 5, 3, false},
                                           GiveUp{"BeforeLeaving", 10, 3, true}),
                         [](const ::testing::TestParamInfo<GiveUp> &p) { return std::string(p.param.name); });

}  // namespace
