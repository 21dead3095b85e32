// Libusbfuncs: the DFU request layer (the DFU 1.1 class requests with the DfuSe commands
// on an open handle), the status polls that wait for the device's work, the device
// cycle, and the presence probe. See Libusbfuncs.h for the contract of each call.
#include "LibusbfuncsInternal.h"
#include "LibusbfuncsTestSeam.h"

#include "Logger.h"
#include "Platform.h"

#include <algorithm>

namespace dfu_detail {

// ---- requests -----------------------------------------------------------------------------

int Control(Link &link, std::uint8_t requestType, std::uint8_t request, std::uint16_t value, unsigned char *data,
            std::uint16_t length, unsigned timeoutMs)
{
    // The fixed 0 is wIndex, the interface number, matching the interface DeviceCycle claims. The
    // result is the byte count or a negative libusb error, so a request without data succeeds with
    // 0.
    return link.usb.control_transfer(link.handle, requestType, request, value, 0, data, length, timeoutMs);
}

// Reads only the descriptor, so the device need not be opened. A null device or an unreadable
// descriptor counts as no boot loader.
bool IsDfuDeviceWith(const LibusbSlots &usb, libusb_device *device)
{
    if (!device)
        return false;
    libusb_device_descriptor descriptor{};
    if (usb.get_device_descriptor(device, &descriptor) != 0)
        return false;
    return descriptor.idVendor == kDfuVendorId && descriptor.idProduct == kDfuProductId;
}

// The transfer result is dropped: on failure the byte stays 0, which is also appIDLE's number, so
// callers cannot tell the two apart.
std::uint8_t GetState(Link &link)
{
    unsigned char state = 0;
    Control(link, kDfuRequestIn, kDfuGetState, 0, &state, 1, kDfuShortTimeoutMs);
    return state;
}

// Sends one GETSTATUS and sleeps the wait the device asks for before returning, so the caller may
// send its next request at once. The link's last status changes only on an accepted answer.
StatusReply AskStatus(Link &link, unsigned timeoutMs)
{
    // Zeroed so that a failed request reads as no wait and state 0.
    unsigned char reply[6] = {};
    StatusReply r;
    r.result = Control(link, kDfuRequestIn, kDfuGetStatus, 0, reply, sizeof reply, timeoutMs);
    r.status = reply[0];
    // bwPollTimeout is 24 bits, low byte first: bytes 0x10, 0x27, 0x00 make 0x2710, a wait of
    // 10000 ms.
    r.pollMs = std::uint32_t(reply[1]) | (std::uint32_t(reply[2]) << 8) | (std::uint32_t(reply[3]) << 16);
    r.state = reply[4];
    // A wait above the limit is neither slept nor recorded; Answered() is false for such a reply,
    // although its other fields are filled in.
    if (r.pollMs > kDfuMaxPollTimeoutMs)
        return r;
    if (r.pollMs > 0)
        platform::SleepMs(platform::ClockOf::Dfu, r.pollMs);
    if (r.Answered()) {
        link.last = r;
        link.anyStatus = true;
    }
    return r;
}

// Folds the reply into one byte. The wait has to be tested again here, because a reply with an
// overlong wait still carries the state the device sent.
std::uint8_t GetStatus(Link &link)
{
    const StatusReply r = AskStatus(link, kDfuShortTimeoutMs);
    return r.pollMs > kDfuMaxPollTimeoutMs ? 0 : r.state;
}

int ClearStatus(Link &link)
{
    return Control(link, kDfuRequestOut, kDfuClrStatus, 0, nullptr, 0, kDfuShortTimeoutMs);
}

int Abort(Link &link)
{
    return Control(link, kDfuRequestOut, kDfuAbort, 0, nullptr, 0, kDfuShortTimeoutMs);
}

// The state decides the request: DFU leaves dfuERROR through CLRSTATUS, while ABORT brings the
// other idle states back to dfuIDLE. A failed GETSTATE reads as 0 and so gets an ABORT. The
// outcome is not checked.
void EnsureIdle(Link &link)
{
    const std::uint8_t state = GetState(link);
    if (state == kDfuStateError)
        ClearStatus(link);
    else if (state != kDfuStateIdle)
        Abort(link);
}

// ---- waiting for the device's work -----------------------------------------------------------

namespace {

// Work::None shares the command bound; it matters only if a reply says the device is busy after
// all.
unsigned BoundOf(Work work)
{
    switch (work) {
    case Work::Erase: return kDfuEraseWorkBoundMs;
    case Work::Block: return kDfuBlockWorkBoundMs;
    case Work::Command:
    case Work::None: break;
    }
    return kDfuCommandWorkBoundMs;
}

}  // namespace

WorkWait AwaitWork(Link &link, Work work, int polls, const std::string &what)
{
    using platform::ClockOf;
    WorkWait wait;
    const std::uint64_t deadline = platform::NowMs(ClockOf::Dfu) + BoundOf(work);
    // A download the device took leaves it in dfuDNLOAD-SYNC: busy until a reply says not.
    bool seenBusy = work != Work::None;
    bool held = false;   // the last GETSTATUS timed out while the device was busy
    int silences = 0;
    std::uint64_t silentSince = 0;
    for (int asked = 0;; ++asked) {
        if (asked >= polls) {
            if (!held && !wait.last.Busy())
                break;
            if (platform::NowMs(ClockOf::Dfu) >= deadline) {
                wait.overdue = true;
                break;
            }
        }
        unsigned timeout = kDfuShortTimeoutMs;
        if (held) {
            const std::uint64_t now = platform::NowMs(ClockOf::Dfu);
            const std::uint64_t left = deadline > now ? deadline - now : 0;
            timeout = unsigned(std::clamp<std::uint64_t>(left, kDfuShortTimeoutMs, kDfuHeldStatusTimeoutMs));
        }
        const std::uint64_t sent = platform::NowMs(ClockOf::Dfu);
        wait.last = AskStatus(link, timeout);
        if (wait.last.result == LIBUSB_ERROR_TIMEOUT) {
            held = seenBusy;
            if (held && silences++ == 0)
                silentSince = sent;
            continue;
        }
        held = false;
        seenBusy = wait.last.Busy();
        wait.refused = wait.refused || wait.last.Error();
    }
    if (silences > 0 && !wait.overdue && wait.last.Answered())
        kLog.Write(std::string(link.operation) + ": GETSTATUS answered again after the device had been silent for " +
                 std::to_string(platform::NowMs(ClockOf::Dfu) - silentSince) + " ms (" + what + "; " +
                 std::to_string(silences) + " GETSTATUS timed out)");
    return wait;
}

// ABORT is sent even when the work is overdue or refused; the returned findings date from before
// it.
WorkWait Settle(Link &link, Work work, const std::string &what)
{
    const WorkWait wait = AwaitWork(link, work, 2, what);
    Abort(link);
    return wait;
}

void Settle(Link &link)
{
    Settle(link, Work::None, "settle");
}

namespace {

// Commands travel as a DNLOAD of block 0: the command byte, then the address low byte first.
// 0x08008000 goes out as 00 80 00 08 after the command. Complete success is therefore 5 bytes.
int DfuseCommand(Link &link, std::uint8_t command, std::uint32_t address, unsigned timeoutMs)
{
    unsigned char block[5] = {command, std::uint8_t(address), std::uint8_t(address >> 8), std::uint8_t(address >> 16),
                              std::uint8_t(address >> 24)};
    return Control(link, kDfuRequestOut, kDfuDnload, 0, block, sizeof block, timeoutMs);
}

}  // namespace

// Only sends the command; the device's verdict comes with the status polls, which PointAt adds.
int SetAddressPointer(Link &link, std::uint32_t address)
{
    return DfuseCommand(link, kDfuseSetAddressPointer, address, kDfuShortTimeoutMs);
}

PointerOutcome PointAt(Link &link, std::uint32_t address, bool abortAfter)
{
    PointerOutcome p;
    p.result = SetAddressPointer(link, address);
    // Nothing after a command that timed out: it may still be under way in the device.
    if (p.result == LIBUSB_ERROR_TIMEOUT) {
        p.outcome = Pointer::TimedOut;
        return p;
    }
    // Only all 5 bytes count as taken. After any other result the polls still run, but with
    // Work::None, so the device is not presumed busy.
    const bool taken = p.result == 5;
    const Work work = taken ? Work::Command : Work::None;
    const std::string what = "Set Address Pointer " + Hex32(address);
    p.wait = abortAfter ? Settle(link, work, what) : AwaitWork(link, work, 2, what);
    // Overdue is tested before refused, so a taken command that was both reports TimedOut. An
    // overdue wait after a command that was not taken is Refused.
    if (taken && p.wait.overdue)
        p.outcome = Pointer::TimedOut;
    else if (!taken || p.wait.refused)
        p.outcome = Pointer::Refused;
    return p;
}

// Expects an outcome other than Taken, since its last branch says "refused" without testing. The
// transfer result comes first because the wait is meaningful only after all 5 bytes went out.
void LogPointerFailure(Link &link, std::uint32_t address, const PointerOutcome &p)
{
    std::string outcome;
    if (p.result == LIBUSB_ERROR_TIMEOUT)
        outcome = "failed: LIBUSB_ERROR_TIMEOUT";
    else if (p.result != 5)
        outcome = TransferOutcome(p.result, 5);
    else if (p.wait.overdue)
        outcome = "was still under way after " + std::to_string(kDfuCommandWorkBoundMs) + " ms";
    else
        outcome = "was refused by the device";
    LogRequestFailure(link, "DNLOAD Set Address Pointer " + Hex32(address) + " (wValue 0, length 5)", outcome);
}

int Erase(Link &link, std::uint32_t address)
{
    // A device still at work on something takes no erase command: asked until it is not.
    AwaitWork(link, Work::None, 1, "before the erase at " + Hex32(address));
    // The erase has its own transfer limit here, separate from the work bound that Settle applies
    // afterwards.
    const int result = DfuseCommand(link, kDfuseErase, address, kDfuEraseTimeoutMs);
    // Only a command that went out is given the long erase bound; after a failed one the device
    // counts as busy only if a reply says so.
    const WorkWait wait = Settle(link, result > 0 ? Work::Erase : Work::None, "erase " + Hex32(address));
    if (result > 0 && wait.overdue)
        return LIBUSB_ERROR_TIMEOUT;
    return result;
}

// The block number goes out as wValue. A short read is a non-negative result below `length`, so
// callers must compare the count, not just its sign.
int Upload(Link &link, std::uint16_t block, unsigned char *data, std::uint16_t length, unsigned timeoutMs)
{
    return Control(link, kDfuRequestIn, kDfuUpload, block, data, length, timeoutMs);
}

// Block 0 is what DfuseCommand uses for commands, so image data must go under other block numbers.
int Download(Link &link, std::uint16_t block, const unsigned char *data, std::uint16_t length, unsigned timeoutMs)
{
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    return Control(link, kDfuRequestOut, kDfuDnload, block, const_cast<unsigned char *>(data), length, timeoutMs);
}

// ---- the device cycle ---------------------------------------------------------------------

int DeviceCycle::Begin()
{
    auto fail = [this](int code, const std::string &why) {
        if (logFailures_)
            kLog.Failure(std::string(operation_) + ": " + why);
        return code;
    };
    if (!usb_.Complete())
        return fail(kDfuNoBootLoader, "libusb is not loaded");
    // Why the result is tested: without a context, listing on the default context would
    // have nothing to list on, and an exit would give back someone else's reference.
    if (const int init = usb_.init(nullptr); init != 0)
        return fail(kDfuNoBootLoader, "libusb_init failed: " + LibusbErrorName(init));
    contextHeld_ = true;

    libusb_device **list = nullptr;
    const ssize_t count = usb_.get_device_list(nullptr, &list);
    libusb_device *found = nullptr;
    for (ssize_t i = 0; list && i < count; ++i)
        if (IsDfuDeviceWith(usb_, list[i]))
            found = list[i];
    if (!found) {
        if (list)
            usb_.free_device_list(list, 1);
        return fail(kDfuNoBootLoader, "no boot loader (USB 0483:DF11) attached");
    }
    libusb_device_handle *handle = nullptr;
    const int opened = usb_.open(found, &handle);
    // The handle keeps its own reference on the device.
    usb_.free_device_list(list, 1);
    if (opened != 0 || !handle)
        return fail(kDfuOpenFailed, "the boot loader would not open: " + LibusbErrorName(opened));
    handle_ = handle;
    usb_.claim_interface(handle_, 0);
    Link link{usb_, handle_, operation_};
    EnsureIdle(link);
    return 0;
}

// The handle is closed before the context reference is given back, as libusb requires. The slots
// are held by reference, so the SlotUse must outlive the cycle; InDeviceCycle declares it first
// for that reason.
DeviceCycle::~DeviceCycle()
{
    if (handle_) {
        usb_.release_interface(handle_, 0);
        usb_.close(handle_);
    }
    if (contextHeld_)
        usb_.exit(nullptr);
}

}  // namespace dfu_detail

using namespace dfu_detail;

// ---- the public requests --------------------------------------------------------------------

bool IsDfuDevice(libusb_device *device)
{
    SlotUse usb;
    return usb.Complete() && IsDfuDeviceWith(*usb, device);
}

int FindDfuDevice()
{
    SlotUse usb;
    if (!usb.Complete())
        return -1;
    if (usb->init(nullptr) != 0)
        return -1;
    int index = -1;
    libusb_device **list = nullptr;
    const ssize_t count = usb->get_device_list(nullptr, &list);
    for (ssize_t i = 0; list && i < count; ++i) {
        if (IsDfuDeviceWith(*usb, list[i])) {
            index = static_cast<int>(i);
            break;
        }
    }
    if (list)
        usb->free_device_list(list, 1);
    usb->exit(nullptr);
    return index;
}

namespace {

// One request on a handle the caller holds; 0 without a usable table or handle.
template <typename Request>
std::uint8_t OnHandle(libusb_device_handle *handle, const char *name, Request &&request)
{
    SlotUse usb;
    if (!usb.Complete() || !handle)
        return 0;
    Link link{*usb, handle, name};
    return request(link);
}

}  // namespace

std::uint8_t DfuGetState(libusb_device_handle *handle)
{
    return OnHandle(handle, "DfuGetState", GetState);
}

std::uint8_t DfuGetStatus(libusb_device_handle *handle)
{
    return OnHandle(handle, "DfuGetStatus", GetStatus);
}

void EnsureDfuIdle(libusb_device_handle *handle)
{
    OnHandle(handle, "EnsureDfuIdle", [](Link &link) {
        EnsureIdle(link);
        return std::uint8_t(0);
    });
}
