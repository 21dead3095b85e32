// The flash operations against the simulated boot loader through the real libusb: each
// operation's whole request sequence once, its result codes, and what the flash holds
// afterwards.
#include "DfuWorld.h"
#include "HexText.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace dfutest;

namespace {

const std::vector<std::uint8_t> kMems = {'M', 'E', 'M', 'S'};

// The cycle's start on an idle device, and its end (not a request on the wire).
const Seq kIdleStart = {"GETSTATE"};
const Seq kCycleCalls = {"init", "get_device_list", "open", "free_device_list", "claim_interface"};
const Seq kCycleEnd = {"release_interface", "close", "exit"};

// The calls of one cycle around its transfers, with the transfers folded into one
// "control..." entry.
Seq Skeleton(const Seq &names)
{
    Seq out;
    for (const auto &n : names)
        if (n != "control" || out.empty() || out.back() != "control...")
            out.push_back(n == "control" ? "control..." : n);
    return out;
}

class FlashOperations : public DfuWorld {
protected:
    void LoadImage(const std::vector<std::uint8_t> &bytes)
    {
        const std::string text = hextext::Image(bytes);
        ASSERT_EQ(LoadHexText(hextext::Bytes(text)), int(bytes.size()));
    }
    // The DFU requests as the device saw them. On a boot loader that is slow and silent
    // while it works, GETSTATUS is asked as often as the work takes, and those the host
    // gave up on while one was held never reach it: each run of them counts as one.
    Seq Requests() { return SlowErase() ? FoldPolls(DeviceRequests()) : DeviceRequests(); }
    Seq Expect(const Seq &sequence) { return SlowErase() ? FoldPolls(sequence) : sequence; }
};

TEST_F(FlashOperations, CheckDfuAccessSequence)
{
    EXPECT_EQ(CheckDfuAccess(), 1);
    EXPECT_EQ(DeviceRequests(), kIdleStart + SetAddr(0x08010000) + Settle() + Upload(2, 16));
    EXPECT_TRUE(MatchesRequestTable(Transfers(), kDfuLongUploadTimeoutMs));
    EXPECT_EQ(Skeleton(CallNames()), kCycleCalls + Seq{"control..."} + kCycleEnd);
}

TEST_F(FlashOperations, CheckDfuAccessIgnoresItsRead)
{
    World().Command("fault dfu stall match=UPLOAD");
    EXPECT_EQ(CheckDfuAccess(), 1);
    EXPECT_EQ(DeviceEntries().back().outcome, "stall");
}

TEST_F(FlashOperations, CheckMemsMarkerSequenceAndAnswers)
{
    // "Secured" on two reads, each through a pointer of its own; "no marker" on three.
    const Seq read = SetAddr(0x08008000) + Settle() + Upload(2, 4);
    SetFlash(kMemsMarkerAddress, kMems);
    EXPECT_EQ(CheckMemsMarker(), 1);
    EXPECT_EQ(DeviceRequests(), kIdleStart + read + Seq{"ABORT"} + read);
    EXPECT_TRUE(MatchesRequestTable(Transfers(), kDfuUploadTimeoutMs));

    SetFlash(kMemsMarkerAddress, {'M', 'E', 'M', 'X'});
    Mark();
    EXPECT_EQ(CheckMemsMarker(), 0);
    // (The cycle finds the device where the last read left it, and ends the upload.)
    EXPECT_EQ(DeviceRequests(), (Seq{"GETSTATE", "ABORT"} + read + Seq{"ABORT"} + read + Seq{"ABORT"} + read));
    SetFlash(kMemsMarkerAddress, {'S', 'M', 'E', 'M'});
    EXPECT_EQ(CheckMemsMarker(), 0);
    FillFlash(kMemsMarkerAddress, 4, 0xFF);
    EXPECT_EQ(CheckMemsMarker(), 0);
}

TEST_F(FlashOperations, CheckMemsMarkerFailedRead)
{
    SetFlash(kMemsMarkerAddress, kMems);
    World().Command("fault dfu stall match=UPLOAD");
    EXPECT_EQ(CheckMemsMarker(), kDfuTransferFailed);
}

class SaveMems : public FlashOperations {
protected:
    void SetUp() override
    {
        FlashOperations::SetUp();
        if (IsSkipped())
            return;
        source = hextext::Pattern(kMemsRecordSize, 7);
        SetFlash(kMemsSourceAddress, source);
        // An old, unsecured copy and no marker.
        FillFlash(kMemsMarkerAddress, 0x100, 0x00);
        Mark();
    }
    std::vector<std::uint8_t> source;
};

TEST_F(SaveMems, WholeSequenceAndFlash)
{
    EXPECT_EQ(SaveMemsRecord(), 1);
    // The source read three times, each through a pointer of its own, before anything is
    // erased; the marker read back twice after its write.
    const Seq readSource = SetAddr(0x08020004) + Settle() + Upload(2, 64) + Settle();
    const Seq readMarker = SetAddr(0x08008000) + Settle() + Upload(2, 4) + Settle();
    const Seq expected = kIdleStart + readSource + readSource + readSource + Erase(0x08008000) + SetAddr(0x08008004) +
                         Settle() + Data(2, 64) + Settle() + SetAddr(0x08008004) + Settle() + Upload(2, 64) +
                         Settle() + SetAddr(0x08008000) + Settle() + Data(2, 4) + Settle() + readMarker + readMarker;
    EXPECT_EQ(Requests(), Expect(expected));
    EXPECT_TRUE(MatchesRequestTable(Transfers(), kDfuUploadTimeoutMs));

    // The data sent is the record, then the marker.
    std::vector<std::vector<std::uint8_t>> sent;
    for (const auto &t : Transfers())
        if (t.request == kDfuDnload && t.value == 2)
            sent.push_back(t.out);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], source);
    EXPECT_EQ(sent[1], kMems);

    EXPECT_EQ(Flash(kMemsMarkerAddress, 4), kMems);
    EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source);
    EXPECT_EQ(Flash(kMemsRecordAddress + kMemsRecordSize, 0x100), std::vector<std::uint8_t>(0x100, 0xFF))
        << "the sector was erased before the copy";
    EXPECT_EQ(Flash(kMemsSourceAddress, kMemsRecordSize), source);
    EXPECT_EQ(CheckMemsMarker(), 1);
}

struct SaveFailure {
    std::string name;
    std::vector<std::string> faults;
    int result;
    bool nothingErased = false;
};
void PrintTo(const SaveFailure &c, std::ostream *os) { *os << c.name; }

class SaveMemsFailures : public SaveMems, public ::testing::WithParamInterface<SaveFailure> {};

TEST_P(SaveMemsFailures, LeaveNoMarker)
{
    for (const auto &f : GetParam().faults)
        World().Command(f);
    EXPECT_EQ(SaveMemsRecord(), GetParam().result);
    EXPECT_NE(Flash(kMemsMarkerAddress, 4), kMems);
    if (GetParam().nothingErased) {
        EXPECT_EQ(Flash(kMemsMarkerAddress, 0x100), std::vector<std::uint8_t>(0x100, 0x00))
            << "the record's sector is erased only after the source was read twice alike";
    }
    EXPECT_EQ(Flash(kMemsSourceAddress, kMemsRecordSize), source) << "the source is never written";
    World().Command("clear-faults dfu");
    EXPECT_NE(CheckMemsMarker(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaveMemsFailures,
    // The UPLOADs of a save: the source twice (0, 1), the copy's read-back (2), the
    // marker's (3); its Set Address Pointers: the source twice, the copy, its read-back,
    // the marker (4), the marker's read-back.
    ::testing::Values(SaveFailure{"SourceReadFails", {"fault dfu stall match=UPLOAD"}, kDfuTransferFailed, true},
                      // A read of fewer than 64 bytes would secure a padded record.
                      SaveFailure{"SourceReadShort", {"fault dfu short-upload match=UPLOAD value=10"}, kDfuTransferFailed, true},
                      SaveFailure{"SecondSourceReadFails", {"fault dfu stall match=UPLOAD after=1"}, kDfuTransferFailed, true},
                      // One read that came back changed must not become the secured record.
                      SaveFailure{"SourceReadsDiffer", {"fault dfu corrupt-upload match=UPLOAD after=1 value=5"},
                                  kDfuRecordMismatch, true},
                      SaveFailure{"EraseFails", {"fault dfu stall match=ERASE"}, kDfuEraseFailed},
                      SaveFailure{"RecordWriteFails", {"fault dfu stall match=DATA"}, kDfuTransferFailed},
                      SaveFailure{"ReadBackFails", {"fault dfu stall match=UPLOAD after=2"}, kDfuTransferFailed},
                      SaveFailure{"ReadBackShort", {"fault dfu short-upload match=UPLOAD after=2 value=63"}, kDfuTransferFailed},
                      SaveFailure{"ReadBackDiffers", {"fault dfu corrupt-upload match=UPLOAD after=2 value=5"}, kDfuRecordMismatch},
                      SaveFailure{"MarkerWriteFails", {"fault dfu stall match=DATA after=1"}, kDfuTransferFailed},
                      SaveFailure{"FirstAddressTimesOut", {"fault dfu no-answer match=SETADDR"}, kDfuAddressTimeout, true},
                      SaveFailure{"MarkerAddressTimesOut", {"fault dfu no-answer match=SETADDR after=4"}, kDfuAddressTimeout},
                      // The device refuses the pointer: nothing is read or written where
                      // it may still point.
                      SaveFailure{"SourceAddressRefused", {"fault dfu stall match=SETADDR"}, kDfuTransferFailed, true},
                      SaveFailure{"MarkerAddressRefused", {"fault dfu stall match=SETADDR after=4"}, kDfuTransferFailed}),
    [](const ::testing::TestParamInfo<SaveFailure> &param) { return param.param.name; });

class EraseSteps : public FlashOperations {
protected:
    void SetUp() override
    {
        FlashOperations::SetUp();
        if (IsSkipped())
            return;
        FillFlash(0x08000000, 3 * 0x4000, 0x00);
        counter = -7;
        SetErasedSectorsCounter(&counter);
        Mark();
    }
    bool Erased(int step)
    {
        return Flash(0x08000000 + std::uint32_t(step) * 0x4000, 0x4000) == std::vector<std::uint8_t>(0x4000, 0xFF);
    }
    std::atomic<std::int32_t> counter{0};
};

TEST_F(EraseSteps, FirstTwoSectors)
{
    EXPECT_EQ(EraseSectors(0, 1), 5);
    EXPECT_EQ(counter.load(), 2);
    EXPECT_EQ(Requests(), Expect(kIdleStart + Erase(0x08000000) + Erase(0x08004000)));
    EXPECT_TRUE(MatchesRequestTable(Transfers(), kDfuUploadTimeoutMs));
    EXPECT_TRUE(Erased(0));
    EXPECT_TRUE(Erased(1));
    EXPECT_FALSE(Erased(2)) << "nothing beyond the last step";
}

TEST_F(EraseSteps, NothingWhenFirstIsAboveLast)
{
    EXPECT_EQ(EraseSectors(2, 1), 0);
    EXPECT_EQ(counter.load(), 0);
    EXPECT_EQ(DeviceRequests(), kIdleStart);
    EXPECT_EQ(Skeleton(CallNames()), kCycleCalls + Seq{"control..."} + kCycleEnd) << "the cycle still runs";
}

TEST_F(EraseSteps, FailingSecondCommandStopsWithItsCode)
{
    World().Command("fault dfu stall match=ERASE after=1");
    EXPECT_EQ(EraseSectors(0, 2), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(counter.load(), 1);
    const Seq requests = DeviceRequests();
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](auto &r) { return r.rfind("ERASE", 0) == 0; }), 2)
        << "no third command after the failure";
    EXPECT_TRUE(Erased(0));
    EXPECT_FALSE(Erased(1));
}

TEST_F(EraseSteps, CounterResetEvenWithoutABootLoader)
{
    Unplug("dfu1");
    EXPECT_EQ(EraseSectors(0, 1), kDfuNoBootLoader);
    EXPECT_EQ(counter.load(), 0);
}

// The erase command's libusb error, in place of the device's answer.
decltype(&::libusb_control_transfer) eraseForward = nullptr;
int eraseFailure = 0;

int FailingEraseControl(libusb_device_handle *handle, std::uint8_t type, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, unsigned char *data, std::uint16_t length, unsigned int timeout)
{
    if (type == kDfuRequestOut && request == kDfuDnload && value == 0 && length == 5 && data && data[0] == kDfuseErase)
        return eraseFailure;
    return eraseForward(handle, type, request, value, index, data, length, timeout);
}

// EraseSectors' own -1 and -5 share their values with LIBUSB_ERROR_IO and
// LIBUSB_ERROR_NOT_FOUND of a failed erase command: the outcome tells which it was.
TEST_F(EraseSteps, OutcomeTellsACommandsLibusbErrorFromItsOwnResult)
{
    const LibusbSlots real = GetLibusbSlots();
    eraseForward = real.control_transfer;
    LibusbSlots failing = real;
    failing.control_transfer = &FailingEraseControl;
    for (const int error : {LIBUSB_ERROR_IO, LIBUSB_ERROR_NOT_FOUND}) {
        SCOPED_TRACE(LibusbErrorName(error));
        eraseFailure = error;
        SetLibusbSlots(failing);
        const EraseOutcome outcome = EraseSectorsOutcome(0, 1);
        SetLibusbSlots(real);
        EXPECT_EQ(outcome.Result, error);
        EXPECT_TRUE(outcome.CommandFailed);
        EXPECT_EQ(outcome.Meaning(), "an erase command failed: " + LibusbErrorName(error));
        EXPECT_EQ(counter.load(), 0);
    }
    const EraseOutcome done = EraseSectorsOutcome(0, 0);
    EXPECT_EQ(done.Result, kEraseDone);
    EXPECT_FALSE(done.CommandFailed);
    Unplug("dfu1");
    const EraseOutcome none = EraseSectorsOutcome(0, 1);
    EXPECT_EQ(none.Result, kEraseNoBootLoader);
    EXPECT_FALSE(none.CommandFailed);
    EXPECT_EQ(none.Meaning(), "no boot loader attached");
}

class Program : public FlashOperations {
protected:
    void SetUp() override
    {
        FlashOperations::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(EraseSectors(0, 1), 5);
        Mark();
    }
};

TEST_F(Program, ImageOf5000BytesGoesAsThreeBlocks)
{
    const auto image = hextext::Pattern(5000, 3);
    LoadImage(image);
    EXPECT_EQ(ProgramImage(), 1);
    Seq expected = kIdleStart + SetAddr(0x08000000) + Settle();
    const int lengths[] = {2048, 2048, 904};
    for (int b = 0; b < 3; ++b)
        expected = expected + SetAddr(0x08000000) + Seq{"GETSTATUS", "GETSTATUS"} + Data(b + 2, lengths[b]) + Settle() +
                   Upload(b + 2, 2048) + Seq{"ABORT"};
    EXPECT_EQ(DeviceRequests(), expected);
    EXPECT_TRUE(MatchesRequestTable(Transfers(), kDfuLongUploadTimeoutMs));
    EXPECT_EQ(Flash(0x08000000, 5000), image);
    EXPECT_EQ(Flash(0x08000000 + 5000, 0x8000 - 5000), std::vector<std::uint8_t>(0x8000 - 5000, 0xFF));
    EXPECT_EQ(LoadedImage.Position, 0);
    EXPECT_EQ(LoadedImage.BlockCounter, 0);
}

TEST_F(Program, ZeroLengthImage)
{
    LoadImage({});
    EXPECT_EQ(ProgramImage(), 1);
    EXPECT_EQ(DeviceRequests(), kIdleStart + SetAddr(0x08000000) + Settle());
}

TEST_F(Program, BlockReadBackWrongOnceIsWrittenAgain)
{
    const auto image = hextext::Pattern(5000, 4);
    LoadImage(image);
    World().Command("fault dfu corrupt-upload match=UPLOAD after=1 value=100");
    EXPECT_EQ(ProgramImage(), 1);
    const Seq requests = DeviceRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DATA w2 l2048"), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DATA w3 l2048"), 2);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DATA w4 l904"), 1);
    EXPECT_EQ(Flash(0x08000000, 5000), image);
}

TEST_F(Program, TwoMismatchesInARowGiveUp)
{
    LoadImage(hextext::Pattern(5000, 5));
    World().Command("fault dfu corrupt-upload match=UPLOAD after=1 count=2");
    EXPECT_EQ(ProgramImage(), kDfuTransferFailed);
    const Seq requests = DeviceRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DATA w3 l2048"), 2);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "DATA w4 l904"), 0);
    EXPECT_EQ(LoadedImage.Position, 2048) << "a failure keeps the position";
    EXPECT_EQ(LoadedImage.BlockCounter, 1);
}

// The read-back buffer still holds the previous block. When a block's upload fails,
// that content must not verify the block: here both blocks are equal, the second
// block's downloads and read-backs all fail, and the operation must not report
// success for a block that never reached the flash.
TEST_F(Program, FailedReadBackNeverPassesABlock)
{
    const auto half = hextext::Pattern(2048, 6);
    auto image = half;
    image.insert(image.end(), half.begin(), half.end());
    LoadImage(image);
    World().Command("fault dfu stall match=DATA after=1 count=always");
    World().Command("fault dfu stall match=UPLOAD after=1 count=always");
    EXPECT_EQ(ProgramImage(), kDfuTransferFailed);
    EXPECT_EQ(Flash(0x08000800, 2048), std::vector<std::uint8_t>(2048, 0xFF));
}

TEST_F(Program, ShortReadBackIsReadAgain)
{
    const auto image = hextext::Pattern(4096, 8);
    LoadImage(image);
    World().Command("fault dfu short-upload match=UPLOAD after=1 value=1000");
    EXPECT_EQ(ProgramImage(), 1);
    const Seq requests = DeviceRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "UPLOAD w3 l2048"), 2);
    EXPECT_EQ(Flash(0x08000000, 4096), image);
}

TEST_F(Program, ImageOutsideTheErasedRegionIsRefusedBeforeAnyRequest)
{
    LoadImage(hextext::Pattern(0x8001));
    EXPECT_EQ(ProgramImage(), kDfuTransferFailed);
    const std::string elsewhere = hextext::Join({hextext::Linear(0x0801), hextext::Data(0, {1, 2}), hextext::End()});
    ASSERT_EQ(LoadHexText(hextext::Bytes(elsewhere)), 2);
    EXPECT_EQ(ProgramImage(), kDfuTransferFailed);
    EXPECT_TRUE(DeviceRequests().empty());
    EXPECT_TRUE(Calls().empty());
}

TEST_F(Program, WholeRegion)
{
    const auto image = hextext::Pattern(0x8000, 9);
    LoadImage(image);
    EXPECT_EQ(ProgramImage(), 1);
    EXPECT_EQ(Flash(0x08000000, 0x8000), image);
}

// Data downloads that fail in the host (never reaching the device) while the flash
// already holds the image, so every read-back matches: only the download-failure count
// decides. It may reach 10 in a row, the 11th ends the operation, and a download that
// succeeds starts the count again.
struct DownloadFailureCase {
    std::string name;
    int blocks;
    std::vector<int> failing;  // the data downloads (0 = first) that fail
    int result;
    int dataAttempts;          // data downloads the engine made
};
void PrintTo(const DownloadFailureCase &c, std::ostream *os) { *os << c.name; }

decltype(&::libusb_control_transfer) forwardControl = nullptr;
std::vector<int> failingDownloads;
int dataDownloadsSeen = 0;

int FailingDataControl(libusb_device_handle *h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                       unsigned char *data, uint16_t length, unsigned int timeout)
{
    if (type == kDfuRequestOut && request == kDfuDnload && value >= 2) {
        const int attempt = dataDownloadsSeen++;
        if (std::find(failingDownloads.begin(), failingDownloads.end(), attempt) != failingDownloads.end())
            return LIBUSB_ERROR_IO;
    }
    return forwardControl(h, type, request, value, index, data, length, timeout);
}

std::vector<int> Range(int from, int to)
{
    std::vector<int> out;
    for (int i = from; i < to; ++i)
        out.push_back(i);
    return out;
}

class DownloadFailures : public Program, public ::testing::WithParamInterface<DownloadFailureCase> {
protected:
    void TearDown() override
    {
        if (forwardControl) {
            LibusbSlots slots = GetLibusbSlots();
            slots.control_transfer = forwardControl;
            SetLibusbSlots(slots);
            forwardControl = nullptr;
        }
        Program::TearDown();
    }
};

TEST_P(DownloadFailures, CountDecides)
{
    const DownloadFailureCase &c = GetParam();
    const auto image = hextext::Pattern(std::size_t(c.blocks) * 2048, 12);
    LoadImage(image);
    SetFlash(0x08000000, image);
    LibusbSlots slots = GetLibusbSlots();
    forwardControl = slots.control_transfer;
    slots.control_transfer = &FailingDataControl;
    SetLibusbSlots(slots);
    failingDownloads = c.failing;
    dataDownloadsSeen = 0;
    Mark();

    EXPECT_EQ(ProgramImage(), c.result);
    EXPECT_EQ(dataDownloadsSeen, c.dataAttempts);
    const Seq requests = DeviceRequests();
    const auto uploads = std::count_if(requests.begin(), requests.end(), [](auto &r) { return r.rfind("UPLOAD", 0) == 0; });
    // Every block is read back, also after its download failed; the one that ends the
    // operation is not.
    EXPECT_EQ(uploads, c.result == 1 ? c.blocks : c.dataAttempts - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Program, DownloadFailures,
    ::testing::Values(DownloadFailureCase{"TenInARowAreBorne", 11, Range(0, 10), 1, 11},
                      DownloadFailureCase{"EleventhInARowGivesUp", 12, Range(0, 11), kDfuTransferFailed, 11},
                      DownloadFailureCase{"SuccessStartsTheCountAgain", 16, [] {
                                              auto f = Range(0, 10);
                                              auto more = Range(11, 16);
                                              f.insert(f.end(), more.begin(), more.end());
                                              return f;
                                          }(),
                                          1, 16}),
    [](const ::testing::TestParamInfo<DownloadFailureCase> &param) { return param.param.name; });

TEST_F(FlashOperations, LeaveDfuSequence)
{
    EXPECT_EQ(LeaveDfu(), 1);
    EXPECT_EQ(DeviceRequests(), (kIdleStart + SetAddr(0x08000000) + Seq{"GETSTATUS", "GETSTATUS", "LEAVE", "GETSTATUS"}));
    EXPECT_TRUE(MatchesRequestTable(Transfers(), kDfuUploadTimeoutMs));
    bool reset = false;
    for (const auto &e : World().TranscriptSinceMark())
        reset = reset || (e.dev == "dfu1" && e.kind == "reset");
    EXPECT_TRUE(reset);
    const Seq calls = Skeleton(CallNames());
    EXPECT_EQ(calls, (kCycleCalls + Seq{"control...", "reset_device"} + kCycleEnd));
}

// The device that has left re-enumerates as the application, or is gone, when the reset
// comes: that is the leave succeeding. Only a reset that fails otherwise is a failure.
TEST_F(FlashOperations, LeaveDfuResetOutcomes)
{
    World().Command("fault dfu unplug match=RESET");
    EXPECT_EQ(LeaveDfu(), 1) << "device gone at the reset";
    // It leaves the bus a moment after that answer: a fresh one, not the one still going.
    World().Command("clear-faults dfu");
    Replug("dfu1");
    World().Command("fault dfu reset-fails");
    EXPECT_EQ(LeaveDfu(), kDfuResetFailed);
    bool failed = false;
    for (const auto &e : World().TranscriptSinceMark())
        failed = failed || (e.kind == "reset" && e.outcome == "failed");
    EXPECT_TRUE(failed);
}

// Every operation, with no boot loader, and with a Set Address Pointer that times out.
struct OperationCase {
    std::string name;
    int (*run)();
};
void PrintTo(const OperationCase &c, std::ostream *os) { *os << c.name; }

int Erase01() { return EraseSectors(0, 1); }

const OperationCase kOperations[] = {
    {"CheckDfuAccess", &CheckDfuAccess}, {"CheckMemsMarker", &CheckMemsMarker}, {"SaveMemsRecord", &SaveMemsRecord},
    {"EraseSectors", &Erase01},          {"ProgramImage", &ProgramImage},       {"LeaveDfu", &LeaveDfu},
};

class EveryOperation : public FlashOperations, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(EveryOperation, NoBootLoaderGivesMinusOne)
{
    LoadImage(hextext::Pattern(100));
    Unplug("dfu1");
    EXPECT_EQ(GetParam().run(), kDfuNoBootLoader);
    const Seq calls = CallNames();
    EXPECT_EQ(calls, (Seq{"init", "get_device_list", "free_device_list", "exit"}));
}

TEST_P(EveryOperation, AddressTimeoutGivesMinusFourAndClosesOnce)
{
    if (GetParam().name == "EraseSectors")
        GTEST_SKIP() << "sends no Set Address Pointer";
    LoadImage(hextext::Pattern(100));
    World().Command("fault dfu no-answer match=SETADDR");
    EXPECT_EQ(GetParam().run(), kDfuAddressTimeout);
    const std::string &name = GetParam().name;
    const std::string first = name == "CheckDfuAccess"    ? "08010000"
                              : name == "CheckMemsMarker" ? "08008000"
                              : name == "SaveMemsRecord"  ? "08020004"
                                                          : "08000000";
    EXPECT_EQ(DeviceRequests().back(), "SETADDR " + first)
        << "nothing after the timed-out command";
    EXPECT_EQ(Skeleton(CallNames()), kCycleCalls + Seq{"control..."} + kCycleEnd);
}

// An open that fails: the list is freed, the context given back, and no handle used.
int FailingOpen(libusb_device *, libusb_device_handle **handle)
{
    *handle = nullptr;
    return LIBUSB_ERROR_ACCESS;
}

TEST_P(EveryOperation, FailedOpenUsesNoHandle)
{
    LoadImage(hextext::Pattern(100));
    OverrideOpen(&FailingOpen);
    EXPECT_EQ(GetParam().run(), kDfuOpenFailed);
    EXPECT_EQ(CallNames(), (Seq{"init", "get_device_list", "open", "free_device_list", "exit"}));
    EXPECT_TRUE(DeviceRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(All, EveryOperation, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<OperationCase> &param) { return param.param.name; });

// A Set Address Pointer the device refuses, at once (stalled) or by taking it and then
// reporting dfuERROR in the next GETSTATUS, is followed by no read or write through it:
// that would be made wherever the pointer still names. The operations whose read or
// write the record or the image rests on end there; only the access check, whose read
// decides nothing, goes on to it, and ProgramImage, whose first pointer settles nothing
// by itself, reads the block back (finding it not written) and writes it again through
// a pointer the device takes.
TEST_F(FlashOperations, RefusedAddressPointer)
{
    SetFlash(kMemsMarkerAddress, kMems);
    const auto image = hextext::Pattern(100);
    LoadImage(image);
    struct Case {
        const char *name;
        int (*run)();
        int taken;            // pointers the device takes before the one it refuses
        int result;
        const char *follows;  // the one transfer that may come before the next pointer
        const char *last;     // the last request the device saw; "" when the operation goes on
    };
    const Case cases[] = {
        {"CheckDfuAccess", &CheckDfuAccess, 0, 1, "UPLOAD w2 l16", "UPLOAD w2 l16"},
        {"CheckMemsMarker", &CheckMemsMarker, 0, kMarkerReadFailed, "", "ABORT"},
        {"SaveMemsRecord", &SaveMemsRecord, 0, kSaveTransferFailed, "", "ABORT"},
        {"ProgramImage", &ProgramImage, 1, 1, "UPLOAD w2 l2048", ""},
        {"LeaveDfu", &LeaveDfu, 0, kLeaveAddressFailed, "", "GETSTATUS"},
    };
    auto isPointer = [](const std::string &r) { return r.rfind("SETADDR", 0) == 0; };
    for (const std::string refusal : {"stall", "error-status value=0x08"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", Set Address Pointer " + refusal);
            Replug("dfu1");
            if (c.run == &ProgramImage) {
                ASSERT_EQ(EraseSectors(0, 0), 5);
            }
            World().Command("fault dfu " + refusal + " match=SETADDR after=" + std::to_string(c.taken));
            Mark();
            EXPECT_EQ(c.run(), c.result);
            const Seq requests = DeviceRequests();
            auto refused = requests.begin();
            for (int pointers = 0; refused != requests.end(); ++refused)
                if (isPointer(*refused) && pointers++ == c.taken)
                    break;
            ASSERT_NE(refused, requests.end());
            const auto next = std::find_if(refused + 1, requests.end(), isPointer);
            for (auto r = refused + 1; r != next; ++r)
                EXPECT_TRUE(*r == "GETSTATE" || *r == "GETSTATUS" || *r == "ABORT" || *r == "CLRSTATUS" ||
                            *r == c.follows)
                    << *r << " after the refused " << *refused;
            if (*c.last) {
                EXPECT_EQ(next, requests.end());
                EXPECT_EQ(requests.back(), c.last);
            }
            World().Command("clear-faults dfu");
        }
        EXPECT_EQ(Flash(0x08000000, image.size()), image) << "written through the pointer that was taken";
    }
    EXPECT_EQ(Flash(kMemsMarkerAddress, 4), kMems);
}

}  // namespace
