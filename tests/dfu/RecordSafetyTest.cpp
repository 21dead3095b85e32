// The reads and writes the secured record rests on, against the simulated boot loader and
// a boot loader that behaves worse than the model: reads that come back short or changed,
// a Set Address Pointer that fails and leaves the old pointer (a broken device that does
// not even go to dfuERROR), a device that stays busy or silent past every bound, and the
// one log line each failure leaves.
#include "DfuWorld.h"
#include "HexText.h"
#include "Logger.h"
#include "Platform.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

using namespace dfutest;

namespace {

const std::vector<std::uint8_t> kMems = {'M', 'E', 'M', 'S'};

// One control transfer as a hook sees it.
struct Transfer {
    libusb_device_handle *handle;
    std::uint8_t type, request;
    std::uint16_t value, length;
    unsigned timeout;
    unsigned char *data;
    bool IsSetAddress() const { return request == kDfuDnload && value == 0 && length == 5 && data[0] == kDfuseSetAddressPointer; }
    bool IsErase() const { return request == kDfuDnload && value == 0 && length == 5 && data[0] == kDfuseErase; }
    bool IsData() const { return request == kDfuDnload && value >= 2; }
    bool IsGetStatus() const { return request == kDfuGetStatus && (type & 0x80); }
};

// A function of the test in front of the real transfers: it answers a transfer itself
// (its result) or lets it through (nothing).
using Hook = std::function<std::optional<int>(const Transfer &)>;
Hook hook;
decltype(&::libusb_control_transfer) forward = nullptr;

int HookedControl(libusb_device_handle *h, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                  unsigned char *data, uint16_t length, unsigned int timeout)
{
    if (hook)
        if (const auto answered = hook(Transfer{h, type, request, value, length, timeout, data}))
            return *answered;
    return forward(h, type, request, value, index, data, length, timeout);
}

// Standard error into a file while it lives: what the engine logged.
class CapturedLog {
public:
    CapturedLog() : file_(std::tmpfile()), saved_(::dup(2))
    {
        std::fflush(stderr);
        ::dup2(::fileno(file_), 2);
    }
    ~CapturedLog()
    {
        Text();
        std::fclose(file_);
    }
    std::string Text()
    {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
        }
        std::string text;
        std::rewind(file_);
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, file_))
            text += buffer;
        return text;
    }

private:
    std::FILE *file_;
    int saved_;
};

int Lines(const std::string &text)
{
    return int(std::count(text.begin(), text.end(), '\n'));
}

// The log without the lines of silent spells that ended, which a boot loader silent
// while it erases gives at every erase.
std::string Failures(const std::string &log)
{
    std::string kept, line;
    std::istringstream lines(log);
    while (std::getline(lines, line))
        if (line.find("GETSTATUS answered again after the device had been silent") == std::string::npos)
            kept += line + "\n";
    return kept;
}

class Record : public DfuWorld {
protected:
    void SetUp() override
    {
        DfuWorld::SetUp();
        if (IsSkipped())
            return;
        TakeLoggedFailure();
        FillFlash(kMemsMarkerAddress, 0x100, 0x00);   // an old, unsecured copy
        FillFlash(kMemsMarkerAddress, 4, 0xFF);       // and no marker
        SetFlash(kMemsSourceAddress, source);
        Mark();
    }
    void TearDown() override
    {
        if (forward) {
            LibusbSlots slots = GetLibusbSlots();
            slots.control_transfer = forward;
            SetLibusbSlots(slots);
            forward = nullptr;
        }
        hook = nullptr;
        DfuWorld::TearDown();
    }
    void Hooked(Hook h)
    {
        hook = std::move(h);
        LibusbSlots slots = GetLibusbSlots();
        if (!forward)
            forward = slots.control_transfer;
        slots.control_transfer = &HookedControl;
        SetLibusbSlots(slots);
    }
    // A secured record whose source has changed since, as after an update.
    void SecuredRecordAndChangedSource()
    {
        SetFlash(kMemsRecordAddress, source);
        SetFlash(kMemsMarkerAddress, kMems);
        SetFlash(kMemsSourceAddress, hextext::Pattern(kMemsRecordSize, 99));
        Mark();
    }
    ::testing::AssertionResult NoMarkerOverAWrongRecord()
    {
        if (Flash(kMemsMarkerAddress, 4) == kMems && Flash(kMemsRecordAddress, kMemsRecordSize) != source)
            return ::testing::AssertionFailure() << "the marker stands over a record that differs from its source";
        if (Flash(kMemsSourceAddress, kMemsRecordSize) != source)
            return ::testing::AssertionFailure() << "the source was written";
        return ::testing::AssertionSuccess();
    }
    std::size_t Count(const std::string &what)
    {
        const Seq requests = DeviceRequests();
        return std::size_t(std::count(requests.begin(), requests.end(), what));
    }
    std::vector<std::uint8_t> source = hextext::Pattern(kMemsRecordSize, 51);
};

// ---- the marker's reads ------------------------------------------------------------------

// A marker read that returned less than the marker is a failed read, whatever the bytes
// it did return: with the marker in place a torn read must never read as "no marker".
TEST_F(Record, ShortMarkerReadIsAFailedRead)
{
    SecuredRecordAndChangedSource();
    for (const int bytes : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::to_string(bytes) + " of 4 bytes");
        World().Command("fault dfu short-upload match=UPLOAD count=1 value=" + std::to_string(bytes));
        EXPECT_EQ(CheckMemsMarker(), kMarkerReadFailed);
        World().Command("clear-faults dfu");
    }
    // The second read of a marker the first found missing, the same.
    FillFlash(kMemsMarkerAddress, 4, 0xFF);
    Mark();
    World().Command("fault dfu short-upload match=UPLOAD after=1 count=1 value=3");
    EXPECT_EQ(CheckMemsMarker(), kMarkerReadFailed);
    EXPECT_EQ(Count("UPLOAD w2 l4"), 2u);
}

// "No marker" lets the pass erase the sector of a record that may be secured: it rests on
// three whole reads that agree, so that no two reads changed alike decide it. "Secured"
// lets the pass skip the save: it rests on two reads of "MEMS".
TEST_F(Record, EachDecisionRestsOnReadsThatAgree)
{
    EXPECT_EQ(CheckMemsMarker(), kMarkerAbsent);
    const Seq read = SetAddr(0x08008000) + Settle() + Upload(2, 4);
    EXPECT_EQ(DeviceRequests(), Seq{"GETSTATE"} + read + Seq{"ABORT"} + read + Seq{"ABORT"} + read);

    // One byte of a marker in place read changed, by the first read or the second: the
    // two disagree, and that is no answer.
    SecuredRecordAndChangedSource();
    for (const char *after : {"0", "1"}) {
        World().Command(std::string("fault dfu corrupt-upload match=UPLOAD count=1 value=1 after=") + after);
        EXPECT_EQ(CheckMemsMarker(), kMarkerReadFailed) << "read " << after << " changed";
        World().Command("clear-faults dfu");
    }
    Mark();
    EXPECT_EQ(CheckMemsMarker(), kMarkerPresent);
    EXPECT_EQ(Count("UPLOAD w2 l4"), 2u) << "a marker in place is read twice";
}

// A secured record whose source has changed since, and both reads of its marker come
// back with a byte changed, in different bytes or in the same one: neither is "MEMS",
// but what they read is no proof that the marker is missing, and "no marker" would erase
// the only copy of the record that is left. The pass ends with its MEMS code, nothing
// erased or written, and the log names the bytes read.
TEST_F(Record, MarkerReadsChangedTwiceNeverEraseASecuredRecord)
{
    const std::string image = hextext::Image(hextext::Pattern(256, 55));
    ASSERT_EQ(LoadHexText(hextext::Bytes(image)), 256);
    for (const char *second : {"1", "0"}) {
        SCOPED_TRACE(std::string("the second read changed at byte ") + second);
        World().Command("clear-faults dfu");
        SecuredRecordAndChangedSource();
        const auto before = Flash(kMemsMarkerAddress, 0x100);
        World().Command("fault dfu corrupt-upload match=UPLOAD after=0 count=1 value=0");
        World().Command(std::string("fault dfu corrupt-upload match=UPLOAD after=1 count=1 value=") + second);
        CapturedLog log;
        const PassOutcome outcome = RunServicePass(image);
        const std::string text = log.Text();
        EXPECT_EQ(outcome.code, 0x90) << outcome.step;
        EXPECT_EQ(Flash(kMemsMarkerAddress, 0x100), before) << "the secured record's sector changed";
        for (const auto &r : DeviceRequests())
            EXPECT_TRUE(r.rfind("ERASE", 0) != 0 && r.rfind("DATA", 0) != 0) << r;
        EXPECT_NE(text.find("B2 45 4D 53"), std::string::npos) << "the bytes read are named:\n" << text;
        Replug("dfu1");
    }
}

// A damaged marker (the first byte's bits all flipped) and one read that comes back as
// "MEMS": one read is no proof that the record is secured, so the pass stops before the
// save is skipped and the image programmed over a record that was never saved.
TEST_F(Record, DamagedMarkerReadOnceAsMemsIsNoAnswer)
{
    const std::string image = hextext::Image(hextext::Pattern(256, 56));
    ASSERT_EQ(LoadHexText(hextext::Bytes(image)), 256);
    for (const char *after : {"0", "1"}) {
        SCOPED_TRACE(std::string("read ") + after + " comes back as \"MEMS\"");
        World().Command("clear-faults dfu");
        SetFlash(kMemsMarkerAddress, {0xB2, 0x45, 0x4D, 0x53});
        const auto before = Flash(0x08000000, 0x30000);
        World().Command(std::string("fault dfu corrupt-upload match=UPLOAD count=1 value=0 after=") + after);
        Mark();
        CapturedLog log;
        const PassOutcome outcome = RunServicePass(image);
        const std::string text = log.Text();
        EXPECT_EQ(outcome.code, 0x90) << outcome.step;
        EXPECT_TRUE(Flash(0x08000000, 0x30000) == before) << "the flash changed";
        EXPECT_NE(text.find("4D 45 4D 53"), std::string::npos) << text;
        EXPECT_NE(text.find("B2 45 4D 53"), std::string::npos) << text;
        Replug("dfu1");
    }
}

// A marker whose write was cut short holds "MEMS" with a few bits still erased: read
// alike twice, it is neither the marker nor its absence, and support decides. A value
// further from "MEMS" is some other content, and erased flash is no marker.
TEST_F(Record, TornMarkerIsAFailedRead)
{
    struct Case {
        std::vector<std::uint8_t> bytes;
        int result;
        const char *named;   // in the log line, or nothing logged
    };
    const Case cases[] = {
        {{0x4D, 0x45, 0x4D, 0x57}, kMarkerReadFailed, "4D 45 4D 57"},   // one bit left erased
        {{0x4D, 0x47, 0x4D, 0x73}, kMarkerReadFailed, "4D 47 4D 73"},   // two bits, in two bytes
        {{0xCD, 0x45, 0x4D, 0x53}, kMarkerReadFailed, "CD 45 4D 53"},
        {{'M', 'E', 'M', 'X'}, kMarkerAbsent, nullptr},                   // three bits away
        {{0xFF, 0xFF, 0xFF, 0xFF}, kMarkerAbsent, nullptr},
        {kMems, kMarkerPresent, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.named ? c.named : "no failure");
        SetFlash(kMemsMarkerAddress, c.bytes);
        CapturedLog log;
        EXPECT_EQ(CheckMemsMarker(), c.result);
        const std::string text = log.Text();
        if (c.named) {
            EXPECT_NE(text.find(c.named), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

// ---- the save's reads ----------------------------------------------------------------------

// Every read of a save, short or changed. Whatever the result, no marker over a wrong
// record and the source untouched; a failed source read erases nothing.
struct ReadFault {
    std::string name;
    std::string fault;
    int result;
    bool sectorUntouched;
};
void PrintTo(const ReadFault &c, std::ostream *os) { *os << c.name; }

class SaveReads : public Record, public ::testing::WithParamInterface<ReadFault> {};

TEST_P(SaveReads, NeverMarkAWrongRecord)
{
    World().Command(GetParam().fault);
    EXPECT_EQ(SaveMemsRecord(), GetParam().result);
    EXPECT_TRUE(NoMarkerOverAWrongRecord());
    if (GetParam().sectorUntouched) {
        std::vector<std::uint8_t> before(0x100, 0x00);
        std::fill(before.begin(), before.begin() + 4, 0xFF);
        EXPECT_EQ(Flash(kMemsMarkerAddress, 0x100), before) << "erased on an unproven source";
    }
    // A later save on a good device secures it.
    World().Command("clear-faults dfu");
    if (CheckMemsMarker() != kMarkerPresent) {
        EXPECT_EQ(SaveMemsRecord(), kSaveDone);
    }
    EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source);
    EXPECT_EQ(Flash(kMemsMarkerAddress, 4), kMems);
}

// UPLOADs of a save: the source three times (after=0, 1, 2), the copy's read-back (3),
// the marker's twice (4, 5).
INSTANTIATE_TEST_SUITE_P(
    Table, SaveReads,
    ::testing::Values(
        ReadFault{"FirstSourceShort1", "fault dfu short-upload match=UPLOAD value=1", kSaveTransferFailed, true},
        ReadFault{"FirstSourceShort63", "fault dfu short-upload match=UPLOAD value=63", kSaveTransferFailed, true},
        ReadFault{"SecondSourceShort", "fault dfu short-upload match=UPLOAD after=1 value=32", kSaveTransferFailed, true},
        ReadFault{"ThirdSourceShort", "fault dfu short-upload match=UPLOAD after=2 value=32", kSaveTransferFailed, true},
        ReadFault{"FirstSourceChanged", "fault dfu corrupt-upload match=UPLOAD value=0", kSaveMismatch, true},
        ReadFault{"SecondSourceChanged", "fault dfu corrupt-upload match=UPLOAD after=1 value=63", kSaveMismatch, true},
        ReadFault{"ThirdSourceChanged", "fault dfu corrupt-upload match=UPLOAD after=2 value=5", kSaveMismatch, true},
        // The first two reads changed alike: the third tells them from the source.
        ReadFault{"FirstTwoSourcesChangedAlike", "fault dfu corrupt-upload match=UPLOAD count=2 value=9", kSaveMismatch,
                  true},
        ReadFault{"CopyShort", "fault dfu short-upload match=UPLOAD after=3 value=1", kSaveTransferFailed, false},
        ReadFault{"CopyChanged", "fault dfu corrupt-upload match=UPLOAD after=3 value=7", kSaveMismatch, false},
        // The marker was written over the proven copy; only its read-back failed.
        ReadFault{"MarkerShort", "fault dfu short-upload match=UPLOAD after=4 value=3", kSaveTransferFailed, false},
        ReadFault{"MarkerChanged", "fault dfu corrupt-upload match=UPLOAD after=4 value=2", kSaveTransferFailed, false},
        ReadFault{"SecondMarkerChanged", "fault dfu corrupt-upload match=UPLOAD after=5 value=2", kSaveTransferFailed,
                  false},
        ReadFault{"MarkersChangedAlike", "fault dfu corrupt-upload match=UPLOAD after=4 count=2 value=2", kSaveMismatch,
                  false},
        ReadFault{"MarkerReadFails", "fault dfu stall match=UPLOAD after=4", kSaveTransferFailed, false},
        ReadFault{"SecondMarkerReadFails", "fault dfu stall match=UPLOAD after=5", kSaveTransferFailed, false}),
    [](const ::testing::TestParamInfo<ReadFault> &p) { return p.param.name; });

// ---- a pointer that was not taken -------------------------------------------------------------

// A boot loader that fails a Set Address Pointer and keeps its old pointer without going
// to dfuERROR (the host sees the failure, the device never saw the command). Nothing may
// then be written where the pointer still points: after the pass's MEMS step, that is
// the marker and the record.
TEST_F(Record, NoBlockLandsWhereThePointerStillPoints)
{
    for (const int blockFailure : {LIBUSB_ERROR_PIPE, LIBUSB_ERROR_TIMEOUT}) {
        SCOPED_TRACE(LibusbErrorName(blockFailure));
        SetFlash(kMemsRecordAddress, source);
        SetFlash(kMemsMarkerAddress, kMems);
        ASSERT_EQ(CheckMemsMarker(), kMarkerPresent);   // the pointer: 0x08008000
        ASSERT_EQ(LoadHexText(hextext::Bytes(hextext::Image(hextext::Pattern(4096, 52)))), 4096);
        int pointers = 0;
        Hooked([&](const Transfer &t) -> std::optional<int> {
            if (!t.IsSetAddress())
                return std::nullopt;
            // The first one goes by (its refusal ends nothing), the blocks' own fail.
            return pointers++ == 0 ? LIBUSB_ERROR_PIPE : blockFailure;
        });
        Mark();
        EXPECT_EQ(ProgramImage(), kProgramFailed);
        hook = nullptr;
        EXPECT_EQ(Count("DATA w2 l2048"), 0u) << "a block was sent with the pointer elsewhere";
        EXPECT_EQ(Flash(kMemsMarkerAddress, 4), kMems);
        EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source);
        Replug("dfu1");
    }
}

TEST_F(Record, NoMarkerLandsWhereThePointerStillPoints)
{
    // The save's Set Address Pointers: the source three times, copy, its read-back (which
    // leaves the pointer on the record), marker.
    int pointers = 0;
    Hooked([&](const Transfer &t) -> std::optional<int> {
        return t.IsSetAddress() && pointers++ == 5 ? std::optional<int>(LIBUSB_ERROR_PIPE) : std::nullopt;
    });
    EXPECT_EQ(SaveMemsRecord(), kSaveTransferFailed);
    EXPECT_EQ(Count("DATA w2 l4"), 0u) << "the marker was sent with the pointer on the record";
    EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source) << "the record was written over";
    EXPECT_NE(Flash(kMemsMarkerAddress, 4), kMems);

    // Nor a leave to code the pointer names.
    hook = nullptr;
    Hooked([](const Transfer &t) { return t.IsSetAddress() ? std::optional<int>(LIBUSB_ERROR_PIPE) : std::nullopt; });
    Mark();
    EXPECT_EQ(LeaveDfu(), kLeaveAddressFailed);
    EXPECT_EQ(Count("LEAVE"), 0u);
}

// A boot loader that takes the marker's Set Address Pointer and then writes the marker
// elsewhere (here: its pointer moved behind the engine's back before the download). The
// marker is what later passes trust: read back through a pointer of its own, it is found
// missing and the save fails.
TEST_F(Record, MarkerThatLandsElsewhereIsNotTakenForWritten)
{
    Hooked([](const Transfer &t) -> std::optional<int> {
        if (!(t.IsData() && t.length == 4))
            return std::nullopt;
        unsigned char elsewhere[5] = {kDfuseSetAddressPointer, 0x00, 0x81, 0x00, 0x08};   // 0x08008100
        unsigned char status[6] = {};
        forward(t.handle, kDfuRequestOut, kDfuDnload, 0, 0, elsewhere, 5, 50);
        forward(t.handle, kDfuRequestIn, kDfuGetStatus, 0, 0, status, 6, 50);
        forward(t.handle, kDfuRequestIn, kDfuGetStatus, 0, 0, status, 6, 50);
        return std::nullopt;
    });
    EXPECT_EQ(SaveMemsRecord(), kSaveMismatch);
    EXPECT_EQ(Flash(0x08008100, 4), kMems) << "the stand-in did not move the marker";
    EXPECT_NE(Flash(kMemsMarkerAddress, 4), kMems);
    EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source);
}

// ---- requests the device carries out late -------------------------------------------------

// A boot loader silent while it erases holds the request it took and carries it out when
// the erase ends, though the host gave up on it; those sent meanwhile never reach it.
// Here the host loses sight of the erase (the second GETSTATUS after it fails at the
// host, so the engine takes the device for idle), and the requests after it time out:
// the save must end there, with nothing written where a late pointer would put it, and
// the next save must find the device usable.
TEST_F(Record, RequestsCarriedOutLateWriteNothing)
{
    if (!RealTiming() || !Strict("busy-silent"))
        GTEST_SKIP() << "needs a boot loader silent while busy, with real timing";
    int sinceErase = -1;   // GETSTATUS since the erase command (the first starts its work)
    Hooked([&](const Transfer &t) -> std::optional<int> {
        if (t.IsErase())
            sinceErase = 0;
        else if (sinceErase >= 0 && t.IsGetStatus() && ++sinceErase == 2)
            return LIBUSB_ERROR_IO;
        return std::nullopt;
    });
    EXPECT_EQ(SaveMemsRecord(), kSaveAddressTimeout) << "the Set Address Pointer after the erase times out";
    hook = nullptr;
    for (const auto &e : DeviceEntries())
        EXPECT_TRUE(e.req != "DATA") << "a write reached the device: " << Describe(e);
    EXPECT_NE(Flash(kMemsMarkerAddress, 4), kMems);
    EXPECT_TRUE(NoMarkerOverAWrongRecord());
    // The erase the host lost sight of ends within 500 ms; a save started before would
    // meet it and time out the same way (its retry on the route comes seconds later).
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(SaveMemsRecord(), kSaveDone);
    EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), source);
}

// ---- a device that works past every bound --------------------------------------------------

// After the trigger request the stand-in answers every GETSTATUS itself: dfuDNBUSY with
// 1000 ms (busy), or nothing (silent: LIBUSB_ERROR_TIMEOUT after the request's own
// limit, as a device that holds the status stage). Only the work's bound ends the wait,
// as a failure of the operation; nothing is sent on for the work that never finished.
struct Stuck {
    std::string name;
    int (*run)();
    bool (*trigger)(const Transfer &);
    int result;
    unsigned bound;
};
void PrintTo(const Stuck &c, std::ostream *os) { *os << c.name; }

int EraseOne() { return EraseSectors(0, 0); }
int Program4K() { return ProgramImage(); }
bool AfterErase(const Transfer &t) { return t.IsErase(); }
bool AfterMarkerPointer(const Transfer &t) { return t.IsSetAddress() && t.data[2] == 0x80; }
bool AfterData(const Transfer &t) { return t.IsData(); }

class StuckWork : public Record, public ::testing::WithParamInterface<std::tuple<Stuck, bool>> {};

TEST_P(StuckWork, OnlyTheBoundEndsTheWait)
{
    if (RealTiming())
        GTEST_SKIP() << "the bounds' minutes are waited in virtual time only";
    const auto &[c, silent] = GetParam();
    ASSERT_EQ(LoadHexText(hextext::Bytes(hextext::Image(hextext::Pattern(4096, 53)))), 4096);
    if (c.run == &Program4K) {
        ASSERT_EQ(EraseSectors(0, 1), kEraseDone);
    }
    bool stuck = false;
    int answered = 0, heldTimeouts = 0;
    std::vector<unsigned> timeouts;
    Hooked([&, silent = silent, trigger = c.trigger](const Transfer &t) -> std::optional<int> {
        if (!stuck) {
            stuck = trigger(t);
            return std::nullopt;
        }
        if (t.IsData() || t.IsSetAddress() || t.IsErase() || t.request == kDfuUpload)
            ADD_FAILURE() << "a request sent on for work that never finished";
        if (!t.IsGetStatus())
            return std::nullopt;
        ++answered;
        timeouts.push_back(t.timeout);
        if (silent) {
            heldTimeouts += t.timeout > kDfuShortTimeoutMs;
            AdvanceClock(t.timeout);
            return LIBUSB_ERROR_TIMEOUT;
        }
        const unsigned char busy[6] = {0, 0xE8, 0x03, 0, kDfuStateDnBusy, 0};   // 1000 ms
        std::copy(busy, busy + 6, t.data);
        return 6;
    });
    const auto waitsBefore = Waits().size();
    TakeLoggedFailure();
    // The virtual clock runs on with real time too, which counts towards the bound: on a
    // loaded machine the last request's limit is cut by the real milliseconds spent.
    const std::uint64_t realStart = platform::TickCountMs();
    EXPECT_EQ(c.run(), c.result);
    const std::uint64_t realMs = platform::TickCountMs() - realStart;
    ASSERT_TRUE(stuck);
    if (silent) {
        // Every GETSTATUS after the first that timed out waits for a held status stage.
        EXPECT_EQ(heldTimeouts, answered - 1);
        unsigned total = 0;
        for (unsigned t : timeouts)
            total += t;
        EXPECT_GE(total + realMs, c.bound);
        EXPECT_LE(total, c.bound + kDfuHeldStatusTimeoutMs + 2 * kDfuShortTimeoutMs);
    } else {
        std::uint64_t waited = 0;
        for (std::size_t i = waitsBefore; i < Waits().size(); ++i)
            waited += Waits()[i].ms;
        EXPECT_GE(waited + realMs, c.bound);
        EXPECT_LE(waited, c.bound + 2000);
    }
    EXPECT_NE(TakeLoggedFailure().find("DFU " + c.name.substr(0, c.name.find('_'))), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, StuckWork,
    ::testing::Combine(
        ::testing::Values(Stuck{"EraseSectors", &EraseOne, &AfterErase, LIBUSB_ERROR_TIMEOUT, kDfuEraseWorkBoundMs},
                          Stuck{"SaveMemsRecord", &SaveMemsRecord, &AfterErase, kSaveEraseFailed, kDfuEraseWorkBoundMs},
                          Stuck{"CheckMemsMarker", &CheckMemsMarker, &AfterMarkerPointer, kMarkerAddressTimeout,
                                kDfuCommandWorkBoundMs},
                          Stuck{"ProgramImage", &Program4K, &AfterData, kProgramFailed, kDfuBlockWorkBoundMs}),
        ::testing::Bool()),
    [](const auto &p) { return std::get<0>(p.param).name + (std::get<1>(p.param) ? "_Silent" : "_Busy"); });

// A device silent for a while, then answering: the engine asks again with the held
// limit, goes on as usual, and says so in one line.
TEST_F(Record, SilentSpellThatEndsIsWaitedOutAndLoggedOnce)
{
    if (RealTiming())
        GTEST_SKIP() << "the stand-in's silence is virtual time";
    bool erased = false;
    int silences = 0;
    Hooked([&](const Transfer &t) -> std::optional<int> {
        erased = erased || t.IsErase();
        if (!erased || !t.IsGetStatus() || silences >= 3)
            return std::nullopt;
        ++silences;
        AdvanceClock(t.timeout);
        return LIBUSB_ERROR_TIMEOUT;
    });
    CapturedLog log;
    EXPECT_EQ(EraseSectors(0, 0), kEraseDone);
    const std::string text = log.Text();
    EXPECT_EQ(Lines(text), 1) << text;
    EXPECT_NE(text.find("DFU EraseSectors: GETSTATUS answered again after the device had been silent for"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("erase 0x08000000; 3 GETSTATUS timed out"), std::string::npos) << text;
    EXPECT_TRUE(TakeLoggedFailure().empty()) << "a retry that succeeded is no failure";
}

// ---- the log ----------------------------------------------------------------------------

// Each failure leaves one line, where it happened, that names the request and the device's
// last status; a success leaves none, and a block written again one.
TEST_F(Record, EachFailureOneLineThatNamesTheRequest)
{
    struct Case {
        const char *fault;
        int (*run)();
        int result;
        const char *line;
    };
    const Case cases[] = {
        {"fault dfu no-answer match=SETADDR", &CheckMemsMarker, kMarkerAddressTimeout,
         "DFU CheckMemsMarker: DNLOAD Set Address Pointer 0x08008000 (wValue 0, length 5) failed: "
         "LIBUSB_ERROR_TIMEOUT; no GETSTATUS answered yet"},
        {"fault dfu short-upload match=UPLOAD value=2", &CheckMemsMarker, kMarkerReadFailed,
         "DFU CheckMemsMarker: UPLOAD at 0x08008000 (wValue 2, length 4) returned 2 of 4 bytes; last GETSTATUS: "
         "state dfuDNLOAD-IDLE, status OK"},
        {"fault dfu stall match=ERASE", &EraseOne, LIBUSB_ERROR_PIPE,
         "DFU EraseSectors: DNLOAD erase 0x08000000 (wValue 0, length 5) failed: LIBUSB_ERROR_PIPE; last GETSTATUS: "
         "state dfuERROR, status errSTALLEDPKT"},
        {"fault dfu verify-error match=DATA after=1", &SaveMemsRecord, kSaveTransferFailed,
         "DFU SaveMemsRecord: DNLOAD at 0x08008000 (wValue 2, length 4) ended in an error status; last GETSTATUS: "
         "state dfuERROR, status errVERIFY"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Replug("dfu1");
        FillFlash(kMemsMarkerAddress, 4, 0xFF);
        World().Command(c.fault);
        CapturedLog log;
        EXPECT_EQ(c.run(), c.result);
        const std::string text = Failures(log.Text());
        EXPECT_EQ(text.substr(text.find(' ', text.find(' ') + 1) + 1), std::string(c.line) + "\n") << text;
        EXPECT_EQ(TakeLoggedFailure(), c.line) << "the cause the window shows with its code";
        World().Command("clear-faults dfu");
    }

    Replug("dfu1");
    FillFlash(0x08000000, 0x8000, 0xFF);
    ASSERT_EQ(LoadHexText(hextext::Bytes(hextext::Image(hextext::Pattern(6000, 54)))), 6000);
    CapturedLog log;
    EXPECT_EQ(SaveMemsRecord(), kSaveDone);
    World().Command("fault dfu corrupt-upload match=UPLOAD after=1");
    EXPECT_EQ(ProgramImage(), kProgramDone);
    const std::string text = Failures(log.Text());
    EXPECT_EQ(Lines(text), 1) << "nothing for the save, one line for the block written again:\n" << text;
    EXPECT_NE(text.find("DFU ProgramImage: block 3 (DNLOAD wValue 3, length 2048) at 0x08000800 written again (its "
                        "read-back differs at byte 0), now read back equal"),
              std::string::npos)
        << text;
}

}  // namespace
