// The boot-loader model: descriptors, standard requests, the DFU state machine,
// DfuSe addressing, the NOR flash and its sectors, manifestation and leaving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "DfuHost.h"

namespace {

using namespace simtest;
using sim::NorFlash;
namespace st = sim::dfu_state;
namespace ss = sim::dfu_status;
using Kind = ControlResult::Kind;

// Skips the length and type bytes and keeps the low byte of each two-byte unit, which is enough
// for ASCII. An empty descriptor gives an empty string.
std::string DecodeString(const std::vector<uint8_t> &d) {
    std::string s;
    for (size_t i = 2; i + 1 < d.size(); i += 2)
        s.push_back(char(d[i]));
    return s;
}

// ---------------------------------------------------------------- descriptors

TEST(DfuseDescriptors, DeviceDescriptorIdentifiesTheStBootLoader) {
    DfuseBootloader dev;
    const auto d = dev.DeviceDescriptor();
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 0x01);
    // Two-byte fields are stored low byte first, so 0x83 0x04 reads as 0x0483.
    EXPECT_EQ(d[8] | d[9] << 8, 0x0483);
    EXPECT_EQ(d[10] | d[11] << 8, 0xDF11);
    EXPECT_EQ(d[17], 1);   // one configuration
    // The string index is read from the device descriptor instead of being written here, so this
    // also checks that the two descriptors fit together.
    EXPECT_EQ(DecodeString(dev.StringDescriptor(d[16], 0x0409)), "TOLVANESIM0001");
    EXPECT_EQ(DecodeString(dev.StringDescriptor(d[14], 0x0409)), "STMicroelectronics");
}

TEST(DfuseDescriptors, ConfigurationHoldsTwoDfuAltSettingsAndTheFunctionalDescriptor) {
    DfuseBootloader dev("fast", "ABC123");
    const auto c = dev.ConfigurationDescriptor();
    ASSERT_GE(c.size(), 9u);
    EXPECT_EQ(c[1], 0x02);
    EXPECT_EQ(size_t(c[2] | c[3] << 8), c.size());   // wTotalLength covers it all
    EXPECT_EQ(c[4], 1);                               // one interface

    std::vector<std::string> altNames;
    bool sawFunctional = false;
    // Each descriptor starts with its own length, which is the step to the next one; the first 9
    // bytes are the configuration header. A length of 0 would keep the loop in place for ever, and
    // one that is too long would read past the end, so both checks stop the test.
    for (size_t i = 9; i < c.size(); i += c[i]) {
        ASSERT_GT(c[i], 0);
        ASSERT_LE(i + c[i], c.size());
        if (c[i + 1] == 0x04) {   // interface
            EXPECT_EQ(c[i + 2], 0);
            EXPECT_EQ(c[i + 3], altNames.size());   // alternate settings 0, 1 in order
            EXPECT_EQ(c[i + 4], 0);                 // no endpoints
            EXPECT_EQ(c[i + 5], 0xFE);              // application specific
            EXPECT_EQ(c[i + 6], 0x01);              // DFU
            EXPECT_EQ(c[i + 7], 0x02);              // DFU mode
            altNames.push_back(DecodeString(dev.StringDescriptor(c[i + 8], 0x0409)));
        } else if (c[i + 1] == 0x21) {   // DFU functional
            ASSERT_EQ(c[i], 9);
            sawFunctional = true;
            // The mask takes three bits: download and upload are set, and the third, manifestation
            // tolerance, must be clear. That fits the leaving tests, where the device stops
            // answering after manifestation.
            EXPECT_EQ(c[i + 2] & 0x07, 0x03);           // can download and upload
            EXPECT_EQ(c[i + 5] | c[i + 6] << 8, 2048);  // wTransferSize
            EXPECT_EQ(c[i + 7] | c[i + 8] << 8, 0x011A);
        }
    }
    EXPECT_TRUE(sawFunctional);
    ASSERT_EQ(altNames.size(), 2u);
    // The sector list adds up to 4 x 16 + 1 x 64 + 7 x 128 = 1024 KB, the same layout that
    // NorFlash::Sectors() has to give further down.
    EXPECT_EQ(altNames[0], "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg");
    EXPECT_EQ(altNames[1].rfind("@Option Bytes", 0), 0u);
}

TEST(DfuseDescriptors, StringZeroListsEnglishAndUnknownIndexesAreEmpty) {
    DfuseBootloader dev;
    // Length 4, type 3 for a string, then the language 0x0409 with its low byte first.
    EXPECT_EQ(dev.StringDescriptor(0, 0), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
    EXPECT_TRUE(dev.StringDescriptor(9, 0x0409).empty());
}

// ---------------------------------------------------------------- standard requests

TEST(DfuseStandardRequests, GetDescriptorThroughEndpointZeroHonoursWLength) {
    DfuseBootloader dev;
    DfuHost host(dev);
    // libusb and dfu-util read the configuration header first, then the whole.
    const auto head = host.Standard(0x80, 6, 0x0200, 0, 9);
    ASSERT_EQ(head.kind, Kind::Ok);
    ASSERT_EQ(head.data.size(), 9u);
    // The total length is taken from the 9-byte header, as a real host does, and then used for the
    // full read.
    const uint16_t total = head.data[2] | head.data[3] << 8;
    EXPECT_EQ(host.Standard(0x80, 6, 0x0200, 0, total).data, dev.ConfigurationDescriptor());
    // wLength is an upper limit: 64 bytes are asked for and the 18 of the descriptor come back.
    // wValue carries the type in its high byte and the index in its low one, so 0x0304 below means
    // string 4.
    EXPECT_EQ(host.Standard(0x80, 6, 0x0100, 0, 64).data, dev.DeviceDescriptor());
    EXPECT_EQ(host.Standard(0x80, 6, 0x0304, 0x0409, 255).data, dev.StringDescriptor(4, 0x0409));
    // A string that does not exist is an empty vector when asked for directly, but a stall on
    // endpoint zero.
    EXPECT_EQ(host.Standard(0x80, 6, 0x0309, 0x0409, 255).kind, Kind::Stall);
    EXPECT_EQ(host.Standard(0x80, 6, 0x2100, 0, 9).data.size(), 9u);   // DFU functional alone
}

TEST(DfuseStandardRequests, InterfaceAndConfigurationRequestsLeaveTheDfuStateAlone) {
    DfuseBootloader dev;
    DfuHost host(dev);
    EXPECT_EQ(host.Standard(0x00, 9, 1, 0, 0).kind, Kind::Ok);    // SET_CONFIGURATION 1
    EXPECT_EQ(host.Standard(0x80, 8, 0, 0, 1).data, std::vector<uint8_t>{1});
    EXPECT_EQ(host.Standard(0x01, 11, 1, 0, 0).kind, Kind::Ok);   // SET_INTERFACE alt 1
    EXPECT_EQ(host.Standard(0x81, 10, 0, 0, 1).data, std::vector<uint8_t>{1});
    EXPECT_EQ(dev.AlternateSetting(), 1);
    // The stalls here and on the vendor request must not touch the DFU state. That differs from a
    // refused class request, which puts the device in dfuERROR.
    EXPECT_EQ(host.Standard(0x01, 11, 2, 0, 0).kind, Kind::Stall);   // no alt 2
    EXPECT_EQ(host.Standard(0x80, 0, 0, 0, 2).data.size(), 2u);      // GET_STATUS
    EXPECT_EQ(host.Standard(0xC0, 0x42, 0, 0, 4).kind, Kind::Stall);  // vendor request
    EXPECT_EQ(dev.State(), st::kIdle);
    EXPECT_EQ(dev.Status(), ss::kOk);
}

// ---------------------------------------------------------------- state machine

enum class Req { GetState, ClrStatus, Abort, SetAddr, Data, Leave, Upload, UploadCommands, Detach, DnloadBlock1,
                 DnloadTooLong, GetStatusAsOut };

struct StateCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits or underscores.
    const char *name;
    uint8_t start;
    Req request;
    Kind outcome;
    uint8_t after;
    uint8_t statusAfter;
};

// Turns a table entry into one concrete request. The arguments are chosen so that the state alone
// decides the outcome, except in the last three cases, which are wrong in themselves.
ControlResult Send(DfuHost &host, Req r) {
    switch (r) {
    case Req::GetState: return host.In(5, 0, 1);
    case Req::ClrStatus: return host.Out(4, 0);
    case Req::Abort: return host.Out(6, 0);
    case Req::SetAddr: return host.SetAddress(0x08004000);
    case Req::Data: return host.Data(2, Pattern(16, 1));
    // A download without data is the request to leave.
    case Req::Leave: return host.Out(1, 0);
    case Req::Upload: return host.Upload(2, 16);
    case Req::UploadCommands: return host.Upload(0, 4);
    case Req::Detach: return host.Out(0, 1000);
    // Block 0 carries commands and data starts at block 2, so block 1 has no meaning and is
    // refused.
    case Req::DnloadBlock1: return host.Data(1, Pattern(16, 1));
    // 4096 bytes are twice the wTransferSize of 2048 that the functional descriptor states.
    case Req::DnloadTooLong: return host.Data(2, Pattern(4096, 1));
    // Request 3 only exists as a read; here it is sent in the other direction with six bytes of
    // data.
    case Req::GetStatusAsOut: return host.Out(3, 0, {0, 0, 0, 0, 0, 0});
    }
    return {};
}

class DfuseStateMachine : public ::testing::TestWithParam<StateCase> {};

TEST_P(DfuseStateMachine, RequestInStateGivesOutcomeAndNextState) {
    const StateCase c = GetParam();
    DfuseBootloader dev;
    DfuHost host(dev);
    // The state is set directly, so each row tests a single request and not the way into the
    // state. For dfuERROR the status is errTARGET, which differs from errSTALLEDPKT, so a kept
    // error can be told from a new one.
    dev.SetState(c.start, c.start == st::kError ? ss::kErrTarget : ss::kOk);
    EXPECT_EQ(Send(host, c.request).kind, c.outcome);
    // The casts make a failure print numbers; gtest would show a uint8_t as a character.
    EXPECT_EQ(int(dev.State()), int(c.after));
    EXPECT_EQ(int(dev.Status()), int(c.statusAfter));
}

// A stall in DFU mode puts the device in dfuERROR with errSTALLEDPKT; one that
// happens in dfuERROR keeps the error that was there (errTARGET here).
INSTANTIATE_TEST_SUITE_P(
    Table, DfuseStateMachine,
    ::testing::Values(
        StateCase{"IdleAbort", st::kIdle, Req::Abort, Kind::Ok, st::kIdle, ss::kOk},
        StateCase{"IdleClrStatus", st::kIdle, Req::ClrStatus, Kind::Stall, st::kError, ss::kErrStalledPkt},
        StateCase{"IdleSetAddr", st::kIdle, Req::SetAddr, Kind::Ok, st::kDnloadSync, ss::kOk},
        StateCase{"IdleData", st::kIdle, Req::Data, Kind::Ok, st::kDnloadSync, ss::kOk},
        StateCase{"IdleLeave", st::kIdle, Req::Leave, Kind::Ok, st::kManifestSync, ss::kOk},
        StateCase{"IdleUpload", st::kIdle, Req::Upload, Kind::Ok, st::kUploadIdle, ss::kOk},
        StateCase{"IdleUploadCommands", st::kIdle, Req::UploadCommands, Kind::Ok, st::kUploadIdle, ss::kOk},
        StateCase{"IdleDetach", st::kIdle, Req::Detach, Kind::Stall, st::kError, ss::kErrStalledPkt},
        StateCase{"IdleBlock1", st::kIdle, Req::DnloadBlock1, Kind::Stall, st::kError, ss::kErrStalledPkt},
        StateCase{"IdleTooLong", st::kIdle, Req::DnloadTooLong, Kind::Stall, st::kError, ss::kErrStalledPkt},
        StateCase{"IdleWrongDirection", st::kIdle, Req::GetStatusAsOut, Kind::Stall, st::kError,
                  ss::kErrStalledPkt},
        StateCase{"ErrorClrStatus", st::kError, Req::ClrStatus, Kind::Ok, st::kIdle, ss::kOk},
        StateCase{"ErrorAbort", st::kError, Req::Abort, Kind::Stall, st::kError, ss::kErrTarget},
        StateCase{"ErrorSetAddr", st::kError, Req::SetAddr, Kind::Stall, st::kError, ss::kErrTarget},
        StateCase{"ErrorUpload", st::kError, Req::Upload, Kind::Stall, st::kError, ss::kErrTarget},
        StateCase{"ErrorGetState", st::kError, Req::GetState, Kind::Ok, st::kError, ss::kErrTarget},
        StateCase{"DnloadIdleAbort", st::kDnloadIdle, Req::Abort, Kind::Ok, st::kIdle, ss::kOk},
        StateCase{"DnloadIdleData", st::kDnloadIdle, Req::Data, Kind::Ok, st::kDnloadSync, ss::kOk},
        StateCase{"DnloadIdleLeave", st::kDnloadIdle, Req::Leave, Kind::Ok, st::kManifestSync, ss::kOk},
        StateCase{"DnloadIdleUpload", st::kDnloadIdle, Req::Upload, Kind::Stall, st::kError, ss::kErrStalledPkt},
        StateCase{"DnloadSyncData", st::kDnloadSync, Req::Data, Kind::Stall, st::kError, ss::kErrStalledPkt},
        StateCase{"DnloadSyncAbort", st::kDnloadSync, Req::Abort, Kind::Ok, st::kIdle, ss::kOk},
        StateCase{"UploadIdleAbort", st::kUploadIdle, Req::Abort, Kind::Ok, st::kIdle, ss::kOk},
        StateCase{"UploadIdleUpload", st::kUploadIdle, Req::Upload, Kind::Ok, st::kUploadIdle, ss::kOk},
        StateCase{"UploadIdleData", st::kUploadIdle, Req::Data, Kind::Stall, st::kError, ss::kErrStalledPkt},
        StateCase{"ManifestSyncAbort", st::kManifestSync, Req::Abort, Kind::Ok, st::kIdle, ss::kOk}),
    [](const auto &tc) { return std::string(tc.param.name); });

TEST(DfuseStateMachine, GetStateReportsEveryState) {
    // dfuDNBUSY and dfuMANIFEST are not in this list; the tests below see them in GETSTATUS
    // replies.
    for (uint8_t s : {st::kIdle, st::kDnloadSync, st::kDnloadIdle, st::kManifestSync, st::kUploadIdle, st::kError}) {
        DfuseBootloader dev;
        DfuHost host(dev);
        dev.SetState(s);
        EXPECT_EQ(host.GetState(), s);
    }
}

TEST(DfuseStateMachine, DownloadWorkStartsAtTheFirstGetStatus) {
    DfuseBootloader dev;
    DfuHost host(dev);
    ASSERT_EQ(host.SetAddress(0x08020000).kind, Kind::Ok);
    EXPECT_EQ(dev.State(), st::kDnloadSync);
    EXPECT_EQ(dev.AddressPointer(), NorFlash::kBase);   // nothing done yet
    const StatusReply busy = host.GetStatus();
    EXPECT_EQ(busy.bState, st::kDnBusy);
    EXPECT_EQ(busy.pollMs, 0u);   // "fast"
    // The pointer has already moved when the busy reply arrives: the first GETSTATUS does the
    // work, and busy is only what it reports.
    EXPECT_EQ(dev.AddressPointer(), 0x08020000u);
    const StatusReply idle = host.GetStatus();
    EXPECT_EQ(idle.bState, st::kDnloadIdle);
    EXPECT_EQ(idle.bStatus, ss::kOk);
    // A further command is taken in dfuDNLOAD-IDLE without an ABORT.
    EXPECT_EQ(host.SetAddress(0x08000000).kind, Kind::Ok);
    // This reply is the busy one and is dropped; the next call gives the result.
    host.GetStatus();
    EXPECT_EQ(host.GetStatus().bState, st::kDnloadIdle);
    EXPECT_EQ(dev.AddressPointer(), 0x08000000u);
}

TEST(DfuseStateMachine, InvalidAddressesEndInDfuErrorWithTheRealStatusCodes) {
    struct Case {
        const char *what;
        uint32_t pointer;
        bool erase;   // else a data block 3
        uint8_t status;
    };
    // 0x20000000 is far outside the flash, 0x08100000 is the first address after its last byte,
    // and 0x080FF800 is a valid pointer to the last 2 KB, where only the block number leads out.
    for (const Case c : {Case{"set pointer outside", 0x20000000, false, ss::kErrTarget},
                         Case{"erase past the end", 0x08100000, true, ss::kErrTarget},
                         Case{"data past the end", 0x080FF800, false, ss::kErrAddress}}) {
        SCOPED_TRACE(c.what);
        DfuseBootloader dev;
        DfuHost host(dev);
        const auto before = dev.ReadFlash(0x080FF800, 0x800);
        // The expected status also selects the request: errTARGET without erase means a bad
        // pointer command, and errADDRESS means a data block behind a good pointer.
        if (c.erase) {
            host.EraseCommand(c.pointer);
        } else if (c.status == ss::kErrTarget) {
            host.SetAddress(c.pointer);
        } else {
            host.SetPointer(c.pointer);
            // Block 3 lies one transfer size behind the pointer: 0x080FF800 + (3 - 2) x 2048 =
            // 0x08100000.
            host.Data(3, Pattern(2048, 0));   // 0x080FF800 + 2048: beyond the flash
        }
        // The mistake does not show in the first reply, which is busy as usual. A host that stops
        // after one GETSTATUS would miss it.
        EXPECT_EQ(host.GetStatus().bState, st::kDnBusy);
        const StatusReply s = host.GetStatus();
        EXPECT_EQ(s.bState, st::kError);
        EXPECT_EQ(s.bStatus, c.status);
        // A refused pointer command or erase leaves the pointer at its start value, while a
        // refused data block leaves the pointer that was set for it.
        EXPECT_EQ(dev.AddressPointer(), c.status == ss::kErrAddress ? c.pointer : NorFlash::kBase);
        EXPECT_EQ(dev.ReadFlash(0x080FF800, 0x800), before);
        EXPECT_EQ(host.ClrStatus(), Kind::Ok);
        EXPECT_EQ(dev.State(), st::kIdle);
    }
}

TEST(DfuseStateMachine, UploadOutsideTheFlashStallsWithErrAddress) {
    DfuseBootloader dev;
    DfuHost host(dev);
    host.SetPointer(0x080FF000);
    // Block 3 starts at 0x080FF000 + 2048 = 0x080FF800 and ends exactly at the end of the flash.
    // Block 4 would start at 0x08100000.
    EXPECT_EQ(host.Upload(3, 2048).kind, Kind::Ok);     // the last 2 KB
    host.Abort();
    EXPECT_EQ(host.Upload(4, 2048).kind, Kind::Stall);  // past the end
    EXPECT_EQ(dev.State(), st::kError);
    // An upload is checked when it is requested, so the error is there without a GETSTATUS. The
    // status is errADDRESS, not the errSTALLEDPKT that a request in the wrong state leaves.
    EXPECT_EQ(dev.Status(), ss::kErrAddress);
}

TEST(DfuseStateMachine, UploadBlockZeroListsTheDfuseCommands) {
    DfuseBootloader dev;
    DfuHost host(dev);
    // 64 bytes are asked for and four come back. 0x21 and 0x41 are the codes that DfuHost sends
    // for the pointer and the erase command.
    EXPECT_EQ(host.Upload(0, 64).data, (std::vector<uint8_t>{0x00, 0x21, 0x41, 0x92}));
}

// ---------------------------------------------------------------- DfuSe addressing and NOR flash

TEST(DfuseAddressing, BlockNumbersStepByTheTransferSizeNotByWLength) {
    DfuseBootloader dev;
    DfuHost host(dev);
    const uint32_t base = 0x08004000;
    host.SetPointer(base);
    // Block N belongs at the pointer + (N - 2) x 2048, whatever the length of the blocks before
    // it. The sizes differ so that an address computed from wLength would put the later blocks
    // elsewhere.
    const auto a = Pattern(2048, 1), b = Pattern(64, 2), c = Pattern(904, 3);
    host.Write(2, a);
    host.Write(3, b);   // a short block still lands at base + 1 x 2048
    host.Write(5, c);
    EXPECT_EQ(dev.ReadFlash(base, 2048), a);
    EXPECT_EQ(dev.ReadFlash(base + 2048, 64), b);
    // The short block leaves the rest of its 2 KB erased: nothing is padded with other bytes.
    EXPECT_EQ(dev.ReadFlash(base + 2048 + 64, 2048 - 64), std::vector<uint8_t>(2048 - 64, 0xFF));
    EXPECT_EQ(dev.ReadFlash(base + 3 * 2048, 904), c);
    EXPECT_EQ(dev.ReadFlash(base + 2 * 2048, 2048), std::vector<uint8_t>(2048, 0xFF));   // block 4 untouched

    // Uploads address the same way.
    EXPECT_EQ(host.Upload(3, 64).data, b);
    EXPECT_EQ(host.Upload(5, 904).data, c);
    EXPECT_EQ(host.Upload(2, 16).data, std::vector<uint8_t>(a.begin(), a.begin() + 16));
}

TEST(DfuseAddressing, ProgramSequenceOfAFiveThousandByteImageReadsBackEqual) {
    // The updater's way: erase two 16 KB sectors, then per block set the pointer,
    // download with block number + 2, settle, upload and compare, abort.
    DfuseBootloader dev;
    DfuHost host(dev);
    // Zeros are the hardest start: programming can only clear bits, so without a working erase the
    // image could not read back. 0x8000 bytes are exactly the two sectors erased next.
    dev.SetFlash(NorFlash::kBase, std::vector<uint8_t>(0x8000, 0x00));
    host.Erase(0x08000000);
    host.Erase(0x08004000);
    const auto image = Pattern(5000, 9);
    // 5000 bytes make chunks of 2048, 2048 and 904, sent as blocks 2, 3 and 4.
    for (size_t pos = 0, block = 0; pos < image.size(); pos += 2048, ++block) {
        const size_t n = std::min<size_t>(2048, image.size() - pos);
        // The pointer gets the same base address in every round, because the block number does the
        // stepping. After the two GETSTATUS the device is in dfuDNLOAD-IDLE, where data is
        // accepted without an ABORT.
        host.SetAddress(0x08000000);
        host.GetStatus();
        host.GetStatus();
        const std::vector<uint8_t> chunk(image.begin() + pos, image.begin() + pos + n);
        ASSERT_EQ(host.Data(uint16_t(block + 2), chunk).actualOut, n);
        host.Settle();
        // The ABORT inside Settle is needed first, since an upload in dfuDNLOAD-IDLE stalls. A
        // full 2048 bytes are read even for the last chunk, so the comparison covers only the
        // chunk's own length.
        const auto back = host.Upload(uint16_t(block + 2), 2048);
        ASSERT_EQ(back.kind, Kind::Ok);
        EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), back.data.begin())) << "block " << block;
        // Leaves dfuUPLOAD-IDLE, where the next round's pointer command, being a download, would
        // stall.
        host.Abort();
    }
    EXPECT_EQ(dev.ReadFlash(NorFlash::kBase, image.size()), image);
    EXPECT_EQ(dev.State(), st::kIdle);
}

TEST(DfuseFlash, WritesOverUnerasedFlashOnlyClearBits) {
    DfuseBootloader dev;
    DfuHost host(dev);
    const uint32_t at = 0x08010000;
    // Byte by byte the write gives 0x0F & 0xF0 = 0x00, 0xFF & 0x3C = 0x3C, 0xA5 & 0xFF = 0xA5 and
    // 0x00 & 0xFF = 0x00.
    dev.SetFlash(at, std::vector<uint8_t>{0x0F, 0xFF, 0xA5, 0x00});
    host.SetPointer(at);
    host.Write(2, {0xF0, 0x3C, 0xFF, 0xFF});
    // old AND new: the stale 0x0F hides the new 0xF0; 0xFF never sets a cleared bit.
    EXPECT_EQ(dev.ReadFlash(at, 4), (std::vector<uint8_t>{0x00, 0x3C, 0xA5, 0x00}));
    // After an erase every bit is set, so the same four bytes now read back as they were sent.
    host.Erase(at);
    host.SetPointer(at);
    host.Write(2, {0xF0, 0x3C, 0xFF, 0xFF});
    EXPECT_EQ(dev.ReadFlash(at, 4), (std::vector<uint8_t>{0xF0, 0x3C, 0xFF, 0xFF}));
}

TEST(DfuseFlash, LayoutIsTheStm32F4OneMegabyte) {
    const auto &s = NorFlash::Sectors();
    ASSERT_EQ(s.size(), 12u);
    uint32_t next = NorFlash::kBase;
    for (size_t i = 0; i < s.size(); ++i) {
        // Each sector must begin where the one before it ended, so there is neither a gap nor an
        // overlap.
        EXPECT_EQ(s[i].address, next);
        EXPECT_EQ(s[i].size, i < 4 ? 0x4000u : i == 4 ? 0x10000u : 0x20000u) << i;
        next += s[i].size;
    }
    // 4 x 0x4000 + 0x10000 + 7 x 0x20000 = 0x100000, so the sectors cover the whole flash.
    EXPECT_EQ(next, NorFlash::kBase + NorFlash::kSize);
}

class DfuseSectorErase : public ::testing::TestWithParam<size_t> {};

TEST_P(DfuseSectorErase, EraseAtAnyAddressInsideASectorErasesExactlyThatSector) {
    const auto sector = NorFlash::Sectors()[GetParam()];
    DfuseBootloader dev;
    DfuHost host(dev);
    // The whole flash is zero beforehand, so erased bytes stand out.
    dev.SetFlash(NorFlash::kBase, std::vector<uint8_t>(NorFlash::kSize, 0x00));
    // An odd address in the middle of the sector, 0x08002003 for the first one: the model has to
    // find the sector that contains it and may not expect its start.
    host.Erase(sector.address + sector.size / 2 + 3);
    const auto all = dev.ReadFlash(NorFlash::kBase, NorFlash::kSize);
    const size_t from = sector.address - NorFlash::kBase, to = from + sector.size;
    // The two counts belong together: the first shows that the sector is fully erased, the second
    // that no byte outside it changed.
    EXPECT_EQ(std::count(all.begin() + from, all.begin() + to, 0xFF), long(sector.size));
    EXPECT_EQ(std::count(all.begin(), all.end(), 0x00), long(NorFlash::kSize - sector.size));
    EXPECT_EQ(dev.State(), st::kIdle);
}

// The range has to match the number of sectors, because the parameter is used as an index without
// a check.
INSTANTIATE_TEST_SUITE_P(EverySector, DfuseSectorErase, ::testing::Range<size_t>(0, 12));

TEST(DfuseFlash, OneByteEraseCommandErasesTheWholeFlash) {
    DfuseBootloader dev;
    DfuHost host(dev);
    dev.SetFlash(NorFlash::kBase, std::vector<uint8_t>(NorFlash::kSize, 0x12));
    // The command code alone, without an address, selects the whole flash; with four address bytes
    // the same code erases one sector.
    ASSERT_EQ(host.Out(1, 0, {0x41}).kind, Kind::Ok);
    host.Settle();
    const auto all = dev.ReadFlash(NorFlash::kBase, NorFlash::kSize);
    EXPECT_EQ(std::count(all.begin(), all.end(), 0xFF), long(NorFlash::kSize));
}

TEST(DfuseFlash, ReadAndSetOutsideTheFlashThrow) {
    DfuseBootloader dev;
    // The first of these two bytes is the last one in the flash, the second is already outside. A
    // range that is partly outside is refused as a whole.
    EXPECT_THROW(dev.ReadFlash(0x080FFFFF, 2), std::out_of_range);
    // One byte below the start of the flash; an offset computed without a check would wrap around
    // here.
    EXPECT_THROW(dev.ReadFlash(0x07FFFFFF, 1), std::out_of_range);
    EXPECT_THROW(dev.SetFlash(0x08100000, std::vector<uint8_t>{1}), std::out_of_range);
    EXPECT_NO_THROW(dev.ReadFlash(0x080FFFFF, 1));
}

TEST(DfuseFlash, SaveAndLoadRoundTripAndAShortFileFillsTheStart) {
    // The process id keeps test programs that run at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("simmodels-flash-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    DfuseBootloader dev;
    const auto pattern = Pattern(4096, 5);
    // The pattern sits in the last sector, so it comes back only if the file holds the flash up to
    // there and not just its start.
    dev.SetFlash(0x080F0000, pattern);
    ASSERT_TRUE(dev.SaveFlash((dir / "all.bin").string()));
    EXPECT_EQ(std::filesystem::file_size(dir / "all.bin"), NorFlash::kSize);

    DfuseBootloader other;
    ASSERT_TRUE(other.LoadFlash((dir / "all.bin").string()));
    EXPECT_EQ(other.ReadFlash(0x080F0000, 4096), pattern);

    // The unnamed stream is closed at the end of this statement, so the three bytes are in the
    // file before it is loaded.
    std::ofstream(dir / "short.bin", std::ios::binary).write("\x01\x02\x03", 3);
    ASSERT_TRUE(other.LoadFlash((dir / "short.bin").string()));
    EXPECT_EQ(other.ReadFlash(NorFlash::kBase, 4), (std::vector<uint8_t>{1, 2, 3, 0xFF}));
    // The earlier load had put the pattern here. A short file replaces the whole contents and
    // leaves the rest erased, not as it was.
    EXPECT_EQ(other.ReadFlash(0x080F0000, 4), std::vector<uint8_t>(4, 0xFF));

    {
        std::ofstream big(dir / "big.bin", std::ios::binary);
        // One byte more than the flash holds, and all zeros, so even a partial load would show in
        // the bytes compared afterwards.
        const std::vector<char> bytes(NorFlash::kSize + 1, 0);
        big.write(bytes.data(), std::streamsize(bytes.size()));
    }
    EXPECT_FALSE(other.LoadFlash((dir / "big.bin").string()));
    EXPECT_FALSE(other.LoadFlash((dir / "missing.bin").string()));
    EXPECT_EQ(other.ReadFlash(NorFlash::kBase, 4), (std::vector<uint8_t>{1, 2, 3, 0xFF}));   // unchanged
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- manifestation and leaving

TEST(DfuseLeave, ZeroLengthDownloadThenGetStatusManifestsAndLeaves) {
    // Leaving must work both directly after a command and after an ABORT, so the sequence runs
    // once from each of the two states.
    for (uint8_t start : {st::kDnloadIdle, st::kIdle}) {
        DfuseBootloader dev;
        DfuHost host(dev);
        host.SetAddress(0x08000000);
        host.GetStatus();
        host.GetStatus();
        if (start == st::kIdle)
            host.Abort();
        ASSERT_EQ(dev.State(), start);
        ASSERT_EQ(host.Out(1, 0).kind, Kind::Ok);
        EXPECT_EQ(dev.State(), st::kManifestSync);
        // The empty download only announces the end; the device leaves with the GETSTATUS that
        // follows. A host that skips that request would leave it waiting in dfuMANIFEST-SYNC.
        EXPECT_FALSE(dev.WantsToLeave());
        const StatusReply s = host.GetStatus();
        EXPECT_EQ(s.kind, Kind::Ok);
        EXPECT_EQ(s.bState, st::kManifest);
        EXPECT_TRUE(dev.WantsToLeave());
        // Gone to start the application: nothing answers any more, a reset still works.
        EXPECT_EQ(host.In(5, 0, 1).kind, Kind::NoAnswer);
        // The reset is acknowledged but does not bring the boot loader back; PowerOn does that in
        // the next test.
        EXPECT_TRUE(dev.Reset());
        EXPECT_TRUE(dev.WantsToLeave());
    }
}

TEST(DfuseLeave, ResetBringsTheDeviceBackToIdleAndPowerOnAfterLeaving) {
    DfuseBootloader dev;
    DfuHost host(dev);
    dev.SetState(st::kError);
    EXPECT_TRUE(dev.Reset());
    EXPECT_EQ(dev.State(), st::kIdle);
    EXPECT_EQ(dev.Status(), ss::kOk);

    // A pointer other than the default is set, so its return to the start of the flash after
    // PowerOn can be seen.
    host.SetPointer(0x08040000);
    host.Out(1, 0);
    host.GetStatus();
    ASSERT_TRUE(dev.WantsToLeave());
    dev.PowerOn();
    EXPECT_FALSE(dev.WantsToLeave());
    EXPECT_EQ(dev.AddressPointer(), NorFlash::kBase);
    // The device answers again, where it gave NoAnswer after leaving.
    EXPECT_EQ(host.GetState(), st::kIdle);
}

// ---------------------------------------------------------------- threads

TEST(DfuseThreads, ControlAndFlashAccessFromTwoThreadsStayConsistent) {
    // The world calls Control on umockdev's worker thread while its control thread
    // reads and sets the flash.
    DfuseBootloader dev;
    std::atomic<bool> done{false};
    // The reader looks at the very block that the main thread erases and writes, and sets bytes in
    // a different sector, so its writes must never show up in the main thread's comparison.
    std::thread reader([&] {
        while (!done) {
            const auto v = dev.ReadFlash(0x08000000, 2048);
            // Only the size is checked: the read may fall before, between or after an erase and a
            // write, so the contents are not fixed.
            ASSERT_EQ(v.size(), 2048u);
            dev.SetFlash(0x080E0000, Pattern(64, 3));
            (void)dev.State();
        }
    });
    DfuHost host(dev);
    for (int round = 0; round < 200; ++round) {
        // Each round brings a different pattern, so the sector has to be erased first; otherwise
        // old and new bits would be ANDed together.
        host.Erase(0x08000000);
        host.SetPointer(0x08000000);
        const auto block = Pattern(2048, uint8_t(round));
        host.Write(2, block);
        ASSERT_EQ(host.Upload(2, 2048).data, block) << round;
        host.Abort();
    }
    // Must come before the join, since the reader loops until it sees the flag.
    done = true;
    reader.join();
}

}  // namespace
