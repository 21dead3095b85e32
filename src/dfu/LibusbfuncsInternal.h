// Libusbfuncs' own pieces, shared by its units (the binding, the requests, the flash
// operations, the names) and nobody else: one call's use of the slot table, the requests
// on an open handle, the status polls that wait for the device's work, and the device
// cycle that every flash operation runs.
#pragma once

#include "Libusbfuncs.h"
#include "Logger.h"

#include <cstdint>
#include <string>
#include <utility>

namespace dfu_detail {

// Every log line of the engine begins so.
inline constexpr LogPrefix kLog("DFU ");

// One call's use of the binding: a stable copy of the slot table for the whole call. A
// library unloaded while calls are in flight is freed by the last of them, so no call
// ever runs code of a freed library and unloading never waits for a device.
class SlotUse {
public:
    SlotUse();
    ~SlotUse();
    SlotUse(const SlotUse &) = delete;
    SlotUse &operator=(const SlotUse &) = delete;

    const LibusbSlots &operator*() const { return slots_; }
    const LibusbSlots *operator->() const { return &slots_; }
    bool Complete() const { return slots_.Complete(); }

private:
    LibusbSlots slots_;
};

// A GETSTATUS reply as the engine read it. The buffer is zeroed before the request, so
// a failed or short request reads as state 0 and no wait.
struct StatusReply {
    int result = LIBUSB_ERROR_OTHER;  // the transfer's: bytes, or a libusb error
    std::uint8_t status = 0;          // bStatus
    std::uint32_t pollMs = 0;         // bwPollTimeout
    std::uint8_t state = 0;           // bState
    // The device answered, with a wait the engine takes (not a failed status).
    bool Answered() const { return result >= 0 && pollMs <= kDfuMaxPollTimeoutMs; }
    // It said it is still working on the last download.
    bool Busy() const { return Answered() && (state == kDfuStateDnBusy || state == kDfuStateDnloadSync); }
    bool Error() const { return Answered() && (state == kDfuStateError || status != 0); }
};

// One operation's use of an open device: the slots, the handle, the operation's name for
// the log, and the last GETSTATUS the device answered (what a failure line reports).
struct Link {
    const LibusbSlots &usb;
    libusb_device_handle *handle;
    const char *operation;
    StatusReply last{};
    bool anyStatus = false;
};

// ---- requests on an open handle (the contracts of the public Dfu* calls) ----

int Control(Link &link, std::uint8_t requestType, std::uint8_t request, std::uint16_t value, unsigned char *data,
            std::uint16_t length, unsigned timeoutMs);
bool IsDfuDeviceWith(const LibusbSlots &usb, libusb_device *device);
std::uint8_t GetState(Link &link);
// GETSTATUS with the given time limit, then the wait it asks for.
StatusReply AskStatus(Link &link, unsigned timeoutMs);
// GETSTATUS, 50 ms, and its wait; bState, 0 for a failed status.
std::uint8_t GetStatus(Link &link);
int ClearStatus(Link &link);
int Abort(Link &link);
void EnsureIdle(Link &link);

// What a request set the device to do, which bounds how long its work is waited for.
enum class Work { None, Command, Block, Erase };

// What the status polls after a request found.
struct WorkWait {
    bool overdue = false;   // still busy, or silent while busy, when the bound ran out
    bool refused = false;   // a reply said dfuERROR or an error status
    StatusReply last;       // the last reply, answered or not
};

// The status polls after a request: `polls` GETSTATUS always (the engine's sequence on a
// device that answers at once), then more while the last reply said dfuDNBUSY or
// dfuDNLOAD-SYNC, or the device held the status stage while it was last seen busy (asked
// again with kDfuHeldStatusTimeoutMs), until the work's bound. `work` is Work::None
// after a request that set nothing going (a read, or a download that failed at the
// host): its device is not taken for busy until a reply says so. `what` names the
// request for the log ("erase 0x08008000").
WorkWait AwaitWork(Link &link, Work work, int polls, const std::string &what);
// The settle: AwaitWork with two polls, then ABORT.
WorkWait Settle(Link &link, Work work, const std::string &what);
// The settle after a read: GETSTATUS, GETSTATUS (more while a reply says the device
// works), ABORT.
void Settle(Link &link);

int SetAddressPointer(Link &link, std::uint32_t address);

// What came of a Set Address Pointer with its status polls.
enum class Pointer { Taken, TimedOut, Refused };
struct PointerOutcome {
    Pointer outcome = Pointer::Taken;
    int result = 0;   // the command's transfer result
    WorkWait wait;
};
// Set Address Pointer `address` and its two status polls (more while the device works),
// then ABORT when `abortAfter`. TimedOut: the command timed out at the host, or the
// device was still busy at kDfuCommandWorkBoundMs. Refused: the command failed
// otherwise or the device reported an error for it; the pointer may be anywhere.
PointerOutcome PointAt(Link &link, std::uint32_t address, bool abortAfter);
// The failure line of a pointer that was not taken.
void LogPointerFailure(Link &link, std::uint32_t address, const PointerOutcome &outcome);

// GETSTATUS, the erase command, its status polls, ABORT; the command's result, or
// LIBUSB_ERROR_TIMEOUT when the erase was still under way at kDfuEraseWorkBoundMs.
int Erase(Link &link, std::uint32_t address);
int Upload(Link &link, std::uint16_t block, unsigned char *data, std::uint16_t length, unsigned timeoutMs);
int Download(Link &link, std::uint16_t block, const unsigned char *data, std::uint16_t length, unsigned timeoutMs);

// ---- the log ----

std::string Hex32(std::uint32_t value);
// "; last GETSTATUS: state dfuDNBUSY, status OK" (or that none was answered yet).
std::string LastStatusText(const Link &link);
// One failure line: "DFU <operation>: <request> <outcome>; last GETSTATUS: ...".
void LogRequestFailure(const Link &link, const std::string &request, const std::string &outcome);
// "failed: LIBUSB_ERROR_PIPE", or "returned 2 of 4 bytes".
std::string TransferOutcome(int result, int expected);

// ---- the device cycle ----
//
// Opens the last boot loader in the device list, claims interface 0 and brings it to
// dfuIDLE; the destructor releases, closes and gives the context reference back, each
// exactly once, whatever path the operation returns by.
class DeviceCycle {
public:
    DeviceCycle(const LibusbSlots &usb, const char *operation, bool logFailures)
        : usb_(usb), operation_(operation), logFailures_(logFailures)
    {
    }
    DeviceCycle(const DeviceCycle &) = delete;
    DeviceCycle &operator=(const DeviceCycle &) = delete;
    ~DeviceCycle();

    // 0 when the device is open and idle; -1 no boot loader (or no usable libusb);
    // kDfuOpenFailed when it would not open.
    int Begin();
    libusb_device_handle *Handle() const { return handle_; }

private:
    const LibusbSlots &usb_;
    const char *operation_;
    bool logFailures_;
    bool contextHeld_ = false;
    libusb_device_handle *handle_ = nullptr;
};

// Runs `operation(link)` inside one device cycle and returns its result, or the cycle's
// own (-1 no boot loader, kDfuOpenFailed) when the cycle could not begin. A cycle that
// cannot begin is logged, unless `logFailures` is false (the access check, whose
// failures are its answers, asked again and again while a driver is missing).
template <typename Operation>
int InDeviceCycle(const char *name, Operation &&operation, bool logFailures = true)
{
    SlotUse usb;
    DeviceCycle cycle(*usb, name, logFailures);
    if (const int begun = cycle.Begin(); begun != 0)
        return begun;
    Link link{*usb, cycle.Handle(), name};
    return std::forward<Operation>(operation)(link);
}

}  // namespace dfu_detail
