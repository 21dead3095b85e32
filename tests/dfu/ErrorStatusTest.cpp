// Error statuses that the boot loader reports in GETSTATUS after the work of a download
// (errERASE, errVERIFY, errADDRESS, errWRITE), a boot loader that refuses to leave, and
// the bounds on every wait of the engine: no control transfer without a time limit, no
// poll wait beyond a minute.
#include "DfuWorld.h"
#include "HexText.h"
#include "LibusbfuncsTestSeam.h"

#include <algorithm>
#include <chrono>
#include <thread>

using namespace dfutest;

namespace {

const std::vector<std::uint8_t> kMems = {'M', 'E', 'M', 'S'};

class ErrorStatus : public DfuWorld {
protected:
    void LoadImage(const std::vector<std::uint8_t> &bytes)
    {
        const std::string text = hextext::Image(bytes);
        ASSERT_EQ(LoadHexText(hextext::Bytes(text)), int(bytes.size()));
    }
    // The region ProgramImage writes, erased, and nothing else going on.
    void EraseRegion()
    {
        ASSERT_EQ(EraseSectors(0, 1), 5);
        Mark();
    }
    std::size_t Count(const Seq &requests, const std::string &what)
    {
        return std::size_t(std::count(requests.begin(), requests.end(), what));
    }
};

// One failing block: its work ends in dfuERROR. The status must be cleared before the
// settle's ABORT, or every retry meets a boot loader that refuses everything.
struct BlockError {
    std::string name;
    std::string fault;
    bool partlyWritten;   // the failed work left some of the block programmed
};
void PrintTo(const BlockError &c, std::ostream *os) { *os << c.name; }

class BlockErrors : public ErrorStatus, public ::testing::WithParamInterface<BlockError> {};

TEST_P(BlockErrors, OnceIsWrittenAgainAndVerifies)
{
    EraseRegion();
    const auto image = hextext::Pattern(5000, 31);
    LoadImage(image);
    World().Command(GetParam().fault + " match=DATA after=1");
    if (GetParam().partlyWritten && Strict("unerased-write")) {
        // Written again without an erase, the block fails with errPROG: the operation
        // ends with its failure (the README's test section).
        EXPECT_EQ(ProgramImage(), kDfuTransferFailed);
        EXPECT_EQ(LoadedImage.Position, 2048);
        return;
    }
    EXPECT_EQ(ProgramImage(), 1);
    EXPECT_EQ(Flash(0x08000000, 5000), image);
    const Seq requests = DeviceRequests();
    EXPECT_EQ(Count(requests, "DATA w3 l2048"), 2u) << "the failed block is written again";
    EXPECT_EQ(Count(requests, "CLRSTATUS"), 1u) << "only where the device is in dfuERROR";
    // The clear comes right after the settle's GETSTATUS that reported the error.
    const auto clear = std::find(requests.begin(), requests.end(), "CLRSTATUS");
    ASSERT_NE(clear, requests.end());
    EXPECT_EQ(*(clear - 1), "GETSTATUS");
    EXPECT_EQ(*(clear + 1), "ABORT");
}

TEST_P(BlockErrors, EveryTimeFailsTheOperation)
{
    EraseRegion();
    LoadImage(hextext::Pattern(5000, 32));
    World().Command(GetParam().fault + " match=DATA after=1 count=always");
    EXPECT_EQ(ProgramImage(), kDfuTransferFailed);
    EXPECT_EQ(LoadedImage.Position, 2048) << "it stops at the block that never verified";
}

INSTANTIATE_TEST_SUITE_P(Program, BlockErrors,
                         ::testing::Values(BlockError{"Verify", "fault dfu verify-error", true},
                                           BlockError{"Address", "fault dfu address-error", false},
                                           BlockError{"Write", "fault dfu error-status value=0x03", false}),
                         [](const ::testing::TestParamInfo<BlockError> &param) { return param.param.name; });

// The erase's own result is the command's: an erase that fails in its work is seen by
// the read-back of the blocks programmed over it, so the pass ends with the program
// step's failure, never with a success over a sector that still holds old data.
TEST_F(ErrorStatus, EraseErrorIsCaughtByTheReadBack)
{
    FillFlash(0x08000000, 0x8000, 0x00);
    World().Command("fault dfu erase-error match=ERASE after=1");
    EXPECT_EQ(EraseSectors(0, 1), 5);
    EXPECT_NE(Flash(0x08004000, 0x4000), std::vector<std::uint8_t>(0x4000, 0xFF)) << "the second sector was left half erased";
    World().Command("clear-faults dfu");
    LoadImage(hextext::Pattern(0x8000, 33));
    EXPECT_EQ(ProgramImage(), kDfuTransferFailed);
}

struct SaveError {
    std::string name;
    std::string fault;
    int result;
};
void PrintTo(const SaveError &c, std::ostream *os) { *os << c.name; }

class SaveErrors : public ErrorStatus, public ::testing::WithParamInterface<SaveError> {};

// At every error the record stays where it was, and a marker is only ever in place over
// a record equal to its source; a later save on a good device secures it.
TEST_P(SaveErrors, MarkerOnlyOverTheRightRecord)
{
    const auto source = hextext::Pattern(kMemsRecordSize, 34);
    SetFlash(kMemsSourceAddress, source);
    FillFlash(kMemsMarkerAddress, 0x100, 0x00);
    World().Command(GetParam().fault);
    EXPECT_EQ(SaveMemsRecord(), GetParam().result);
    EXPECT_EQ(Flash(kMemsSourceAddress, kMemsRecordSize), source);
    if (Flash(kMemsMarkerAddress, 4) == kMems) {
        EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source);
    }
    World().Command("clear-faults dfu");
    if (CheckMemsMarker() != 1) {
        EXPECT_EQ(SaveMemsRecord(), 1);
    }
    EXPECT_EQ(CheckMemsMarker(), 1);
    EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source);
}

INSTANTIATE_TEST_SUITE_P(
    Save, SaveErrors,
    ::testing::Values(SaveError{"Erase", "fault dfu erase-error match=ERASE", kDfuTransferFailed},
                      SaveError{"RecordVerify", "fault dfu verify-error match=DATA", kDfuTransferFailed},
                      SaveError{"RecordAddress", "fault dfu address-error match=DATA", kDfuTransferFailed},
                      // The marker's own write ends in an error status: the save fails, and
                      // the next pass finds no whole marker and saves again from the
                      // untouched source.
                      SaveError{"MarkerVerify", "fault dfu verify-error match=DATA after=1 value=1", kDfuTransferFailed}),
    [](const ::testing::TestParamInfo<SaveError> &param) { return param.param.name; });

// A boot loader that refuses the zero-length download stays in DFU mode. The leave's
// result comes from the reset alone, so LeaveDfu reports 1; the pass then waits for the
// device in application mode and ends with its own time-out. The boot loader stays
// usable.
struct RefusedLeave {
    std::string name;
    std::string fault;
};
void PrintTo(const RefusedLeave &c, std::ostream *os) { *os << c.name; }

class LeaveRefused : public ErrorStatus, public ::testing::WithParamInterface<RefusedLeave> {};

TEST_P(LeaveRefused, StaysInDfuModeAndUsable)
{
    World().Command(GetParam().fault);
    EXPECT_EQ(LeaveDfu(), 1);
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(300)));
    EXPECT_TRUE(Present("dfu1")) << "a boot loader that did not leave stays on the bus";
    for (const auto &e : World().TranscriptSinceMark())
        EXPECT_NE(e.kind, "leave");
    World().Command("clear-faults dfu");
    SetFlash(kMemsMarkerAddress, kMems);
    EXPECT_EQ(CheckMemsMarker(), 1);
}

INSTANTIATE_TEST_SUITE_P(Leave, LeaveRefused,
                         ::testing::Values(RefusedLeave{"Stalled", "fault dfu stall match=LEAVE"},
                                           RefusedLeave{"Unanswered", "fault dfu no-answer match=LEAVE"}),
                         [](const ::testing::TestParamInfo<RefusedLeave> &param) { return param.param.name; });

// ---- bounded waits

// No control transfer may wait forever: a device that stops answering a data download or
// a read-back ends the transfer at a limit that no working device comes near.
TEST_F(ErrorStatus, EveryTransferHasAFiniteTimeLimit)
{
    SetFlash(kMemsSourceAddress, hextext::Pattern(kMemsRecordSize, 35));
    EXPECT_EQ(CheckDfuAccess(), 1);
    const int saved = SaveMemsRecord();
    EXPECT_EQ(saved, 1);
    EXPECT_EQ(EraseSectors(0, 1), 5);
    LoadImage(hextext::Pattern(3000, 36));
    EXPECT_EQ(ProgramImage(), 1);
    const auto transfers = Transfers();
    ASSERT_GT(transfers.size(), 40u);
    std::size_t data = 0, readBacks = 0;
    for (const auto &t : transfers) {
        EXPECT_GT(t.timeout, 0u) << Describe(t) << ": no time limit";
        EXPECT_LE(t.timeout, 100000u) << Describe(t);
        data += t.request == kDfuDnload && t.value >= 2;
        readBacks += t.request == kDfuUpload && t.length == 2048;
    }
    EXPECT_EQ(data, saved == 1 ? 4u : 2u) << "the record, the marker and two blocks";
    EXPECT_EQ(readBacks, 2u);
}

// A poll time above a minute is far beyond any erase or write this program asks for:
// it reads as a failed status (state 0, no wait) instead of hours of sleep.
TEST_F(ErrorStatus, PollTimeAboveAMinuteIsAFailedStatus)
{
    libusb_device_handle *h = OpenHandle();
    ASSERT_NE(h, nullptr);
    struct Case {
        long reported;
        std::uint8_t state;
        std::size_t waits;
    };
    // 0x010000 uses the third byte: it is refused, not read as 0.
    for (const Case c : {Case{60000, 2, 1}, Case{60001, 0, 0}, Case{0x010000, 0, 0}, Case{0xFFFFFF, 0, 0}}) {
        SCOPED_TRACE("bwPollTimeout " + std::to_string(c.reported));
        if (RealTiming() && c.waits > 0)
            continue;   // a real minute's sleep is not worth it here
        World().Command("fault dfu poll-timeout match=GETSTATUS value=" + std::to_string(c.reported));
        Mark();
        EXPECT_EQ(DfuGetStatus(h), c.state);
        ASSERT_EQ(Waits().size(), c.waits);
        if (c.waits > 0) {
            EXPECT_EQ(Waits()[0].ms, std::uint32_t(c.reported));
        }
    }
}

TEST_F(ErrorStatus, NoOperationSleepsAnHourOfPollTime)
{
    World().Command("fault dfu poll-timeout match=GETSTATUS value=3600000 count=always");
    SetFlash(kMemsMarkerAddress, kMems);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CheckMemsMarker(), 1);
    EXPECT_EQ(EraseSectors(0, 0), 5);
    EXPECT_TRUE(Waits().empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, testtime::Scaled(std::chrono::seconds(30)));
}

}  // namespace
