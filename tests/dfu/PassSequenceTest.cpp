// The flash operations one after another in the order the erase-program-verify pass
// calls them, back to back as the pass does, on one boot loader: the outcome of the
// whole, and what the flash holds after it. Whatever the device's behaviour, a pass
// that ends in success has the image and the secured record in place, and one that
// fails leaves the source record untouched and no marker over a wrong record. Prints
// the step each run ended at, for the README's test section.
#include "DfuWorld.h"
#include "HexText.h"

#include <chrono>
#include <cstdio>
#include <thread>

using namespace dfutest;

namespace {

const std::vector<std::uint8_t> kMems = {'M', 'E', 'M', 'S'};

class Pass : public DfuWorld {};

TEST_F(Pass, OperationsInTheWorkersOrder)
{
    const auto image = hextext::Pattern(0x6000, 41);
    const std::string text = hextext::Image(image);
    const auto source = hextext::Pattern(kMemsRecordSize, 42);
    const std::string strict = World().Command("dfu-strict");
    int done = 0;
    const int runs = 3;
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        Replug("dfu1");
        FillFlash(0x08000000, 0x30000, 0x00);   // an old image and an old copy, no marker
        SetFlash(kMemsSourceAddress, source);
        // The second run starts with the marker in place, as after a pass that failed later.
        if (run == 1) {
            SetFlash(kMemsRecordAddress, source);
            SetFlash(kMemsMarkerAddress, kMems);
        }
        ASSERT_EQ(LoadHexText(hextext::Bytes(text)), int(image.size()));
        Mark();
        const auto start = std::chrono::steady_clock::now();
        const PassOutcome outcome = RunServicePass(text);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ figure ] pass on a boot loader (%s, strict %s), marker %s: %s, code 0x%04X, %.2f s\n",
                    RealTiming() ? "stm32f4" : "fast", strict.c_str(), run == 1 ? "in place" : "missing", outcome.step,
                    unsigned(outcome.code), s);
        // The boot loader may have left: its flash is still the world's to read.
        EXPECT_EQ(Flash(kMemsSourceAddress, kMemsRecordSize), source) << "the source is never written";
        if (Flash(kMemsMarkerAddress, 4) == kMems) {
            EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source) << "a marker only over the right record";
        }
        if (outcome.code == 0) {
            ++done;
            EXPECT_EQ(Flash(0x08000000, image.size()), image);
            EXPECT_EQ(Flash(kMemsMarkerAddress, 4), kMems);
            bool left = false;
            for (const auto &e : World().TranscriptSinceMark())
                left = left || e.kind == "leave";
            EXPECT_TRUE(left) << "a pass that succeeded made the boot loader leave";
        }
        EXPECT_LT(s, 60.0) << "no step waits without bound";
    }
    // Every strict behaviour lets every pass through: the engine waits until the device
    // has done its work.
    EXPECT_EQ(done, runs);
}

// A marker read that tore, came back with a byte changed, or failed, over a secured
// record whose source has changed since: the pass ends with its MEMS code before
// anything is erased or written.
TEST_F(Pass, MarkerReadThatIsNoAnswerLeavesTheFlashUntouched)
{
    const auto image = hextext::Pattern(0x2000, 43);
    const std::string text = hextext::Image(image);
    ASSERT_EQ(LoadHexText(hextext::Bytes(text)), int(image.size()));
    for (const char *fault : {"fault dfu short-upload match=UPLOAD count=1 value=2",
                              "fault dfu corrupt-upload match=UPLOAD count=1 value=3",
                              "fault dfu stall match=UPLOAD count=1"}) {
        SCOPED_TRACE(fault);
        Replug("dfu1");
        FillFlash(0x08000000, 0x40000, 0x00);
        SetFlash(kMemsMarkerAddress, kMems);
        SetFlash(kMemsRecordAddress, hextext::Pattern(kMemsRecordSize, 44));
        SetFlash(kMemsSourceAddress, hextext::Pattern(kMemsRecordSize, 45));
        const auto before = Flash(0x08000000, 0x40000);
        World().Command(fault);
        Mark();
        const PassOutcome outcome = RunServicePass(text);
        EXPECT_EQ(outcome.code, 0x90) << outcome.step;
        EXPECT_TRUE(Flash(0x08000000, 0x40000) == before) << "the flash changed";
        for (const auto &r : DeviceRequests())
            EXPECT_TRUE(r.rfind("ERASE", 0) != 0 && r.rfind("DATA", 0) != 0) << r;
    }
}

}  // namespace
