// SaveMemsRecord under a power cut after each single request it sends, then run again on
// the same flash after power returns: at every cut either the marker is absent or the
// record at 0x08008004 equals the source at 0x08020004, and the source is never written.
#include "DfuWorld.h"
#include "HexText.h"

#include <algorithm>
#include <chrono>
#include <thread>

using namespace dfutest;

namespace {

const std::vector<std::uint8_t> kMems = {'M', 'E', 'M', 'S'};

class PowerCut : public DfuWorld {
protected:
    void Prepare()
    {
        SetFlash(kMemsSourceAddress, source);
        // An old record from before, and no marker.
        SetFlash(kMemsMarkerAddress, {'O', 'L', 'D', '!'});
        FillFlash(kMemsRecordAddress, kMemsRecordSize, 0x33);
    }

    ::testing::AssertionResult Consistent()
    {
        if (Flash(kMemsSourceAddress, kMemsRecordSize) != source)
            return ::testing::AssertionFailure() << "the source was written";
        if (Flash(kMemsMarkerAddress, 4) == kMems && Flash(kMemsRecordAddress, kMemsRecordSize) != source)
            return ::testing::AssertionFailure() << "marker present over a record that differs from the source";
        return ::testing::AssertionSuccess();
    }

    void WaitGone()
    {
        testtime::WaitUntil([this] { return !Present("dfu1"); }, 2000);
    }

    std::vector<std::uint8_t> source = hextext::Pattern(kMemsRecordSize, 21);
};

TEST_F(PowerCut, AfterEveryRequestOfSaveMemsRecord)
{
    Prepare();
    ASSERT_EQ(SaveMemsRecord(), 1);
    const Seq full = DeviceRequests();
    const std::size_t requests = full.size();
    ASSERT_GT(requests, 30u);
    // The marker's download: the settle after it is not tested, so from here on a cut
    // may end in 1 with the marker not yet written (the next pass then saves again).
    const auto marker = std::find(full.rbegin(), full.rend(), "DATA w2 l4");
    ASSERT_NE(marker, full.rend());
    const std::size_t markerIndex = std::size_t(full.rend() - marker) - 1;

    for (std::size_t cut = 0; cut < requests; ++cut) {
        SCOPED_TRACE("power cut after request " + std::to_string(cut + 1) + " of " + std::to_string(requests));
        EnsurePlugged("dfu1");
        World().Command("clear-faults dfu");
        Prepare();
        World().Command("fault dfu power-cut after=" + std::to_string(cut));
        Mark();
        const int result = SaveMemsRecord();
        const Seq seen = DeviceRequests();
        ASSERT_GE(seen.size(), cut + 1) << "result " << result << ", the device saw " << ::testing::PrintToString(seen);
        if (cut < markerIndex) {
            EXPECT_LT(result, 1) << "a cut before the marker's download cannot end in success";
        }
        EXPECT_TRUE(Consistent());

        // Power back: the worker's MEMS step on the same flash.
        WaitGone();
        World().Command("clear-faults dfu");
        EnsurePlugged("dfu1");
        if (CheckMemsMarker() != 1) {
            EXPECT_EQ(SaveMemsRecord(), 1);
        }
        EXPECT_EQ(CheckMemsMarker(), 1);
        EXPECT_TRUE(Consistent());
        EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source);
        if (HasFailure())
            break;
    }
}

}  // namespace
