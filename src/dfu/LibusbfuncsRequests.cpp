// Libusbfuncs: the DFU request layer (the DFU 1.1 class requests with the DfuSe commands
// on an open handle), the device cycle, and the presence probe. See Libusbfuncs.h for
// the contract of each call.
#include "LibusbfuncsInternal.h"

#include "Platform.h"

namespace dfu_detail {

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

int ClearStatus(const LibusbSlots &usb, libusb_device_handle *handle)
{
    return Control(usb, handle, kDfuRequestOut, kDfuClrStatus, 0, nullptr, 0, kDfuShortTimeoutMs);
}

int Abort(const LibusbSlots &usb, libusb_device_handle *handle)
{
    return Control(usb, handle, kDfuRequestOut, kDfuAbort, 0, nullptr, 0, kDfuShortTimeoutMs);
}

void EnsureIdle(const LibusbSlots &usb, libusb_device_handle *handle)
{
    const std::uint8_t state = GetState(usb, handle);
    if (state == kDfuStateError)
        ClearStatus(usb, handle);
    else if (state != kDfuStateIdle)
        Abort(usb, handle);
}

void Settle(const LibusbSlots &usb, libusb_device_handle *handle)
{
    GetStatus(usb, handle);
    GetStatus(usb, handle);
    Abort(usb, handle);
}

namespace {

int DfuseCommand(const LibusbSlots &usb, libusb_device_handle *handle, std::uint8_t command, std::uint32_t address,
                 unsigned timeoutMs)
{
    unsigned char block[5] = {command, std::uint8_t(address), std::uint8_t(address >> 8), std::uint8_t(address >> 16),
                              std::uint8_t(address >> 24)};
    return Control(usb, handle, kDfuRequestOut, kDfuDnload, 0, block, sizeof block, timeoutMs);
}

}  // namespace

int SetAddressPointer(const LibusbSlots &usb, libusb_device_handle *handle, std::uint32_t address)
{
    return DfuseCommand(usb, handle, kDfuseSetAddressPointer, address, kDfuShortTimeoutMs);
}

bool AddressTimedOut(const LibusbSlots &usb, libusb_device_handle *handle, std::uint32_t address)
{
    return SetAddressPointer(usb, handle, address) == LIBUSB_ERROR_TIMEOUT;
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

int DeviceCycle::Begin()
{
    if (!usb_.Complete())
        return kDfuNoBootLoader;
    // Why the result is tested: without a context, listing on the default context would
    // have nothing to list on, and an exit would give back someone else's reference.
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
