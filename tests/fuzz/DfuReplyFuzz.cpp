// Fuzz target of the boot loader's replies as the DFU engine parses them: the engine's
// flash operations run against functions of this target put in the binding's slots,
// which answer GETSTATE, GETSTATUS and UPLOAD (and the results of every other request)
// from the fuzzer's bytes, over a small model of the flash, so that the fuzzer can also
// reach the operations' successful ends. Devices, device lists and handles are heap
// objects with reference counts, so a use after the engine gave one back shows up under
// AddressSanitizer; the checks below stop the run when a request breaks the request
// table, a poll wait differs from the reply's, a request other than GETSTATUS follows a
// reply that said the device is still working (or a GETSTATUS it held) before the
// work's bound, data moves through a Set Address Pointer that was not taken, or an
// operation's result breaks its contract. The engine's DFU clock is the target's own:
// poll waits and timed-out transfers move it on, nothing sleeps.
//
// Input: byte 0 picks the operation (bits 0-2) and the device list (bits 3-4: how many,
// bit 5: libusb_init fails, bit 6: the marker "MEMS" is in flash); byte 1 gives two bits
// per device (a boot loader, another device, a boot loader whose descriptor cannot be
// read, one that will not open); bytes 2-3 the image length for ProgramImage (0-8199),
// byte 4 its contents and (bit 7) a base outside the programmed region. The rest is read
// one event per request (see Answer).
#include "Libusbfuncs.h"
#include "Platform.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <vector>

namespace {

[[noreturn]] void Broken(const char *what, long value)
{
    std::fprintf(stderr, "DFU engine contract broken: %s (%ld)\n", what, value);
    std::abort();
}

constexpr unsigned kMagic = 0xDF11;

struct Device {
    unsigned magic = kMagic;
    int refs = 1;
    int kind = 0;   // 0 boot loader, 1 another device, 2 unreadable descriptor, 3 will not open
};

struct Handle {
    unsigned magic = kMagic;
    Device *device = nullptr;
};

// ---- the script -------------------------------------------------------------------------

const std::uint8_t *script = nullptr;
std::size_t scriptSize = 0, cursor = 0;

int Next()
{
    return cursor < scriptSize ? script[cursor++] : -1;
}

int NextOr(int fallback)
{
    const int b = Next();
    return b < 0 ? fallback : b;
}

int ErrorCode()
{
    static const int codes[] = {LIBUSB_ERROR_IO, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_TIMEOUT, LIBUSB_ERROR_PIPE,
                                LIBUSB_ERROR_OVERFLOW, LIBUSB_ERROR_OTHER};
    return codes[NextOr(0) % 6];
}

// ---- the world ----------------------------------------------------------------------------

// The devices the list hands out (until their last unref); never destroyed, so that the
// devices of the last input are still reachable when the leak check runs at exit.
std::vector<Device *> &devices = *new std::vector<Device *>;
bool initFails = false;
int liveDevices = 0, inits = 0, exits = 0, listsOut = 0, opens = 0, closes = 0, claims = 0, releases = 0;
int resetResult = 0;
Handle *openHandle = nullptr;

// The flash from 0x08000000 on, as the faithful answers see it.
constexpr std::uint32_t kFlashSize = 0x30000;
std::vector<std::uint8_t> flash(kFlashSize, 0xFF);
std::uint32_t pointer = 0;            // the device's address pointer
std::uint32_t requestedPointer = 0;   // the last one the engine asked for, whatever came of it

std::uint8_t FlashAt(std::uint32_t address)
{
    return address >= kFlashStart && address - kFlashStart < kFlashSize ? flash[address - kFlashStart] : 0;
}

// What the checks look at.
struct RequestSeen {
    std::uint8_t type, request;
    std::uint16_t value, length;
    std::uint32_t pointer;
    int result;
    std::vector<std::uint8_t> data;   // sent (OUT) or answered (IN) bytes
};
std::vector<RequestSeen> seen;
std::uint32_t pendingWait = 0;
int sleeps = 0;

// The engine's DFU clock.
std::uint64_t now = 0;
std::uint64_t Now()
{
    return now;
}

// What the engine owes the device: after a reply that said dfuDNBUSY or dfuDNLOAD-SYNC,
// or a GETSTATUS that timed out while the device was last seen busy, the next request is
// GETSTATUS until the bound of the work the last request started has passed.
bool lastSeenBusy = false;   // an accepted download, or a reply that said busy
bool statusOwed = false;
bool heldBefore = false;     // the last GETSTATUS timed out while the device was busy
std::uint64_t workSince = 0;
std::uint64_t workBound = kDfuCommandWorkBoundMs;
// Whether the last Set Address Pointer was taken: its transfer whole and no reply since
// that reported an error.
bool pointerTaken = false;
int currentOperation = -1;
std::atomic<std::int32_t> erasedCounter{0};

void Unref(Device *d)
{
    if (!d || d->magic != kMagic || d->refs <= 0)
        Broken("a device given back that is not held", 0);
    if (--d->refs == 0) {
        d->magic = 0;
        --liveDevices;
        delete d;
    }
}

void CheckHandle(libusb_device_handle *h)
{
    auto *handle = reinterpret_cast<Handle *>(h);
    if (!handle || handle != openHandle || handle->magic != kMagic)
        Broken("a request on a handle that is not open", 0);
}

int Init(libusb_context **context)
{
    if (context)
        Broken("the engine asked for a context of its own", 0);
    // A failed init takes no reference, so it is not counted.
    if (initFails)
        return LIBUSB_ERROR_OTHER;
    ++inits;
    return 0;
}

void Exit(libusb_context *)
{
    ++exits;
}

ssize_t GetDeviceList(libusb_context *, libusb_device ***list)
{
    auto **out = static_cast<libusb_device **>(std::calloc(devices.size() + 1, sizeof(libusb_device *)));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        ++devices[i]->refs;
        out[i] = reinterpret_cast<libusb_device *>(devices[i]);
    }
    ++listsOut;
    *list = out;
    return ssize_t(devices.size());
}

void FreeDeviceList(libusb_device **list, int unref)
{
    if (!list)
        return;
    if (unref != 1)
        Broken("a device list freed without its references", unref);
    for (libusb_device **d = list; *d; ++d)
        Unref(reinterpret_cast<Device *>(*d));
    --listsOut;
    std::free(list);
}

int GetDeviceDescriptor(libusb_device *dev, libusb_device_descriptor *descriptor)
{
    auto *d = reinterpret_cast<Device *>(dev);
    if (!d || d->magic != kMagic)
        Broken("a descriptor read of a device not held", 0);
    if (d->kind == 2)
        return LIBUSB_ERROR_IO;
    std::memset(descriptor, 0, sizeof *descriptor);
    descriptor->idVendor = d->kind == 1 ? 0x0483 : kDfuVendorId;
    descriptor->idProduct = d->kind == 1 ? 0x5740 : kDfuProductId;
    return 0;
}

int Open(libusb_device *dev, libusb_device_handle **handle)
{
    auto *d = reinterpret_cast<Device *>(dev);
    if (!d || d->magic != kMagic)
        Broken("an open of a device not held", 0);
    if (openHandle)
        Broken("a second handle while one is open", 0);
    if (d->kind == 3)
        return LIBUSB_ERROR_ACCESS;
    ++d->refs;
    ++opens;
    openHandle = new Handle{kMagic, d};
    *handle = reinterpret_cast<libusb_device_handle *>(openHandle);
    return 0;
}

void Close(libusb_device_handle *h)
{
    CheckHandle(h);
    auto *handle = reinterpret_cast<Handle *>(h);
    Unref(handle->device);
    handle->magic = 0;
    delete handle;
    openHandle = nullptr;
    ++closes;
}

int Claim(libusb_device_handle *h, int interface)
{
    CheckHandle(h);
    if (interface != 0)
        Broken("a claim of an interface other than 0", interface);
    ++claims;
    return 0;
}

int Release(libusb_device_handle *h, int interface)
{
    CheckHandle(h);
    if (interface != 0)
        Broken("a release of an interface other than 0", interface);
    ++releases;
    return 0;
}

int Unused(libusb_device_handle *, int)
{
    Broken("an entry point the engine does not use", 0);
}

libusb_device_handle *UnusedOpen(libusb_context *, std::uint16_t, std::uint16_t)
{
    Broken("open_device_with_vid_pid", 0);
}

int Reset(libusb_device_handle *h)
{
    CheckHandle(h);
    static const int results[] = {0, LIBUSB_ERROR_NOT_FOUND, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO};
    resetResult = results[NextOr(0) % 4];
    return resetResult;
}

void Sleep(std::uint32_t milliseconds)
{
    if (milliseconds == 0 || milliseconds != pendingWait)
        Broken("a poll wait other than the reply's bwPollTimeout", long(milliseconds));
    pendingWait = 0;
    now += milliseconds;
    ++sleeps;
}

// One request: its place in the request table, then the answer the script gives. An
// event byte: 0 the faithful answer, 1 the faithful answer with its first bytes from
// the script, 2 a short answer (length from the next byte), 3 a libusb error (next byte
// picks it), 4 a GETSTATUS whose bwPollTimeout comes from the next three bytes, 5 an
// answer whose bytes and length come from the script. A script that has run out
// answers faithfully.
int Answer(libusb_device_handle *h, std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
           unsigned char *data, std::uint16_t length, unsigned timeout)
{
    CheckHandle(h);
    if (pendingWait)
        Broken("a request before the poll wait the last status asked for", long(pendingWait));
    if (index != 0)
        Broken("wIndex other than 0", index);
    if (length && !data)
        Broken("a data stage without a buffer", length);
    // The request table.
    bool known = false;
    if (type == kDfuRequestIn && request == kDfuGetState)
        known = value == 0 && length == 1 && timeout == kDfuShortTimeoutMs;
    else if (type == kDfuRequestIn && request == kDfuGetStatus)
        known = value == 0 && length == 6 &&
                (heldBefore ? timeout >= kDfuShortTimeoutMs && timeout <= kDfuHeldStatusTimeoutMs
                            : timeout == kDfuShortTimeoutMs);
    else if (type == kDfuRequestOut && (request == kDfuClrStatus || request == kDfuAbort))
        known = value == 0 && length == 0 && timeout == kDfuShortTimeoutMs;
    else if (type == kDfuRequestOut && request == kDfuDnload && value == 0 && length == 5)
        known = (data[0] == kDfuseSetAddressPointer && timeout == kDfuShortTimeoutMs) ||
                (data[0] == kDfuseErase && timeout == kDfuEraseTimeoutMs);
    else if (type == kDfuRequestOut && request == kDfuDnload && value == 0)
        known = length == 0 && timeout == kDfuShortTimeoutMs;
    else if (type == kDfuRequestOut && request == kDfuDnload)
        known = value >= 2 && length >= 1 && length <= kDfuBlockSize && timeout == kDfuDataDownloadTimeoutMs;
    else if (type == kDfuRequestIn && request == kDfuUpload)
        known = value >= 2 && (length == 4 || length == 16 || length == 64 || length == 2048) &&
                (timeout == kDfuUploadTimeoutMs || timeout == kDfuLongUploadTimeoutMs);
    if (!known)
        Broken("a request outside the request table", type << 8 | request);
    const bool isStatus = type == kDfuRequestIn && request == kDfuGetStatus;
    if (statusOwed && !isStatus && now < workSince + workBound)
        Broken("a request while the device was still working", long(now - workSince));
    const bool isSetAddress =
        type == kDfuRequestOut && request == kDfuDnload && value == 0 && length == 5 && data[0] == kDfuseSetAddressPointer;
    if (type == kDfuRequestOut && request == kDfuDnload && value >= 2 && !pointerTaken)
        Broken("data written through a Set Address Pointer that was not taken", long(requestedPointer));
    // The record's reads, too: a read elsewhere is no answer about the marker or the record.
    if (type == kDfuRequestIn && request == kDfuUpload && (currentOperation == 1 || currentOperation == 2) && !pointerTaken)
        Broken("a record read through a Set Address Pointer that was not taken", long(requestedPointer));

    if (type == kDfuRequestOut && request == kDfuDnload && value == 0 && length == 5 && data[0] == kDfuseSetAddressPointer)
        requestedPointer = data[1] | data[2] << 8 | data[3] << 16 | std::uint32_t(data[4]) << 24;
    RequestSeen r{type, request, value, length, requestedPointer, 0, {}};
    const int kind = NextOr(0) % 6;
    const bool in = type & 0x80;
    if (!in)
        r.data.assign(data, data + length);
    if (kind == 3) {
        r.result = ErrorCode();
    } else if (!in) {
        r.result = length;
        if (request == kDfuDnload && value == 0 && length == 5) {
            const std::uint32_t address = data[1] | data[2] << 8 | data[3] << 16 | std::uint32_t(data[4]) << 24;
            if (data[0] == kDfuseSetAddressPointer)
                pointer = address;
            else if (address >= kFlashStart && address - kFlashStart < kFlashSize)
                std::memset(flash.data() + ((address - kFlashStart) & ~(kFlashEraseStep - 1)), 0xFF,
                            std::min<std::uint32_t>(kFlashEraseStep, kFlashSize - (address - kFlashStart)));
        } else if (request == kDfuDnload && value >= 2) {
            const std::uint32_t at = pointer + (value - 2u) * kDfuBlockSize;
            for (std::uint16_t i = 0; i < length; ++i)
                if (at + i >= kFlashStart && at + i - kFlashStart < kFlashSize)
                    flash[at + i - kFlashStart] = data[i];
        }
    } else {
        std::vector<std::uint8_t> answer(length);
        if (request == kDfuGetState)
            answer[0] = kDfuStateIdle;
        else if (request == kDfuGetStatus)
            answer = {0, 0, 0, 0, kDfuStateIdle, 0};
        else
            for (std::uint16_t i = 0; i < length; ++i)
                answer[i] = FlashAt(pointer + (value - 2u) * kDfuBlockSize + i);
        int count = length;
        if (kind == 1) {
            for (std::size_t i = 0, n = std::min<std::size_t>(length, 1 + NextOr(0) % 8); i < n; ++i)
                answer[i] = std::uint8_t(NextOr(0));
        } else if (kind == 2) {
            count = NextOr(0) % (length + 1);
        } else if (kind == 4 && request == kDfuGetStatus) {
            for (int i = 1; i <= 3; ++i)
                answer[i] = std::uint8_t(NextOr(0));
        } else if (kind == 5) {
            count = NextOr(0) % (length + 1);
            for (int i = 0; i < count; ++i)
                answer[i] = std::uint8_t(NextOr(0));
        }
        std::memcpy(data, answer.data(), std::size_t(count));
        r.result = count;
        r.data.assign(answer.begin(), answer.begin() + count);
        if (request == kDfuGetStatus && count >= 2) {
            std::uint8_t status[6] = {};
            std::memcpy(status, answer.data(), std::size_t(std::min(count, 6)));
            pendingWait = status[1] | status[2] << 8 | std::uint32_t(status[3]) << 16;
            // A device asking for more than the engine's limit is a failed status, never slept on.
            if (pendingWait > kDfuMaxPollTimeoutMs)
                pendingWait = 0;
        }
    }
    // What the engine owes the device after this request.
    if (r.result == LIBUSB_ERROR_TIMEOUT)
        now += timeout;
    if (isStatus) {
        // The reply as the engine reads it: a zeroed buffer under what came.
        std::uint8_t reply[6] = {};
        std::copy_n(r.data.begin(), std::min<std::size_t>(r.data.size(), 6), reply);
        const std::uint32_t poll = reply[1] | reply[2] << 8 | std::uint32_t(reply[3]) << 16;
        const bool answered = r.result >= 0 && poll <= kDfuMaxPollTimeoutMs;
        const std::uint8_t state = reply[4], status = reply[0];
        if (r.result == LIBUSB_ERROR_TIMEOUT) {
            heldBefore = lastSeenBusy;
        } else {
            heldBefore = false;
            lastSeenBusy = answered && (state == kDfuStateDnBusy || state == kDfuStateDnloadSync);
            if (answered && (state == kDfuStateError || status != 0))
                pointerTaken = false;
        }
        statusOwed = heldBefore || lastSeenBusy;
    } else {
        const bool download = type == kDfuRequestOut && request == kDfuDnload;
        const bool erase = download && value == 0 && length == 5 && data[0] == kDfuseErase;
        lastSeenBusy = download && r.result > 0 && (!isSetAddress || r.result == 5);
        heldBefore = false;
        statusOwed = false;
        workSince = now;
        // A download the device did not take set nothing going: its wait has the bound
        // of one that set nothing.
        workBound = !lastSeenBusy ? kDfuCommandWorkBoundMs
                    : erase       ? kDfuEraseWorkBoundMs
                    : value >= 2  ? kDfuBlockWorkBoundMs
                                  : kDfuCommandWorkBoundMs;
        if (isSetAddress)
            pointerTaken = r.result == 5;
    }
    seen.push_back(std::move(r));
    return seen.back().result;
}

LibusbSlots StandInSlots()
{
    LibusbSlots s;
    s.init = &Init;
    s.get_device_list = &GetDeviceList;
    s.get_device_descriptor = &GetDeviceDescriptor;
    s.open = &Open;
    s.claim_interface = &Claim;
    s.close = &Close;
    s.free_device_list = &FreeDeviceList;
    s.exit = &Exit;
    s.kernel_driver_active = &Unused;
    s.detach_kernel_driver = &Unused;
    s.open_device_with_vid_pid = &UnusedOpen;
    s.release_interface = &Release;
    s.control_transfer = &Answer;
    s.set_auto_detach_kernel_driver = &Unused;
    s.reset_device = &Reset;
    return s;
}

// ---- the checks -------------------------------------------------------------------------

void CheckIn(const char *operation, int result, std::initializer_list<int> allowed)
{
    // TOLVANE_FUZZ_TRACE=1 prints every result, to see how far a replayed input gets.
    static const bool trace = std::getenv("TOLVANE_FUZZ_TRACE") != nullptr;
    if (trace)
        std::fprintf(stderr, "%s -> %d\n", operation, result);
    for (int a : allowed)
        if (result == a)
            return;
    std::fprintf(stderr, "%s: ", operation);
    Broken("a result outside the operation's set", result);
}

bool IsRequest(const RequestSeen &r, std::uint8_t type, std::uint8_t request)
{
    return r.type == type && r.request == request;
}

// Every cycle gives back what it took, and brings the device to dfuIDLE by the rule.
void CheckCycle(std::size_t from)
{
    if (pendingWait)
        Broken("an operation ended before the poll wait the last status asked for", long(pendingWait));
    if (inits != exits || listsOut != 0 || opens != closes || claims != releases || openHandle)
        Broken("a reference, list, handle or claim not given back", inits - exits);
    if (claims != opens)
        Broken("an open device without its claim", claims - opens);
    if (seen.size() > from && opens == 0)
        Broken("requests without an open device", long(seen.size() - from));
    if (seen.size() > from) {
        if (!IsRequest(seen[from], kDfuRequestIn, kDfuGetState))
            Broken("a cycle that does not start with GETSTATE", seen[from].request);
        const int state = seen[from].result >= 1 ? seen[from].data[0] : 0;
        const bool clear = seen.size() > from + 1 && IsRequest(seen[from + 1], kDfuRequestOut, kDfuClrStatus);
        const bool abort = seen.size() > from + 1 && IsRequest(seen[from + 1], kDfuRequestOut, kDfuAbort);
        if (state == kDfuStateError ? !clear : state == kDfuStateIdle ? clear || abort : !abort)
            Broken("the wrong way to dfuIDLE from state", state);
    }
}

// The last UPLOAD of `block` since `from`, or none.
const RequestSeen *LastUpload(std::size_t from, std::uint16_t block)
{
    const RequestSeen *found = nullptr;
    for (std::size_t i = from; i < seen.size(); ++i)
        if (IsRequest(seen[i], kDfuRequestIn, kDfuUpload) && seen[i].value == block)
            found = &seen[i];
    return found;
}

// The `n`th data request (UPLOAD when `in`, else data DNLOAD) since `from`, or none.
const RequestSeen *NthData(std::size_t from, bool in, int n)
{
    for (std::size_t i = from; i < seen.size(); ++i)
        if (seen[i].value >= 2 && (in ? IsRequest(seen[i], kDfuRequestIn, kDfuUpload)
                                      : IsRequest(seen[i], kDfuRequestOut, kDfuDnload)) && n-- == 0)
            return &seen[i];
    return nullptr;
}

void RunOperation(int operation, std::uint32_t imageBase, std::size_t imageLength)
{
    const std::size_t from = seen.size();
    const int opensBefore = opens;
    currentOperation = operation;
    switch (operation) {
    case 0:
        CheckIn("CheckDfuAccess", CheckDfuAccess(), {1, kDfuNoBootLoader, kDfuAddressTimeout, kDfuOpenFailed});
        break;
    case 1: {
        const int result = CheckMemsMarker();
        CheckIn("CheckMemsMarker", result, {1, 0, kDfuNoBootLoader, kDfuTransferFailed, kDfuAddressTimeout, kDfuOpenFailed});
        // Whole reads of the marker, each alike: "secured" rests on two that found "MEMS",
        // "no marker" on three that found something else.
        auto readsAlike = [&](int count, bool mems) {
            const RequestSeen *first = NthData(from, true, 0);
            if (!first || NthData(from, true, count))
                return false;
            for (int n = 0; n < count; ++n) {
                const RequestSeen *r = NthData(from, true, n);
                if (!r || r->result != 4 || r->pointer != kMemsMarkerAddress || r->data != first->data)
                    return false;
            }
            return (std::memcmp(first->data.data(), "MEMS", 4) == 0) == mems;
        };
        if (result == 1 && !readsAlike(2, true))
            Broken("a marker found without two whole reads of \"MEMS\"", 0);
        if (result == 0 && !readsAlike(3, false))
            Broken("no marker reported without three whole reads alike that found none", 0);
        break;
    }
    case 2: {
        const int result = SaveMemsRecord();
        CheckIn("SaveMemsRecord", result,
                {1, kDfuNoBootLoader, kDfuTransferFailed, kDfuAddressTimeout, kDfuEraseFailed, kDfuRecordMismatch});
        if (result == 1) {
            // Read the record three times, write it, read it back, write the marker, read
            // it back twice: in that order, each once, at the addresses asked for.
            const RequestSeen *source = NthData(from, true, 0), *again = NthData(from, true, 1);
            const RequestSeen *third = NthData(from, true, 2), *check = NthData(from, true, 3);
            const RequestSeen *markerBack = NthData(from, true, 4), *markerAgain = NthData(from, true, 5);
            const RequestSeen *copy = NthData(from, false, 0), *marker = NthData(from, false, 1);
            if (!source || !again || !third || !check || !markerBack || !markerAgain || !copy || !marker ||
                NthData(from, true, 6) || NthData(from, false, 2) || source->pointer != kMemsSourceAddress ||
                again->pointer != kMemsSourceAddress || third->pointer != kMemsSourceAddress ||
                copy->pointer != kMemsRecordAddress || check->pointer != kMemsRecordAddress ||
                marker->pointer != kMemsMarkerAddress || markerBack->pointer != kMemsMarkerAddress ||
                markerAgain->pointer != kMemsMarkerAddress ||
                !(source < again && again < third && third < copy && copy < check && check < marker &&
                  marker < markerBack && markerBack < markerAgain))
                Broken("a record reported saved without its eight transfers in order", 0);
            if (source->result != 64 || again->data != source->data || third->data != source->data ||
                copy->data != source->data || check->data != source->data)
                Broken("a record reported saved that was not read three times alike, copied and read back whole", 0);
            const std::vector<std::uint8_t> mems{'M', 'E', 'M', 'S'};
            if (marker->data != mems || markerBack->data != mems || markerAgain->data != mems)
                Broken("a record reported saved without its marker written and read back twice", 0);
        }
        break;
    }
    case 3: {
        const int result = EraseSectors(0, 1);
        int erases = 0, good = 0, last = 0;
        for (std::size_t i = from; i < seen.size(); ++i)
            if (IsRequest(seen[i], kDfuRequestOut, kDfuDnload) && seen[i].value == 0 && seen[i].length == 5 &&
                seen[i].data.size() == 5 && seen[i].data[0] == kDfuseErase) {
                ++erases;
                last = seen[i].result;
                good += last >= 0;
            }
        if (opens == opensBefore) {
            if (erases || (result != kDfuNoBootLoader && result != kDfuOpenFailed))
                Broken("erase commands or a result without an open boot loader", result);
        } else if (erases == 0 || (result != last && !(last > 0 && result == LIBUSB_ERROR_TIMEOUT)) ||
                   (result == 5 && erases != 2)) {
            // The last command's result, or a time-out for an erase never seen to end.
            Broken("a result other than the last erase command's", result);
        }
        if (erasedCounter.load() != (result < 0 && good > 0 && last > 0 ? good - 1 : good))
            Broken("ErasedSectors differs from the erases that succeeded", erasedCounter.load());
        break;
    }
    case 4: {
        const int result = ProgramImage();
        CheckIn("ProgramImage", result, {1, kDfuNoBootLoader, kDfuTransferFailed, kDfuAddressTimeout, kDfuOpenFailed});
        const bool outside = imageLength > 0 && (imageBase != kFlashStart || imageLength > kProgramRegionSize);
        if (outside && (result != kDfuTransferFailed || opens != opensBefore))
            Broken("an image outside the region was not refused before the device", result);
        for (std::size_t i = from; i < seen.size(); ++i)
            if (IsRequest(seen[i], kDfuRequestOut, kDfuDnload) && seen[i].value >= 2 &&
                (seen[i].pointer != kFlashStart || (seen[i].value - 2u) * kDfuBlockSize + seen[i].length > kProgramRegionSize))
                Broken("data written outside the programmed region", long(seen[i].pointer));
        if (result == 1)
            for (std::size_t k = 0; k * kDfuBlockSize < imageLength; ++k) {
                const std::size_t n = std::min(kDfuBlockSize, imageLength - k * kDfuBlockSize);
                const RequestSeen *back = LastUpload(from, std::uint16_t(k + 2));
                if (!back || back->result < int(n) ||
                    std::memcmp(back->data.data(), LoadedImage.Data + k * kDfuBlockSize, n) != 0)
                    Broken("an image reported programmed whose block did not read back equal", long(k));
            }
        break;
    }
    case 5: {
        resetResult = 0;
        const int result = LeaveDfu();
        CheckIn("LeaveDfu", result, {1, kDfuNoBootLoader, kDfuAddressTimeout, kDfuResetFailed});
        if (result == 1 && resetResult != 0 && resetResult != LIBUSB_ERROR_NOT_FOUND && resetResult != LIBUSB_ERROR_NO_DEVICE)
            Broken("a failed reset reported as done", resetResult);
        break;
    }
    default: {
        // The probe takes the first boot loader in the list.
        int first = -1;
        for (std::size_t i = 0; i < devices.size() && first < 0; ++i)
            if (devices[i]->kind == 0 || devices[i]->kind == 3)
                first = int(i);
        const int found = FindDfuDevice();
        if (found != (initFails ? -1 : first))
            Broken("the probe found another device than the first boot loader", found);
        break;
    }
    }
    CheckCycle(from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool installed = false;
    if (!installed) {
        SetLibusbSlots(StandInSlots());
        platform::SetClock(platform::ClockOf::Dfu, {&Now, &Sleep});
        SetErasedSectorsCounter(&erasedCounter);
        installed = true;
    }
    if (size < 5)
        return 0;
    script = data + 5;
    scriptSize = size - 5;
    cursor = 0;
    seen.clear();
    pendingWait = 0;
    lastSeenBusy = statusOwed = heldBefore = pointerTaken = false;
    inits = exits = listsOut = opens = closes = claims = releases = 0;
    initFails = data[0] & 0x20;
    for (Device *d : devices)
        Unref(d);
    devices.clear();
    if (liveDevices != 0)
        Broken("a device kept after every reference was given back", liveDevices);
    for (int i = 0, n = (data[0] >> 3) & 3; i < n; ++i) {
        auto *d = new Device;
        d->kind = (data[1] >> (2 * i)) & 3;
        devices.push_back(d);
        ++liveDevices;
    }

    // The flash: the record at 0x08020004 and, when asked, the marker.
    // memset: a loop here would be instrumented byte by byte and cost more than the run.
    std::memset(flash.data(), 0xFF, flash.size());
    for (std::size_t i = 0; i < kMemsRecordSize; ++i)
        flash[kMemsSourceAddress - kFlashStart + i] = std::uint8_t(data[4] + 13 * i);
    if (data[0] & 0x40)
        std::memcpy(&flash[kMemsMarkerAddress - kFlashStart], "MEMS", 4);
    pointer = requestedPointer = 0;

    // The image ProgramImage writes.
    const std::size_t imageLength = (data[2] | data[3] << 8) % 8200;
    LoadedImage.Length = std::int32_t(imageLength);
    LoadedImage.Position = LoadedImage.BlockCounter = 0;
    LoadedImage.BaseBits31to24 = 0x08;
    LoadedImage.BaseBits23to16 = data[4] & 0x80 ? 0x01 : 0x00;
    for (std::size_t i = 0; i < imageLength; ++i)
        LoadedImage.Data[i] = std::uint8_t(data[4] * 7 + i);

    const int operation = data[0] & 7;
    if (operation == 6)
        for (int op = 0; op < 6; ++op)
            RunOperation(op, LoadedImage.Base(), imageLength);
    else
        RunOperation(operation, LoadedImage.Base(), imageLength);
    return 0;
}
