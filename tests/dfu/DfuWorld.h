// Ground for the DFU engine's device tests, which run inside the simulated world
// (tolvane-sim) against the simulated boot loader through the real libusb.
//
// The binding's slots are wrapped in process by forwarders that log each libusb call
// (with the time limit of each control transfer) and then call the real libusb; the
// device's own view comes from the world's transcript. The poll waits go to a recorder
// instead of a sleep, so a long wait is checked, not slept; with a timing profile whose
// device really works that long (stm32f4) the recorder sleeps them too, up to a minute.
// The engine's DFU clock reads real time plus the waits recorded but not slept, so its
// bounds on a busy device end as they would if every wait were slept.
//
// Every test starts on a boot loader plugged afresh (in dfuIDLE, no faults, access
// granted, the flash as the tests before left it), so no test sees what the one before
// did to the device: a boot loader that has left and still lingers, one that was cut.
#pragma once

#include "Libusbfuncs.h"
#include "SimClient.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dfutest {

// One libusb call the engine made through the slots.
struct LibusbCall {
    std::string name;            // "init", "open", "control", "release_interface", ...
    int result = 0;
    // control transfers only
    std::uint8_t requestType = 0, request = 0;
    std::uint16_t value = 0, index = 0, length = 0;
    unsigned timeout = 0;
    std::vector<std::uint8_t> out;   // OUT data
};

// A poll wait the engine asked for, and how many control transfers had been made then.
struct Wait {
    std::uint32_t ms;
    std::size_t afterTransfers;
};

// The DfuSe request a transfer is, as "GETSTATUS", "SETADDR 08010000", "ERASE 08000000",
// "DATA w3 l2048", "UPLOAD w2 l16", "LEAVE", "CLRSTATUS", ... .
std::string Describe(const LibusbCall &call);
std::string Describe(const sim::TranscriptEntry &entry);

// Expected sequences.
using Seq = std::vector<std::string>;
Seq operator+(Seq a, const Seq &b);
Seq Settle();                     // GETSTATUS, GETSTATUS, ABORT
Seq SetAddr(std::uint32_t address);
// GETSTATUS, ERASE, GETSTATUS, GETSTATUS, ABORT; with real timing one GETSTATUS more
// (the second reply says the sector is still erasing, and how long it has left).
Seq Erase(std::uint32_t address);
Seq Data(int block, int length);
Seq Upload(int block, int length);
// Each run of GETSTATUS as one: a boot loader that is slow and silent while it works
// (SlowErase) is asked as often as its work takes.
Seq FoldPolls(const Seq &requests);

// Moves the engine's DFU clock on without a wait, as a transfer that took that long
// would (for stand-in transfers that return at once).
void AdvanceClock(std::uint32_t ms);

// Checks every transfer against the request table (types, numbers, wValue, lengths,
// wIndex 0, time limits); `uploadTimeout` is the limit the operation's UPLOADs must have.
::testing::AssertionResult MatchesRequestTable(const std::vector<LibusbCall> &calls, unsigned uploadTimeout);

struct PassOutcome {
    int code;           // the pass's result code, 0 for success
    const char *step;   // where it ended: "MEMS", "erase", "program", "leave", "done"
};

// The service pass the worker and tolvane-dfu run (RunServicePass, with no wait for the
// boot loader) on the image `hexText`; `step` names the last operation it reported.
PassOutcome RunServicePass(const std::string &hexText);

class DfuWorld : public ::testing::Test {
public:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // The device's timing is real (the world's profile is not "fast").
    static bool RealTiming();

protected:
    void SetUp() override;
    void TearDown() override;

    sim::SimClient &World() { return *world_; }
    // Starts a new section of both records (transcript and libusb calls).
    void Mark();
    // The DFU class requests the boot loaders saw since the mark, as Describe gives them.
    Seq DeviceRequests(const std::string &dev = "dfu1");
    std::vector<sim::TranscriptEntry> DeviceEntries(const std::string &dev = "dfu1");
    // The engine's libusb calls since the mark.
    std::vector<LibusbCall> Calls() const;
    std::vector<LibusbCall> Transfers() const;    // control transfers only
    Seq CallNames() const;                        // every call's name, transfers as "control"
    std::vector<Wait> Waits() const;

    // Plugs dfu1 when it is not present and waits until libusb lists it.
    void EnsurePlugged(const std::string &dev = "dfu1");
    // Unplugs the device if it is present, waits until libusb no longer lists a boot
    // loader, plugs it again and waits until libusb lists it.
    void Replug(const std::string &dev = "dfu1");
    // Opens the last boot loader listed through the engine's slots and claims
    // interface 0, for the request-layer calls that take a handle; null when none.
    // Closed in TearDown.
    libusb_device_handle *OpenHandle();

    // True when the world's boot loaders have this strict behaviour ("busy-silent", ...).
    bool Strict(const std::string &behaviour);
    // An erase outlasts the reported poll time on a boot loader that is silent while
    // busy or under-reports it (with real timing): the engine asks GETSTATUS as often as
    // the erase takes, and of those that timed out at the host while one was held the
    // device sees none.
    bool SlowErase();
    void Unplug(const std::string &dev);
    bool Present(const std::string &dev);
    // Fills flash with a value, or with bytes (raw, no NOR rule).
    void FillFlash(std::uint32_t address, std::size_t length, std::uint8_t value);
    void SetFlash(std::uint32_t address, const std::vector<std::uint8_t> &bytes);
    std::vector<std::uint8_t> Flash(std::uint32_t address, std::size_t length);

    static sim::SimClient *world_;
};

// Replaces one slot in front of the wrappers for the rest of a test (restored in TearDown).
void OverrideOpen(decltype(&::libusb_open) open);

}  // namespace dfutest
