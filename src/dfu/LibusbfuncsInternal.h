// Libusbfuncs' own pieces, shared by its three units (the binding, the requests, the
// flash operations) and nobody else: one call's use of the slot table, the requests on
// an open handle, and the device cycle that every flash operation runs.
#pragma once

#include "Libusbfuncs.h"

#include <cstdint>
#include <utility>

namespace dfu_detail {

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

// ---- requests on an open handle (the contracts of the public Dfu* calls) ----

int Control(const LibusbSlots &usb, libusb_device_handle *handle, std::uint8_t requestType, std::uint8_t request,
            std::uint16_t value, unsigned char *data, std::uint16_t length, unsigned timeoutMs);
bool IsDfuDeviceWith(const LibusbSlots &usb, libusb_device *device);
std::uint8_t GetState(const LibusbSlots &usb, libusb_device_handle *handle);
std::uint8_t GetStatus(const LibusbSlots &usb, libusb_device_handle *handle);
int ClearStatus(const LibusbSlots &usb, libusb_device_handle *handle);
int Abort(const LibusbSlots &usb, libusb_device_handle *handle);
void EnsureIdle(const LibusbSlots &usb, libusb_device_handle *handle);
// GETSTATUS twice, then ABORT: lets the device finish the work a download started and
// brings it back to dfuIDLE.
void Settle(const LibusbSlots &usb, libusb_device_handle *handle);
int SetAddressPointer(const LibusbSlots &usb, libusb_device_handle *handle, std::uint32_t address);
// Set Address Pointer whose only tested outcome is a time-out.
bool AddressTimedOut(const LibusbSlots &usb, libusb_device_handle *handle, std::uint32_t address);
// GETSTATUS, the erase command, GETSTATUS twice, ABORT; the command's result.
int Erase(const LibusbSlots &usb, libusb_device_handle *handle, std::uint32_t address);
int Upload(const LibusbSlots &usb, libusb_device_handle *handle, std::uint16_t block, unsigned char *data,
           std::uint16_t length, unsigned timeoutMs);
int Download(const LibusbSlots &usb, libusb_device_handle *handle, std::uint16_t block, const unsigned char *data,
             std::uint16_t length, unsigned timeoutMs);

// ---- the device cycle ----
//
// Opens the last boot loader in the device list, claims interface 0 and brings it to
// dfuIDLE; the destructor releases, closes and gives the context reference back, each
// exactly once, whatever path the operation returns by.
class DeviceCycle {
public:
    explicit DeviceCycle(const LibusbSlots &usb) : usb_(usb) {}
    DeviceCycle(const DeviceCycle &) = delete;
    DeviceCycle &operator=(const DeviceCycle &) = delete;
    ~DeviceCycle();

    // 0 when the device is open and idle; -1 no boot loader (or no usable libusb);
    // kDfuOpenFailed when it would not open.
    int Begin();
    libusb_device_handle *Handle() const { return handle_; }

private:
    const LibusbSlots &usb_;
    bool contextHeld_ = false;
    libusb_device_handle *handle_ = nullptr;
};

// Runs `operation(usb, handle)` inside one device cycle and returns its result, or the
// cycle's own (-1 no boot loader, kDfuOpenFailed) when the cycle could not begin.
template <typename Operation>
int InDeviceCycle(Operation &&operation)
{
    SlotUse usb;
    DeviceCycle cycle(*usb);
    if (const int begun = cycle.Begin(); begun != 0)
        return begun;
    return std::forward<Operation>(operation)(*usb, cycle.Handle());
}

}  // namespace dfu_detail
