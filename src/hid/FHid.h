// TFHid: the program's HID component, a thin connection object over HIDAPI. HIDAPI is
// loaded at run time from "./hidapi.dll" (the working folder, which the entry point has
// made the current directory) by the first live instance and released by the last one.
// The component also watches the system's HID device list and reports each removed
// device to a handler on the GUI thread.
#pragma once

#include "Exception.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Every failure of the HID component.
class EFHidError : public Exception {
public:
    explicit EFHidError(const std::string &message) : Exception(message) {}
};

// One HID interface or top-level collection, as the device list gives it. A device with
// several collections appears once per collection, with the same path and IDs.
struct TFHidDevice {
    std::string DevicePath;
    uint16_t Vendor = 0, Product = 0, ReleaseNumber = 0;
    std::string SerialNumber, Manufacturer, ProductName;
    uint16_t UsagePage = 0, Usage = 0;
};

class TFHid;

// DeviceName is the removed device's path followed by its identity, for example
// "/dev/hidraw3 USB\VID_7C4E&PID_000A" (four upper-case hexadecimal digits each).
using TFDeviceRemovedEvent = std::function<void(TFHid *Sender, const std::string &DeviceName)>;

class TFHid {
public:
    // Loads HIDAPI when no other instance is alive; raises EFHidError when the library
    // is missing, incomplete or does not initialise.
    TFHid();
    // Stops the removal notice, closes the device, and ends HIDAPI when this was the
    // last live instance.
    ~TFHid();
    TFHid(const TFHid &) = delete;
    TFHid &operator=(const TFHid &) = delete;

    // All HID records matching the IDs (0 matches any), in the library's order; an empty
    // list when there are none.
    std::vector<TFHidDevice> Enumerate(uint16_t Vendor, uint16_t Product);
    // Opens the first device with these IDs and serial number (empty: any serial).
    // Raises EFHidError "Can't open HID device" when that fails. A device already open
    // is closed first.
    void Open(uint16_t Vendor, uint16_t Product, const std::string &SerialNumber);
    // false: Read returns at once. The operations below raise EFHidError when no device
    // is open.
    void SetBlockingMode(bool Blocking);
    // Sends one output report, report ID first; the library's result (bytes, or -1).
    int Write(const uint8_t *Data, int Size);
    // One input report without its report ID: its byte count, 0 when none waits (in
    // non-blocking mode), -1 on an error.
    int Read(uint8_t *Data, int Size);
    // As Read, but waits up to `Milliseconds` for a report whatever the blocking mode.
    int ReadTimeout(uint8_t *Data, int Size, int Milliseconds);
    // Closes the open device; does nothing when none is open.
    void Close();
    bool IsOpen() const;
    // What the system said when the last Open of this instance failed ("Permission
    // denied"); empty when it said nothing.
    const std::string &OpenFailure() const { return openFailure_; }

    // Sets the removal handler; an empty one stops the notice. The handler runs on the
    // GUI thread (TThread::Queue), once for each device path that leaves the HID list,
    // within about 100 ms of the removal.
    // WARNING: removals are found by comparing the HID device list every 100 ms, so a
    // device that leaves and comes back within one interval is not reported. A USB
    // device with several interfaces (several hidraw nodes) is reported once, with its
    // first node's path, when none of its nodes is left; a node whose USB device cannot
    // be found in sysfs (not USB, or sysfs unreadable) is reported on its own.
    void SetOnDeviceRemoved(TFDeviceRemovedEvent Handler);

private:
    struct Watcher;
    void StopWatcher();
    void RequireOpen(const char *operation) const;

    void *device_ = nullptr;  // hid_device *
    std::string openFailure_;
    std::shared_ptr<Watcher> watch_;
};
