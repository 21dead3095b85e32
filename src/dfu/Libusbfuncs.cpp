// Libusbfuncs: the libusb binding, the DFU request layer and the flash operations (the
// HEX loader is in LibusbfuncsHex.cpp). See Libusbfuncs.h for the contract of each call.
#include "Libusbfuncs.h"

#include "Platform.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <vector>

const char *const kLibusbSlotNames[15] = {
    "libusb_init",
    "libusb_get_device_list",
    "libusb_get_device_descriptor",
    "libusb_open",
    "libusb_claim_interface",
    "libusb_close",
    "libusb_free_device_list",
    "libusb_exit",
    "libusb_kernel_driver_active",
    "libusb_detach_kernel_driver",
    "libusb_open_device_with_vid_pid",
    "libusb_release_interface",
    "libusb_control_transfer",
    "libusb_set_auto_detach_kernel_driver",
    "libusb_reset_device",
};

namespace {

// The slots as an array of untyped pointers, in table order, so that they can be
// resolved and checked in one loop.
std::array<void **, 15> SlotAddresses(LibusbSlots &s)
{
    return {reinterpret_cast<void **>(&s.init),
            reinterpret_cast<void **>(&s.get_device_list),
            reinterpret_cast<void **>(&s.get_device_descriptor),
            reinterpret_cast<void **>(&s.open),
            reinterpret_cast<void **>(&s.claim_interface),
            reinterpret_cast<void **>(&s.close),
            reinterpret_cast<void **>(&s.free_device_list),
            reinterpret_cast<void **>(&s.exit),
            reinterpret_cast<void **>(&s.kernel_driver_active),
            reinterpret_cast<void **>(&s.detach_kernel_driver),
            reinterpret_cast<void **>(&s.open_device_with_vid_pid),
            reinterpret_cast<void **>(&s.release_interface),
            reinterpret_cast<void **>(&s.control_transfer),
            reinterpret_cast<void **>(&s.set_auto_detach_kernel_driver),
            reinterpret_cast<void **>(&s.reset_device)};
}

// ---- binding state ----------------------------------------------------------------------
//
// The slots are read by the presence probe on the GUI thread and by device operations on
// worker threads while the GUI thread may unload. Every user takes a copy of the table
// under the lock and registers itself as a call in flight; a library that is unloaded
// while calls are in flight is freed by the last of them, so no call ever runs code of a
// freed library and unloading never waits for a device.

std::mutex bindingLock;
void *libraryHandle = nullptr;        // as LoadLibusb left it
LibusbSlots currentSlots;             // the table new calls copy
int callsInFlight = 0;
std::vector<void *> librariesToFree;  // unloaded while calls were in flight

void ReleaseLibraryLocked(void *module)
{
    if (!module)
        return;
    if (callsInFlight == 0)
        platform::FreeLibrary(module);
    else
        librariesToFree.push_back(module);
}

// One call's use of the binding: a stable copy of the table for the whole call.
class SlotUse {
public:
    SlotUse()
    {
        std::lock_guard<std::mutex> guard(bindingLock);
        slots_ = currentSlots;
        ++callsInFlight;
    }
    ~SlotUse()
    {
        std::vector<void *> toFree;
        {
            std::lock_guard<std::mutex> guard(bindingLock);
            if (--callsInFlight == 0)
                toFree.swap(librariesToFree);
        }
        for (void *module : toFree)
            platform::FreeLibrary(module);
    }
    SlotUse(const SlotUse &) = delete;
    SlotUse &operator=(const SlotUse &) = delete;

    const LibusbSlots &operator*() const { return slots_; }
    const LibusbSlots *operator->() const { return &slots_; }
    bool Complete() const { return slots_.Complete(); }

private:
    LibusbSlots slots_;
};

// ---- hooks --------------------------------------------------------------------------------

std::atomic<std::atomic<std::int32_t> *> erasedSectorsCounter{nullptr};

// ---- requests -----------------------------------------------------------------------------

int Control(const LibusbSlots &usb, libusb_device_handle *handle, std::uint8_t requestType, std::uint8_t request,
            std::uint16_t value, unsigned char *data, std::uint16_t length, unsigned timeoutMs)
{
    return usb.control_transfer(handle, requestType, request, value, 0, data, length, timeoutMs);
}

bool IsDfuDeviceWith(const LibusbSlots &usb, libusb_device *device)
{
    if (!device)
        return false;
    libusb_device_descriptor descriptor{};
    if (usb.get_device_descriptor(device, &descriptor) != 0)
        return false;
    return descriptor.idVendor == kDfuVendorId && descriptor.idProduct == kDfuProductId;
}

std::uint8_t GetState(const LibusbSlots &usb, libusb_device_handle *handle)
{
    unsigned char state = 0;
    Control(usb, handle, kDfuRequestIn, kDfuGetState, 0, &state, 1, kDfuShortTimeoutMs);
    return state;
}

std::uint8_t GetStatus(const LibusbSlots &usb, libusb_device_handle *handle)
{
    // Zeroed so that a failed request reads as no wait and state 0.
    unsigned char reply[6] = {};
    Control(usb, handle, kDfuRequestIn, kDfuGetStatus, 0, reply, sizeof reply, kDfuShortTimeoutMs);
    const std::uint32_t pollTimeout = std::uint32_t(reply[1]) | (std::uint32_t(reply[2]) << 8) | (std::uint32_t(reply[3]) << 16);
    if (pollTimeout > kDfuMaxPollTimeoutMs)
        return 0;
    if (pollTimeout > 0)
        platform::SleepMs(platform::ClockOf::Dfu, pollTimeout);
    return reply[4];
}

int Abort(const LibusbSlots &usb, libusb_device_handle *handle)
{
    return Control(usb, handle, kDfuRequestOut, kDfuAbort, 0, nullptr, 0, kDfuShortTimeoutMs);
}

void EnsureIdle(const LibusbSlots &usb, libusb_device_handle *handle)
{
    const std::uint8_t state = GetState(usb, handle);
    if (state == kDfuStateError)
        Control(usb, handle, kDfuRequestOut, kDfuClrStatus, 0, nullptr, 0, kDfuShortTimeoutMs);
    else if (state != kDfuStateIdle)
        Abort(usb, handle);
}

// GETSTATUS twice, then ABORT: lets the device finish the work a download started and
// brings it back to dfuIDLE.
void Settle(const LibusbSlots &usb, libusb_device_handle *handle)
{
    GetStatus(usb, handle);
    GetStatus(usb, handle);
    Abort(usb, handle);
}

int DfuseCommand(const LibusbSlots &usb, libusb_device_handle *handle, std::uint8_t command, std::uint32_t address,
                 unsigned timeoutMs)
{
    unsigned char block[5] = {command, std::uint8_t(address), std::uint8_t(address >> 8), std::uint8_t(address >> 16),
                              std::uint8_t(address >> 24)};
    return Control(usb, handle, kDfuRequestOut, kDfuDnload, 0, block, sizeof block, timeoutMs);
}

int SetAddressPointer(const LibusbSlots &usb, libusb_device_handle *handle, std::uint32_t address)
{
    return DfuseCommand(usb, handle, kDfuseSetAddressPointer, address, kDfuShortTimeoutMs);
}

int Erase(const LibusbSlots &usb, libusb_device_handle *handle, std::uint32_t address)
{
    GetStatus(usb, handle);
    const int result = DfuseCommand(usb, handle, kDfuseErase, address, kDfuEraseTimeoutMs);
    GetStatus(usb, handle);
    GetStatus(usb, handle);
    Abort(usb, handle);
    return result;
}

int Upload(const LibusbSlots &usb, libusb_device_handle *handle, std::uint16_t block, unsigned char *data,
           std::uint16_t length, unsigned timeoutMs)
{
    return Control(usb, handle, kDfuRequestIn, kDfuUpload, block, data, length, timeoutMs);
}

int Download(const LibusbSlots &usb, libusb_device_handle *handle, std::uint16_t block, const unsigned char *data,
             std::uint16_t length, unsigned timeoutMs)
{
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    return Control(usb, handle, kDfuRequestOut, kDfuDnload, block, const_cast<unsigned char *>(data), length, timeoutMs);
}

// ---- the device cycle ---------------------------------------------------------------------
//
// Opens the last boot loader in the device list, claims interface 0 and brings it to
// dfuIDLE; the destructor releases, closes and gives the context reference back, each
// exactly once, whatever path the operation returns by.

class DeviceCycle {
public:
    explicit DeviceCycle(const LibusbSlots &usb) : usb_(usb) {}
    DeviceCycle(const DeviceCycle &) = delete;
    DeviceCycle &operator=(const DeviceCycle &) = delete;

    // 0 when the device is open and idle; -1 no boot loader (or no usable libusb);
    // kDfuOpenFailed when it would not open.
    int Begin()
    {
        if (!usb_.Complete())
            return kDfuNoBootLoader;
        // Why the result is tested: without a context, listing on the default context
        // would have nothing to list on, and an exit would give back someone else's
        // reference.
        if (usb_.init(nullptr) != 0)
            return kDfuNoBootLoader;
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
            return kDfuNoBootLoader;
        }
        libusb_device_handle *handle = nullptr;
        const int opened = usb_.open(found, &handle);
        // The handle keeps its own reference on the device.
        usb_.free_device_list(list, 1);
        if (opened != 0 || !handle)
            return kDfuOpenFailed;
        handle_ = handle;
        usb_.claim_interface(handle_, 0);
        EnsureIdle(usb_, handle_);
        return 0;
    }

    ~DeviceCycle()
    {
        if (handle_) {
            usb_.release_interface(handle_, 0);
            usb_.close(handle_);
        }
        if (contextHeld_)
            usb_.exit(nullptr);
    }

    libusb_device_handle *Handle() const { return handle_; }

private:
    const LibusbSlots &usb_;
    bool contextHeld_ = false;
    libusb_device_handle *handle_ = nullptr;
};

// Set Address Pointer whose only tested outcome is a time-out.
bool AddressTimedOut(const LibusbSlots &usb, libusb_device_handle *handle, std::uint32_t address)
{
    return SetAddressPointer(usb, handle, address) == LIBUSB_ERROR_TIMEOUT;
}

constexpr unsigned char kMemsMarker[4] = {'M', 'E', 'M', 'S'};

}  // namespace

// ---- the binding --------------------------------------------------------------------------

bool LibusbSlots::Complete() const
{
    LibusbSlots copy = *this;
    for (void **slot : SlotAddresses(copy))
        if (!*slot)
            return false;
    return true;
}

int LoadLibusbModule(void *module)
{
    LibusbSlots resolved;
    if (module) {
        auto addresses = SlotAddresses(resolved);
        for (std::size_t i = 0; i < addresses.size(); ++i)
            *addresses[i] = platform::GetProcAddress(module, kLibusbSlotNames[i]);
        // A library without one of the names is refused as a whole, so that no
        // operation can ever reach a missing entry.
        if (!resolved.Complete()) {
            platform::FreeLibrary(module);
            module = nullptr;
        }
    }
    // A refused load changes nothing: a library loaded before stays loaded, its table
    // in use and its handle held, so that UnloadLibusb still frees it.
    if (!module)
        return 0;
    std::lock_guard<std::mutex> guard(bindingLock);
    void *previous = libraryHandle;
    libraryHandle = module;
    currentSlots = resolved;
    // The table now points into the new library; the old one may go.
    ReleaseLibraryLocked(previous);
    return 1;
}

int LoadLibusb(const std::string &path)
{
    return LoadLibusbModule(platform::LoadLibrary(path));
}

void UnloadLibusb()
{
    std::lock_guard<std::mutex> guard(bindingLock);
    if (!libraryHandle)
        return;
    currentSlots = LibusbSlots{};
    ReleaseLibraryLocked(libraryHandle);
    libraryHandle = nullptr;
}

bool LibusbLoaded()
{
    std::lock_guard<std::mutex> guard(bindingLock);
    return libraryHandle != nullptr;
}

LibusbSlots GetLibusbSlots()
{
    std::lock_guard<std::mutex> guard(bindingLock);
    return currentSlots;
}

void SetLibusbSlots(const LibusbSlots &slots)
{
    std::lock_guard<std::mutex> guard(bindingLock);
    currentSlots = slots;
}

void SetErasedSectorsCounter(std::atomic<std::int32_t> *counter)
{
    erasedSectorsCounter = counter;
}

// ---- requests on an open handle -------------------------------------------------------------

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
    try {
        const ssize_t count = usb->get_device_list(nullptr, &list);
        for (ssize_t i = 0; list && i < count; ++i) {
            if (IsDfuDeviceWith(*usb, list[i])) {
                index = static_cast<int>(i);
                break;
            }
        }
    } catch (...) {
        index = -1;
    }
    if (list)
        usb->free_device_list(list, 1);
    usb->exit(nullptr);
    return index;
}

std::uint8_t DfuGetState(libusb_device_handle *handle)
{
    SlotUse usb;
    return usb.Complete() && handle ? GetState(*usb, handle) : 0;
}

std::uint8_t DfuGetStatus(libusb_device_handle *handle)
{
    SlotUse usb;
    return usb.Complete() && handle ? GetStatus(*usb, handle) : 0;
}

int DfuAbort(libusb_device_handle *handle)
{
    SlotUse usb;
    return usb.Complete() && handle ? Abort(*usb, handle) : LIBUSB_ERROR_INVALID_PARAM;
}

void EnsureDfuIdle(libusb_device_handle *handle)
{
    SlotUse usb;
    if (usb.Complete() && handle)
        EnsureIdle(*usb, handle);
}

int DfuseErase(libusb_device_handle *handle, std::uint8_t b3, std::uint8_t b2, std::uint8_t b1, std::uint8_t b0)
{
    SlotUse usb;
    if (!usb.Complete() || !handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    const std::uint32_t address = (std::uint32_t(b3) << 24) | (std::uint32_t(b2) << 16) | (std::uint32_t(b1) << 8) | b0;
    return Erase(*usb, handle, address);
}

// ---- flash operations ---------------------------------------------------------------------------

int CheckDfuAccess()
{
    // Every failure from the open onwards, whatever raised it, reads as "no access".
    try {
        SlotUse usb;
        DeviceCycle cycle(*usb);
        const int begun = cycle.Begin();
        if (begun != 0)
            return begun;
        libusb_device_handle *h = cycle.Handle();
        if (AddressTimedOut(*usb, h, kAccessCheckAddress))
            return kDfuAddressTimeout;
        Settle(*usb, h);
        unsigned char probe[16] = {};
        Upload(*usb, h, 2, probe, sizeof probe, kDfuLongUploadTimeoutMs);
        return 1;
    } catch (...) {
        return kDfuOpenFailed;
    }
}

int CheckMemsMarker()
{
    SlotUse usb;
    DeviceCycle cycle(*usb);
    const int begun = cycle.Begin();
    if (begun != 0)
        return begun;
    libusb_device_handle *h = cycle.Handle();
    if (AddressTimedOut(*usb, h, kMemsMarkerAddress))
        return kDfuAddressTimeout;
    Settle(*usb, h);
    unsigned char marker[4] = {};
    if (Upload(*usb, h, 2, marker, sizeof marker, kDfuUploadTimeoutMs) <= 0)
        return kDfuTransferFailed;
    return std::memcmp(marker, kMemsMarker, sizeof marker) == 0 ? 1 : 0;
}

int SaveMemsRecord()
{
    SlotUse usb;
    DeviceCycle cycle(*usb);
    const int begun = cycle.Begin();
    if (begun != 0)
        return begun;
    libusb_device_handle *h = cycle.Handle();
    unsigned char record[kMemsRecordSize] = {};
    unsigned char readBack[kMemsRecordSize] = {};
    constexpr int full = int(kMemsRecordSize);

    if (AddressTimedOut(*usb, h, kMemsSourceAddress))
        return kDfuAddressTimeout;
    Settle(*usb, h);
    // A short read would copy part of the record and pad the rest: the copy must be
    // whole, so anything but the full 64 bytes fails the read.
    const int read = Upload(*usb, h, 2, record, full, kDfuUploadTimeoutMs);
    if (read != full)
        return kDfuTransferFailed;
    Settle(*usb, h);

    if (Erase(*usb, h, kMemsMarkerAddress) < 0)
        return kDfuEraseFailed;

    if (AddressTimedOut(*usb, h, kMemsRecordAddress))
        return kDfuAddressTimeout;
    Settle(*usb, h);
    if (Download(*usb, h, 2, record, full, kDfuDataDownloadTimeoutMs) <= 0)
        return kDfuTransferFailed;
    Settle(*usb, h);

    if (AddressTimedOut(*usb, h, kMemsRecordAddress))
        return kDfuAddressTimeout;
    Settle(*usb, h);
    if (Upload(*usb, h, 2, readBack, full, kDfuUploadTimeoutMs) != full)
        return kDfuTransferFailed;
    Settle(*usb, h);
    if (std::memcmp(record, readBack, sizeof record) != 0)
        return kDfuRecordMismatch;

    if (AddressTimedOut(*usb, h, kMemsMarkerAddress))
        return kDfuAddressTimeout;
    Settle(*usb, h);
    if (Download(*usb, h, 2, kMemsMarker, sizeof kMemsMarker, kDfuDataDownloadTimeoutMs) <= 0)
        return kDfuTransferFailed;
    Settle(*usb, h);
    return 1;
}

int EraseSectors(int first, int last)
{
    std::atomic<std::int32_t> *counter = erasedSectorsCounter.load();
    if (counter)
        counter->store(0);
    SlotUse usb;
    DeviceCycle cycle(*usb);
    const int begun = cycle.Begin();
    if (begun != 0)
        return begun;
    libusb_device_handle *h = cycle.Handle();
    int result = 0;
    // 64-bit steps: no step number can overflow the address arithmetic.
    for (std::int64_t step = first; step <= last; ++step) {
        const auto address = static_cast<std::uint32_t>(std::int64_t(kFlashStart) + step * kFlashEraseStep);
        result = Erase(*usb, h, address);
        if (result < 0)
            return result;
        if (counter)
            counter->fetch_add(1);
    }
    return result;
}

namespace {

// One block of ProgramImage: point at the image base and keep the device in
// dfuDNLOAD-IDLE (no ABORT), then the data download and its settle.
int DownloadBlock(const LibusbSlots &usb, libusb_device_handle *h, std::uint32_t base, std::uint16_t block,
                  const unsigned char *data, std::uint16_t length)
{
    SetAddressPointer(usb, h, base);
    GetStatus(usb, h);
    GetStatus(usb, h);
    const int result = Download(usb, h, block, data, length, kDfuDataDownloadTimeoutMs);
    GetStatus(usb, h);
    // A block whose work failed leaves dfuERROR, which ABORT cannot leave: without the
    // clear, every retry would be refused.
    if (GetStatus(usb, h) == kDfuStateError)
        Control(usb, h, kDfuRequestOut, kDfuClrStatus, 0, nullptr, 0, kDfuShortTimeoutMs);
    Abort(usb, h);
    return result;
}

}  // namespace

int ProgramImage()
{
    LoadedImageRecord &image = LoadedImage;
    // Only the region EraseSectors(0, 1) erased is written: an image elsewhere or longer
    // would program over flash that still holds data (the MEMS record at 0x08008000
    // first), so it is refused before anything is sent.
    if (image.Length < 0 || std::size_t(image.Length) > kImageDataSize ||
        (image.Length > 0 && (image.Base() != kFlashStart || std::uint32_t(image.Length) > kProgramRegionSize)))
        return kDfuTransferFailed;

    SlotUse usb;
    DeviceCycle cycle(*usb);
    const int begun = cycle.Begin();
    if (begun != 0)
        return begun;
    libusb_device_handle *h = cycle.Handle();
    if (AddressTimedOut(*usb, h, kFlashStart))
        return kDfuAddressTimeout;
    Settle(*usb, h);

    image.Position = 0;
    image.BlockCounter = 0;
    int downloadFailures = 0;
    int mismatches = 0;
    unsigned char readBack[kDfuBlockSize] = {};
    while (image.Position < image.Length) {
        const auto length = static_cast<std::uint16_t>(std::min<std::int32_t>(kDfuBlockSize, image.Length - image.Position));
        const unsigned char *bytes = image.Data + image.Position;
        const auto block = static_cast<std::uint16_t>(image.BlockCounter + 2);

        if (DownloadBlock(*usb, h, image.Base(), block, bytes, length) < 0) {
            if (++downloadFailures > 10)
                return kDfuTransferFailed;
        } else {
            downloadFailures = 0;
        }
        // Read back also after a failed download. Why the count is tested: the buffer
        // still holds the previous block, so a read that fails or comes short must not
        // let that content pass as this block's.
        const int read = Upload(*usb, h, block, readBack, std::uint16_t(kDfuBlockSize), kDfuLongUploadTimeoutMs);
        const bool equal = read >= int(length) && std::memcmp(readBack, bytes, length) == 0;
        if (equal) {
            image.Position += std::int32_t(kDfuBlockSize);
            image.BlockCounter += 1;
            mismatches = 0;
        } else if (++mismatches >= 2) {
            return kDfuTransferFailed;
        }
        Abort(*usb, h);
    }
    image.Position = 0;
    image.BlockCounter = 0;
    return 1;
}

int LeaveDfu()
{
    SlotUse usb;
    DeviceCycle cycle(*usb);
    const int begun = cycle.Begin();
    if (begun != 0)
        return begun;
    libusb_device_handle *h = cycle.Handle();
    if (AddressTimedOut(*usb, h, kFlashStart))
        return kDfuAddressTimeout;
    // No ABORT: the zero-length download must find the device in dfuDNLOAD-IDLE.
    GetStatus(*usb, h);
    GetStatus(*usb, h);
    Download(*usb, h, 0, nullptr, 0, kDfuShortTimeoutMs);
    GetStatus(*usb, h);
    const int reset = usb->reset_device(h);
    // Why these two count as done: a boot loader that has started its application comes
    // back from the reset with other descriptors or not at all, which libusb reports as
    // LIBUSB_ERROR_NOT_FOUND (re-enumerated: the handle is stale) or NO_DEVICE (gone).
    // That is the leave succeeding; only a reset that failed otherwise is a failure.
    if (reset == 0 || reset == LIBUSB_ERROR_NOT_FOUND || reset == LIBUSB_ERROR_NO_DEVICE)
        return 1;
    return kDfuResetFailed;
}
