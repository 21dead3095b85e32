// The boot-loader model's strict behaviours (on a manual clock, stm32f4 timing) and the
// error faults with what they leave in the flash.
#include <gtest/gtest.h>

#include "DfuHost.h"

namespace {

using namespace simtest;
using sim::FaultRule;
using sim::ManualClock;
namespace st = sim::dfu_state;
namespace ss = sim::dfu_status;
namespace strict = sim::dfu_strict;
using Kind = ControlResult::Kind;

// Puts the device, its host and a clock the test moves by hand in one place. The device must be
// declared before the host, because members are built in that order and the host is built on the
// device.
struct Strict {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DfuseBootloader dev;
    DfuHost host{dev};
    explicit Strict(unsigned flags, const char *profile = "stm32f4") : dev(profile) {
        // The clock is shared, so the test can advance it and also see when the device itself has
        // moved it while holding a request.
        dev.SetClock(clock);
        dev.SetStrict(flags);
    }
    long MsSince(ManualClock::time_point t) const {
        return long(std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - t).count());
    }
};

TEST(DfuseStrict, NamesParseAndPrint) {
    // Starts at a value no parse should produce, so the check below proves the flags were
    // overwritten rather than added to.
    unsigned flags = 99;
    std::string error;
    ASSERT_TRUE(DfuseBootloader::ParseStrict("underreport,busy-silent", flags, error));
    EXPECT_EQ(flags, strict::kBusySilent | strict::kUnderreport);
    // Printing follows a fixed order, not the order in which the names were given.
    EXPECT_EQ(DfuseBootloader::StrictNames(flags), "busy-silent,underreport");
    ASSERT_TRUE(DfuseBootloader::ParseStrict("all", flags, error));
    EXPECT_EQ(DfuseBootloader::StrictNames(flags), "busy-silent,underreport,unerased-write");
    ASSERT_TRUE(DfuseBootloader::ParseStrict("none", flags, error));
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(DfuseBootloader::StrictNames(0), "none");
    // One unknown name fails the whole list even though the other is valid, and the error quotes
    // the offending name.
    EXPECT_FALSE(DfuseBootloader::ParseStrict("busy-silent,quiet", flags, error));
    EXPECT_NE(error.find("'quiet'"), std::string::npos);
    EXPECT_FALSE(DfuseBootloader::ParseStrict("", flags, error));
}

// The second GETSTATUS of an erase arrives after the first one's 100 ms, while the
// sector is still erasing. A kind device answers at once with what is left; a
// busy-silent one answers only when the erase is done.
TEST(DfuseStrict, BusySilentHoldsGetStatusUntilTheWorkEnds) {
    // Flags of 0 are the control run: the same steps on the kind device show that the difference
    // comes from the flag alone.
    for (unsigned flags : {0u, strict::kBusySilent}) {
        SCOPED_TRACE(DfuseBootloader::StrictNames(flags));
        Strict d(flags);
        d.dev.SetFlash(0x08004000, std::vector<uint8_t>(16, 0x00));
        const auto start = d.clock->Now();
        d.host.EraseCommand(0x08004000);
        // This request starts the erase. The 100 ms it reports is shorter than the erase, so
        // waiting only that long lands the next request in the middle of the work.
        EXPECT_EQ(d.host.GetStatus().pollMs, 100u);
        d.clock->Advance(std::chrono::milliseconds(100));
        const StatusReply second = d.host.GetStatus();
        if (flags & strict::kBusySilent) {
            EXPECT_EQ(second.bState, st::kDnloadIdle);
            // The test advanced only 100 ms, so the other 150 ms or more passed inside the
            // GETSTATUS call.
            EXPECT_GE(d.MsSince(start), 250) << "answered only once the erase was done";
            EXPECT_EQ(d.dev.ReadFlash(0x08004000, 16), std::vector<uint8_t>(16, 0xFF));
        } else {
            EXPECT_EQ(second.bState, st::kDnBusy);
            // Exactly 100 shows that the early reply cost no clock time.
            EXPECT_EQ(d.MsSince(start), 100);
        }
    }
}

// With no busy time there is nothing to hold back: the first GETSTATUS still reports dfuDNBUSY and
// the second finds the work done, though the clock is not advanced.
TEST(DfuseStrict, BusySilentNeedsBusyTime) {
    Strict d(strict::kBusySilent, "fast");
    d.host.EraseCommand(0x08000000);
    EXPECT_EQ(d.host.GetStatus().bState, st::kDnBusy);
    EXPECT_EQ(d.host.GetStatus().bState, st::kDnloadIdle);
}

TEST(DfuseStrict, UnderreportRepeatsItsFigureUntilTheEraseEnds) {
    Strict d(strict::kUnderreport);
    const auto start = d.clock->Now();
    d.host.EraseCommand(0x08000000);
    StatusReply s = d.host.GetStatus();
    int busyReplies = 0;
    while (s.bState == st::kDnBusy) {
        EXPECT_EQ(s.pollMs, 100u);
        ++busyReplies;
        // The erase ends only as this clock moves, so without the advance the loop would not
        // finish.
        d.clock->Advance(std::chrono::milliseconds(s.pollMs));
        s = d.host.GetStatus();
    }
    EXPECT_EQ(s.bState, st::kDnloadIdle);
    // A 250 ms erase is still busy at 0, 100 and 200 ms and done at 300, which gives the minimum
    // of three. Longer erases add replies.
    EXPECT_GE(busyReplies, 3) << "a 250-500 ms erase behind 100 ms figures";
    EXPECT_GE(d.MsSince(start), 250);
}

TEST(DfuseStrict, WriteOverFlashNotErasedFailsWithErrProg) {
    for (unsigned flags : {0u, strict::kUnerasedWrite}) {
        SCOPED_TRACE(DfuseBootloader::StrictNames(flags));
        Strict d(flags, "fast");
        // Offset 9 lies in bytes 8 to 11, so two whole words can be programmed before the check
        // meets it.
        d.dev.SetFlash(0x08000009, std::vector<uint8_t>{0x0F});   // the third word is not erased
        d.host.SetPointer(0x08000000);
        const auto data = Pattern(16, 3);
        d.host.Data(2, data);
        // The first GETSTATUS starts the write and the second carries its outcome, so this reply
        // is dropped.
        d.host.GetStatus();
        const StatusReply s = d.host.GetStatus();
        const auto flash = d.dev.ReadFlash(0x08000000, 16);
        if (flags & strict::kUnerasedWrite) {
            EXPECT_EQ(s.bState, st::kError);
            EXPECT_EQ(s.bStatus, ss::kErrProg);
            EXPECT_EQ(std::vector<uint8_t>(flash.begin(), flash.begin() + 8),
                      std::vector<uint8_t>(data.begin(), data.begin() + 8))
                << "the words before the first one not erased are written";
            EXPECT_EQ(flash[9], 0x0F);
            // Programming stops at the failing word, so the fourth one stays erased although its
            // own flash was fit to be written.
            EXPECT_EQ(flash[12], 0xFF);
        } else {
            EXPECT_EQ(s.bState, st::kDnloadIdle);
            // Programming is an AND with what the flash holds: 0xA5 over 0x0F would leave 0x05,
            // and no error is reported.
            EXPECT_EQ(flash[9], uint8_t(data[9] & 0x0F)) << "NOR: bits are only cleared";
            EXPECT_EQ(flash[12], data[12]);
        }
    }
}

// Writing equal data changes no bit, so a check on the resulting value would pass. The strict rule
// asks whether the flash was erased first, and that is what this pins down.
TEST(DfuseStrict, RewritingTheSameDataOverWrittenFlashFailsToo) {
    Strict d(strict::kUnerasedWrite, "fast");
    d.host.SetPointer(0x08000000);
    const auto data = Pattern(64, 4);
    d.host.Write(2, data);
    // Sent without Write, so that the status of the second attempt can be read step by step.
    d.host.Data(2, data);
    d.host.GetStatus();
    EXPECT_EQ(d.host.GetStatus().bStatus, ss::kErrProg);
    EXPECT_EQ(d.dev.ReadFlash(0x08000000, 64), data);
}

// The error faults: the download is taken, its work ends in dfuERROR with its status,
// and the flash holds what such a failure leaves.
TEST(DfuseStrict, ErrorFaultsLeaveWhatTheFailureWould) {
    struct Case {
        const char *what;
        const char *match;
        uint8_t status;
    };
    for (const Case c : {Case{"erase-error", "ERASE", ss::kErrErase}, Case{"verify-error", "DATA", ss::kErrVerify},
                         Case{"verify-error", "ERASE", ss::kErrVerify}, Case{"address-error", "DATA", ss::kErrAddress}}) {
        SCOPED_TRACE(std::string(c.what) + " on " + c.match);
        // Strict flags stay off, because the DATA cases write onto a sector full of zeros and must
        // fail through the injected fault, not the unerased-write check.
        Strict d(0, "fast");
        d.dev.SetFlash(0x08004000, std::vector<uint8_t>(0x4000, 0x00));
        // The rule lets no match pass, hits one, and carries the value 5, which the verify error
        // uses as the index of the byte it spoils.
        d.dev.AddFault(FaultRule{c.what, c.match, 0, 1, 5});
        // Setting the pointer is a download too, but of kind SETADDR, so it does not use up a rule
        // meant for ERASE or DATA.
        d.host.SetPointer(0x08004000);
        const auto data = Pattern(64, 5);
        if (std::string(c.match) == "ERASE")
            d.host.EraseCommand(0x08004000);
        else
            d.host.Data(2, data);
        d.host.GetStatus();
        const StatusReply s = d.host.GetStatus();
        EXPECT_EQ(s.bState, st::kError);
        EXPECT_EQ(s.bStatus, c.status);
        const auto sector = d.dev.ReadFlash(0x08004000, 0x4000);
        const std::string what = c.what;
        if (what == "erase-error") {
            EXPECT_EQ(sector[0], 0xFF);
            // Offset 0x2000 is the first byte of the second half of the 0x4000-byte sector.
            EXPECT_EQ(sector[0x2000], 0x00) << "half the sector still holds its data";
        } else if (what == "verify-error" && std::string(c.match) == "ERASE") {
            // The byte at the fault's value misses the erase while its neighbour is erased as
            // usual.
            EXPECT_EQ(sector[5], 0x00);
            EXPECT_EQ(sector[6], 0xFF);
        }
        EXPECT_EQ(d.host.ClrStatus(), Kind::Ok);
    }
    // A verify error on a write leaves one byte (value modulo the length) unprogrammed.
    Strict d(0, "fast");
    d.dev.AddFault(FaultRule{"verify-error", "DATA", 0, 1, 70});
    d.host.SetPointer(0x08000000);
    const auto data = Pattern(64, 6);
    d.host.Write(2, data);
    auto expected = data;
    // 70 % 64 is 6, so byte 6 keeps its erased value and the other 63 match the data.
    expected[70 % 64] = 0xFF;
    EXPECT_EQ(d.dev.ReadFlash(0x08000000, 64), expected);
    // An address error writes nothing.
    Strict e(0, "fast");
    e.dev.AddFault(FaultRule{"address-error", "DATA", 0, 1, 0});
    e.host.SetPointer(0x08000000);
    e.host.Write(2, data);
    EXPECT_EQ(e.dev.ReadFlash(0x08000000, 64), std::vector<uint8_t>(64, 0xFF));
    // The status can still be read here because Write leaves the error standing.
    EXPECT_EQ(e.dev.Status(), ss::kErrAddress);
}

}  // namespace
