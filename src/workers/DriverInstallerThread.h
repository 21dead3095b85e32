// DriverInstallerThread: the worker that gets a driver libusb can use bound to the
// boot loader (0483:DF11), starting the driver tool when it is needed and watching the
// device while the user works in it; and the driver and device detection it needs.
//
// Detection on Linux:
// - the boot loaders present are the entries of /sys/bus/usb/devices whose idVendor and
//   idProduct read 0483 and df11; "the first" is the first by sysfs device name in
//   plain byte order ("1-1" before "1-10" before "1-2"), so the choice is stable
//   between calls whatever order the directory lists them in;
// - a node "has no working driver" (configuration flags 0x60) when this process may
//   not open its usbfs file /dev/bus/usb/BBB/DDD for reading and writing, and "has a
//   driver in place" (flags 0) when it may;
// - the loaded kernel drivers are the module names of /proc/modules, each with ".ko"
//   appended.
#pragma once

#include "ResultCodes.h"
#include "TThread.h"
#include "WorkerHost.h"

#include <cstdint>
#include <string>

// What GetDfuDriverState found; the values are the detection's own numbers.
enum DfuDriverState : int {
    kDfuDriverNoBootLoader = 0,     // no boot loader present, or the device list could not be read
    kDfuDriverMissing = 1,          // the first boot loader's node has no working driver
    kDfuDriverInPlace = 2,          // it has a driver in place
    kDfuDriverNodeNotLocated = -1,  // its node could not be located
    kDfuDriverNoSysfs = -2,         // sysfs itself cannot be read
};
DfuDriverState GetDfuDriverState();

// The configuration flags of the USB device `instanceId` (its sysfs device name, such as
// "1-3"): 0x60 when its usbfs node cannot be opened for reading and writing by this
// process, 0 when it can; -1 when the device or its node cannot be located; -2 when
// sysfs itself cannot be read.
int ReadDeviceConfigFlags(const std::string &instanceId);

// 1: a loaded kernel module "name.ko" matches `driverName`, compared after turning only
// the letters A to Z into lower case; 0: none does; -1: the module list cannot be read,
// or it holds 1,024 entries or more.
int IsKernelDriverLoaded(const std::string &driverName);

// Where detection looks: platform::SetUsbSysfsRoots and SetKernelModulesPath, so the
// presence test and the HID component's removal notice read the same trees. Empty texts
// restore /sys, /dev and /proc/modules. For tests that point detection at a tree of
// their own; set them before any worker runs.
void SetDetectionRoots(const std::string &sysRoot, const std::string &devRoot);
void SetKernelModulesPath(const std::string &path);

class DriverInstaller : public TThread {
public:
    // The competing kernel driver whose presence makes the worker start the tool again.
    static constexpr const char *kCompetingDriver = "STTub30.sys";

    // Reaches the window only through `host`: inside Synchronize, and through
    // RunDriverInstaller, which it calls on this thread.
    // WARNING: started with CreateRunning, the worker frees itself when Execute returns;
    // nobody may touch it afterwards.
    explicit DriverInstaller(TDriverInstallerHost &host);

    std::int32_t ResultCode = 0;
    std::int32_t WaitTicks = 0;

    // ---- procedures run on the GUI thread through Synchronize ----
    void ResetWaitTimer();
    void ReadWaitTimer();
    void ReportDriverReady();
    void ReportDriverInstalled();
    void ReportResume();
    void ReportFailure();

protected:
    void Execute() override;

private:
    // Logs `why` (the phase and what ended it), then reports `code`. `why` is the code's
    // cause unless the failure has logged its cause itself (`causeLogged`).
    void Fail(int code, const std::string &why, bool causeLogged = false);
    // Logs `why` and reports the driver ready.
    void Ready(const std::string &why);
    // The ticks read last, for the log ("12 ticks").
    std::string Ticks() const;

    TDriverInstallerHost &host_;
};
