// The boot-loader model's timing profiles (on a manual clock) and every fault it
// carries out itself.
#include <gtest/gtest.h>

#include <set>

#include "DfuHost.h"

namespace {

using namespace simtest;
using namespace std::chrono_literals;
using sim::FaultRule;
using sim::ManualClock;
using sim::NorFlash;
namespace st = sim::dfu_state;
namespace ss = sim::dfu_status;
using Kind = ControlResult::Kind;

// A device with real busy times, a host that talks to it and the clock both runs are measured on.
// Time stands still unless a test advances it or the device does so while holding a request.
struct Stm32 {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    DfuseBootloader dev{"stm32f4"};
    DfuHost host{dev};
    Stm32() { dev.SetClock(clock); }
    // What the updater does after a GETSTATUS: wait the reported time.
    StatusReply GetStatusAndWait() {
        // The returned reply describes the device before the wait. To see the state after it,
        // another GETSTATUS is needed.
        const StatusReply s = host.GetStatus();
        clock->Advance(std::chrono::milliseconds(s.pollMs));
        return s;
    }
};

// ---------------------------------------------------------------- timing

TEST(DfuseTiming, UnknownProfileIsRefused) {
    EXPECT_THROW(DfuseBootloader("slow"), std::invalid_argument);
    EXPECT_NO_THROW(DfuseBootloader("full-speed"));
}

TEST(DfuseTiming, Stm32SectorEraseStaysBusyBehindTheReportedPollTimeout) {
    Stm32 d;
    d.dev.SetFlash(0x08004000, std::vector<uint8_t>(16, 0x00));
    const auto start = d.clock->Now();
    d.host.EraseCommand(0x08004000);

    const StatusReply first = d.GetStatusAndWait();
    EXPECT_EQ(first.bState, st::kDnBusy);
    EXPECT_EQ(first.pollMs, 100u);
    EXPECT_EQ(d.dev.ReadFlash(0x08004000, 16), std::vector<uint8_t>(16, 0x00));   // not erased yet

    // The second GETSTATUS comes while the sector is still erasing: busy, with what is left.
    const StatusReply second = d.GetStatusAndWait();
    EXPECT_EQ(second.bState, st::kDnBusy);
    // The whole erase takes 250 to 500 ms and 100 have passed, which leaves 150 to 400.
    EXPECT_GE(second.pollMs, 150u);
    EXPECT_LE(second.pollMs, 400u);
    // No wait follows this one: the second reply gave the full remainder, so the work must be over
    // exactly when that time has passed.
    const StatusReply third = d.host.GetStatus();
    EXPECT_EQ(third.bState, st::kDnloadIdle);
    EXPECT_EQ(third.pollMs, 0u);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(d.clock->Now() - start);
    EXPECT_GE(took.count(), 250);
    EXPECT_LE(took.count(), 500);
    EXPECT_EQ(d.dev.ReadFlash(0x08004000, 16), std::vector<uint8_t>(16, 0xFF));
}

TEST(DfuseTiming, Stm32EraseTimesVaryWithinTheDatasheetRange) {
    Stm32 d;
    std::set<long> seen;
    // The same sector is erased each time, so a difference in duration cannot come from the
    // address or the sector size.
    for (int i = 0; i < 8; ++i) {
        const auto start = d.clock->Now();
        d.host.EraseCommand(0x08000000);
        StatusReply s;
        do
            s = d.GetStatusAndWait();
        while (s.bState == st::kDnBusy);
        ASSERT_EQ(s.bState, st::kDnloadIdle);
        const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(d.clock->Now() - start).count());
        EXPECT_GE(ms, 250);
        EXPECT_LE(ms, 500);
        seen.insert(ms);
        // Returns the device from dfuDNLOAD-IDLE to dfuIDLE, so that each round starts from the
        // same state.
        d.host.Abort();
    }
    // Each round must fall in the range, but a fixed duration would too. At least two different
    // values prove that it varies.
    EXPECT_GT(seen.size(), 1u);
}

TEST(DfuseTiming, Stm32DownloadReports104MsAndIsDoneWhenThatHasPassed) {
    Stm32 d;
    // SetAddress only sends the command. The two GETSTATUS calls below start its work and collect
    // the result, and the address must be in place before the data block is sent.
    d.host.SetAddress(0x08000000);
    EXPECT_EQ(d.GetStatusAndWait().pollMs, 104u);
    EXPECT_EQ(d.GetStatusAndWait().bState, st::kDnloadIdle);
    const auto block = Pattern(2048, 4);
    d.host.Data(2, block);
    const StatusReply s = d.GetStatusAndWait();
    EXPECT_EQ(s.bState, st::kDnBusy);
    EXPECT_EQ(s.pollMs, 104u);
    // Unlike an erase, a write is finished within the first reported time, so one wait is enough.
    EXPECT_EQ(d.host.GetStatus().bState, st::kDnloadIdle);
    EXPECT_EQ(d.dev.ReadFlash(0x08000000, 2048), block);
}

TEST(DfuseTiming, Stm32RequestDuringBusyWaitsForTheWork) {
    // The real device NAKs until it is done: an ABORT sent at once is taken after the erase.
    Stm32 d;
    d.dev.SetFlash(0x08008000, std::vector<uint8_t>{0});
    d.host.EraseCommand(0x08008000);
    // Taking the time after the command loses nothing, since the erase starts only at the
    // GETSTATUS below.
    const auto start = d.clock->Now();
    ASSERT_EQ(d.host.GetStatus().bState, st::kDnBusy);
    ASSERT_TRUE(d.dev.BusyUntil().has_value());
    // Copied out before the ABORT, because the device clears its busy time once the work is done.
    const auto until = *d.dev.BusyUntil();
    EXPECT_EQ(d.host.Abort(), Kind::Ok);
    // The test does not advance the clock here, so the device moved it while it held the ABORT.
    EXPECT_GE(d.clock->Now(), until);
    EXPECT_GE(d.clock->Now() - start, 250ms);
    EXPECT_EQ(d.dev.State(), st::kIdle);
    EXPECT_EQ(d.dev.ReadFlash(0x08008000, 1), std::vector<uint8_t>{0xFF});
    EXPECT_FALSE(d.dev.BusyUntil().has_value());
}

// The device is built without naming a profile, which gives the one with no busy time. The
// two-step path through dfuDNBUSY remains, so host code meets the same states as on a slow device.
TEST(DfuseTiming, FastProfileNeverReportsPollTimeNorIsBusy) {
    DfuseBootloader dev;
    auto clock = std::make_shared<ManualClock>();
    dev.SetClock(clock);
    DfuHost host(dev);
    const auto start = clock->Now();
    host.EraseCommand(0x08000000);
    EXPECT_EQ(host.GetStatus().pollMs, 0u);
    EXPECT_FALSE(dev.BusyUntil().has_value());
    EXPECT_EQ(host.GetStatus().bState, st::kDnloadIdle);
    host.Abort();
    // Neither the erase nor the ABORT moved the clock.
    EXPECT_EQ(clock->Now(), start);
}

// ---------------------------------------------------------------- faults

TEST(DfuseFaults, StallHitsTheChosenRequestAndPutsTheDeviceInDfuError) {
    DfuseBootloader dev;
    DfuHost host(dev);
    // The numbers are how many matches to let pass, how many to hit, and a value for the fault.
    // Here the first erase goes through and the second stalls.
    dev.AddFault(FaultRule{"stall", "ERASE", 1, 1, 0});
    dev.SetFlash(0x08000000, std::vector<uint8_t>{0});
    dev.SetFlash(0x08004000, std::vector<uint8_t>{0});
    EXPECT_EQ(host.EraseCommand(0x08000000).kind, Kind::Ok);
    // Completes the first erase, so that the next download is refused because of the rule and not
    // because work is pending.
    host.Settle();
    EXPECT_EQ(host.EraseCommand(0x08004000).kind, Kind::Stall);
    EXPECT_EQ(dev.State(), st::kError);
    EXPECT_EQ(dev.Status(), ss::kErrStalledPkt);
    EXPECT_EQ(dev.ReadFlash(0x08004000, 1), std::vector<uint8_t>{0});   // not erased
    // The device stays in dfuERROR until CLRSTATUS, so without this the last erase could not show
    // that the rule is spent.
    EXPECT_EQ(host.ClrStatus(), Kind::Ok);
    EXPECT_EQ(host.EraseCommand(0x08004000).kind, Kind::Ok);   // count 1: used up
}

TEST(DfuseFaults, NoAnswerLeavesTheDeviceUntouched) {
    DfuseBootloader dev;
    DfuHost host(dev);
    dev.AddFault(FaultRule{"no-answer", "GETSTATUS", 0, 2, 0});
    host.SetAddress(0x08010000);
    EXPECT_EQ(host.GetStatus().kind, Kind::NoAnswer);
    EXPECT_EQ(host.GetStatus().kind, Kind::NoAnswer);
    // The command was taken in, but a lost GETSTATUS does not count as the one that starts its
    // work.
    EXPECT_EQ(dev.State(), st::kDnloadSync);   // the work has not started
    EXPECT_EQ(dev.AddressPointer(), NorFlash::kBase);
    EXPECT_EQ(host.GetStatus().bState, st::kDnBusy);
    // The pointer moves as soon as the work starts, even though the reply still says dfuDNBUSY.
    EXPECT_EQ(dev.AddressPointer(), 0x08010000u);
}

TEST(DfuseFaults, AlwaysAffectsEveryMatchingRequest) {
    DfuseBootloader dev;
    DfuHost host(dev);
    // A count of -1 means the rule is never used up. Only clearing the faults ends it.
    dev.AddFault(FaultRule{"no-answer", "", 0, -1, 0});
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(host.In(5, 0, 1).kind, Kind::NoAnswer);
    // Standard requests are not DFU requests: descriptors still come.
    EXPECT_EQ(host.Standard(0x80, 6, 0x0100, 0, 18).kind, Kind::Ok);
    dev.ClearFaults();
    // The device is still idle, so the unanswered requests left no trace in its state.
    EXPECT_EQ(host.GetState(), st::kIdle);
}

TEST(DfuseFaults, ErrorStatusOnADownloadFailsItsWork) {
    DfuseBootloader dev;
    DfuHost host(dev);
    // The value becomes the bStatus the device reports.
    dev.AddFault(FaultRule{"error-status", "DATA", 0, 1, 0x06});
    host.SetPointer(0x08000000);
    EXPECT_EQ(host.Data(2, Pattern(64, 1)).kind, Kind::Ok);   // taken in
    // The failure is not visible yet. Like a real programming error, it shows in the reply after
    // the work, so a host that reads the status only once would miss it.
    EXPECT_EQ(host.GetStatus().bState, st::kDnBusy);
    const StatusReply s = host.GetStatus();
    EXPECT_EQ(s.bState, st::kError);
    EXPECT_EQ(s.bStatus, 0x06);
    EXPECT_EQ(dev.ReadFlash(0x08000000, 64), std::vector<uint8_t>(64, 0xFF));
    EXPECT_EQ(host.Abort(), Kind::Stall);   // ABORT is no way out of dfuERROR
    // The refused ABORT must not replace the original status with a stall error, or the host would
    // lose the cause.
    EXPECT_EQ(dev.Status(), 0x06);
    EXPECT_EQ(host.ClrStatus(), Kind::Ok);
}

TEST(DfuseFaults, ErrorStatusOnGetStatusAndOnOtherRequests) {
    {
        DfuseBootloader dev;
        DfuHost host(dev);
        dev.AddFault(FaultRule{"error-status", "GETSTATUS", 0, 1, 0x0A});
        // GETSTATUS can carry the error in its own reply, so it is answered. The UPLOAD below has
        // no place for a status: it stalls and the next GETSTATUS tells why.
        const StatusReply s = host.GetStatus();
        EXPECT_EQ(s.bState, st::kError);
        EXPECT_EQ(s.bStatus, 0x0A);
    }
    {
        DfuseBootloader dev;
        DfuHost host(dev);
        dev.AddFault(FaultRule{"error-status", "UPLOAD", 0, 1, 0x08});
        EXPECT_EQ(host.Upload(2, 16).kind, Kind::Stall);
        EXPECT_EQ(host.GetStatus().bStatus, 0x08);
    }
}

TEST(DfuseFaults, PollTimeoutIsReportedWhereTheRuleSays) {
    DfuseBootloader dev;
    DfuHost host(dev);
    dev.AddFault(FaultRule{"poll-timeout", "GETSTATUS", 1, 1, 10000});
    EXPECT_EQ(host.GetStatus().pollMs, 0u);
    // Sent as a raw request to check the bytes themselves: 10000 is 0x2710, carried low byte first
    // in bytes 1 to 3 of the reply.
    const ControlResult r = host.In(3, 0, 6);
    ASSERT_EQ(r.data.size(), 6u);
    EXPECT_EQ(r.data[1], 0x10);
    EXPECT_EQ(r.data[2], 0x27);
    EXPECT_EQ(r.data[3], 0x00);
    EXPECT_EQ(host.GetStatus().pollMs, 0u);

    // Matched to a download kind: the GETSTATUS that starts that work reports it.
    dev.AddFault(FaultRule{"poll-timeout", "ERASE", 0, 1, 777});
    host.SetAddress(0x08000000);
    // The address command is a download of another kind, so it neither reports the time nor uses
    // up the rule.
    EXPECT_EQ(host.GetStatus().pollMs, 0u);
    host.GetStatus();
    host.EraseCommand(0x08000000);
    EXPECT_EQ(host.GetStatus().pollMs, 777u);
    // This GETSTATUS ends the erase instead of starting it, so the injected time is gone.
    EXPECT_EQ(host.GetStatus().pollMs, 0u);
}

TEST(DfuseFaults, PowerCutAfterTheKthDataBlockKeepsExactlyWhatWasWritten) {
    DfuseBootloader dev;
    DfuHost host(dev);
    // Two data blocks pass and the third triggers the cut. The address command is not of kind DATA
    // and is not counted.
    dev.AddFault(FaultRule{"power-cut", "DATA", 2, 1, 0});
    host.SetPointer(0x08000000);
    const auto b1 = Pattern(2048, 1), b2 = Pattern(2048, 2), b3 = Pattern(2048, 3);
    host.Write(2, b1);
    host.Write(3, b2);
    EXPECT_EQ(host.Data(4, b3).kind, Kind::Ok);   // the third block is taken, then the power goes
    EXPECT_TRUE(dev.PoweredOff());
    EXPECT_EQ(host.GetStatus().kind, Kind::NoAnswer);
    // A device without power cannot be reset. Only PowerOn brings it back.
    EXPECT_FALSE(dev.Reset());
    EXPECT_EQ(dev.ReadFlash(0x08000000, 2048), b1);
    EXPECT_EQ(dev.ReadFlash(0x08000800, 2048), b2);
    // Block 4 belongs at 0x08000000 + (4 - 2) * 2048 = 0x08001000. It was received, but its work
    // was waiting for a GETSTATUS, so nothing was programmed.
    EXPECT_EQ(dev.ReadFlash(0x08001000, 2048), std::vector<uint8_t>(2048, 0xFF));

    dev.PowerOn();
    EXPECT_FALSE(dev.PoweredOff());
    // Power loss drops the pending block and the protocol state, while the flash contents stay.
    EXPECT_EQ(host.GetState(), st::kIdle);
    EXPECT_EQ(dev.ReadFlash(0x08000800, 2048), b2);
}

TEST(DfuseFaults, PowerCutAtTheGetStatusThatStartsAnEraseLeavesTheSector) {
    for (const char *profile : {"fast", "stm32f4"}) {
        SCOPED_TRACE(profile);
        DfuseBootloader dev(profile);
        dev.SetClock(std::make_shared<ManualClock>());
        DfuHost host(dev);
        dev.SetFlash(0x08004000, std::vector<uint8_t>(4, 0x11));
        // One GETSTATUS passes, so the first erase completes and serves as a comparison for the
        // second, which the cut interrupts.
        dev.AddFault(FaultRule{"power-cut", "GETSTATUS", 1, 1, 0});
        host.EraseCommand(0x08004000);
        host.GetStatus();   // passes
        // The ABORT is taken after the first erase has ended, on the slow profile too, so the next
        // command starts from dfuIDLE.
        host.Abort();
        host.EraseCommand(0x08004000);
        EXPECT_EQ(host.GetStatus().bState, st::kDnBusy);   // answered, then dead
        EXPECT_TRUE(dev.PoweredOff());
        EXPECT_EQ(dev.ReadFlash(0x08004000, 4), std::vector<uint8_t>(4, 0xFF));   // the first erase
        // Fresh contents are put in while the power is off. If the interrupted erase survived the
        // power cycle, these bytes would turn to 0xFF.
        dev.SetFlash(0x08004000, std::vector<uint8_t>(4, 0x22));
        dev.PowerOn();
        EXPECT_EQ(dev.ReadFlash(0x08004000, 4), std::vector<uint8_t>(4, 0x22));   // no late erase
    }
}

TEST(DfuseFaults, ResetFailsAsManyTimesAsTheRuleSays) {
    DfuseBootloader dev;
    // One reset passes, two fail and the fourth works again, which is what a host that retries
    // depends on.
    dev.AddFault(FaultRule{"reset-fails", "RESET", 1, 2, 0});
    EXPECT_TRUE(dev.Reset());
    EXPECT_FALSE(dev.Reset());
    EXPECT_FALSE(dev.Reset());
    EXPECT_TRUE(dev.Reset());
}

TEST(DfuseFaults, CorruptAndShortUploads) {
    DfuseBootloader dev;
    DfuHost host(dev);
    const auto data = Pattern(64, 8);
    dev.SetFlash(0x08000000, data);
    dev.AddFault(FaultRule{"corrupt-upload", "", 0, 1, 5});
    // Both rules count the first upload: the corruption is spent on it and this one lets it pass.
    // The second upload is therefore cut to 10 bytes, and the third is whole.
    dev.AddFault(FaultRule{"short-upload", "UPLOAD", 1, 1, 10});
    // No address is set first, because a new device already points at the start of the flash.
    const auto corrupt = host.Upload(2, 64).data;
    ASSERT_EQ(corrupt.size(), 64u);
    for (size_t i = 0; i < 64; ++i)
        EXPECT_EQ(corrupt[i] != data[i], i == 5) << i;
    EXPECT_EQ(host.Upload(2, 64).data, std::vector<uint8_t>(data.begin(), data.begin() + 10));
    EXPECT_EQ(host.Upload(2, 64).data, data);
    EXPECT_EQ(dev.ReadFlash(0x08000000, 64), data);   // the flash itself is fine
}

TEST(DfuseFaults, FaultsTheWorldCarriesOutAreIgnoredHere) {
    EXPECT_FALSE(DfuseBootloader::HandlesFault("unplug"));
    EXPECT_TRUE(DfuseBootloader::HandlesFault("power-cut"));
    DfuseBootloader dev;
    DfuHost host(dev);
    // The rule would hit every request if the device acted on it, so one normal answer and one
    // good reset show that it is accepted but has no effect.
    dev.AddFault(FaultRule{"unplug", "", 0, -1, 0});
    EXPECT_EQ(host.GetStatus().kind, Kind::Ok);
    EXPECT_TRUE(dev.Reset());
}

TEST(DfuseFaults, KindsOfClassifiesEveryRequest) {
    // A request, its data stage and the kinds it must count as. A download needs the data too,
    // because the setup packet alone cannot tell an erase from an address command.
    struct Case {
        SetupPacket setup;
        std::vector<uint8_t> data;
        std::vector<std::string> kinds;
    };
    // A download has the general kind DNLOAD and a specific one. In block 0 the first data byte
    // decides: 0x21 sets the address and 0x41 erases, even when it comes alone. Block 2 is data,
    // and an empty download is the leave request. The standard request has no kind at all, which
    // keeps it out of reach of the fault rules.
    const std::vector<Case> cases = {
        {{0xA1, 3, 0, 0, 6}, {}, {"GETSTATUS"}},
        {{0xA1, 5, 0, 0, 1}, {}, {"GETSTATE"}},
        {{0x21, 4, 0, 0, 0}, {}, {"CLRSTATUS"}},
        {{0x21, 6, 0, 0, 0}, {}, {"ABORT"}},
        {{0x21, 1, 0, 0, 5}, DfuHost::Command(0x21, 0x08000000), {"DNLOAD", "SETADDR"}},
        {{0x21, 1, 0, 0, 5}, DfuHost::Command(0x41, 0x08000000), {"DNLOAD", "ERASE"}},
        {{0x21, 1, 0, 0, 1}, {0x41}, {"DNLOAD", "ERASE"}},
        {{0x21, 1, 2, 0, 4}, {1, 2, 3, 4}, {"DNLOAD", "DATA"}},
        {{0x21, 1, 0, 0, 0}, {}, {"DNLOAD", "LEAVE"}},
        {{0xA1, 2, 2, 0, 64}, {}, {"UPLOAD"}},
        {{0x80, 6, 0x0100, 0, 18}, {}, {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DfuseBootloader::KindsOf(c.setup, c.data), c.kinds) << int(c.setup.bRequest);
}

}  // namespace
