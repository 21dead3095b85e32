// DriverInstallerThread: what detection makes of sysfs, usbfs and the kernel's module
// list (read by the platform layer), the driver-installation worker's run and the
// procedures that report to the window.
#include "DriverInstallerThread.h"

#include "Libusbfuncs.h"
#include "Logger.h"
#include "Platform.h"
#include "UsbSysfs.h"

// ---- detection ----------------------------------------------------------------------------

namespace {

constexpr int kNoWorkingDriverFlags = 0x60;  // both "reinstall" and "failed install"
// ReadDeviceConfigFlags' failures, which GetDfuDriverState passes on as they are.
constexpr int kFlagsNotLocated = kDfuDriverNodeNotLocated;
constexpr int kFlagsNoSysfs = kDfuDriverNoSysfs;
// A list of this many entries or more counts as unreadable, as the list of load
// addresses it stands for holds no more than 1,023.
constexpr std::size_t kModuleListLimit = 1024;

// Only A to Z: other bytes, those of non-ASCII letters included, stay as they are.
std::string LowerAsciiLetters(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

void SetDetectionRoots(const std::string &sysRoot, const std::string &devRoot)
{
    platform::SetUsbSysfsRoots(sysRoot, devRoot);
}

void SetKernelModulesPath(const std::string &path)
{
    platform::SetKernelModulesPath(path);
}

DfuDriverState GetDfuDriverState()
{
    if (!platform::UsbSysfsReadable())
        return kDfuDriverNoSysfs;
    // Only the first boot loader decides.
    for (const platform::UsbDevice &device : platform::ListUsbDevices()) {
        if (device.Vendor != kDfuVendorId || device.Product != kDfuProductId)
            continue;
        const int flags = ReadDeviceConfigFlags(device.Name);
        if (flags < 0)
            return static_cast<DfuDriverState>(flags);
        return (flags & kNoWorkingDriverFlags) == kNoWorkingDriverFlags ? kDfuDriverMissing : kDfuDriverInPlace;
    }
    return kDfuDriverNoBootLoader;
}

int ReadDeviceConfigFlags(const std::string &instanceId)
{
    if (!platform::UsbSysfsReadable())
        return kFlagsNoSysfs;
    switch (platform::UsbfsNodeAccess(instanceId)) {
    case platform::UsbNodeAccess::Granted:
        return 0;
    case platform::UsbNodeAccess::Denied:
        return kNoWorkingDriverFlags;
    case platform::UsbNodeAccess::NotLocated:
        break;
    }
    return kFlagsNotLocated;
}

int IsKernelDriverLoaded(const std::string &driverName)
{
    const auto names = platform::LoadedKernelModules();
    if (!names || names->size() >= kModuleListLimit)
        return -1;
    const std::string target = LowerAsciiLetters(driverName);
    for (const std::string &name : *names)
        if (LowerAsciiLetters(name + ".ko") == target)
            return 1;
    return 0;
}

// ---- the worker -----------------------------------------------------------------------------

namespace {

constexpr unsigned kStartPauseMs = 500;
constexpr unsigned kSettlePauseMs = 150;
constexpr int kSettleChecks = 20;
constexpr unsigned kWatchPauseMs = 500;
constexpr int kCompetingDriverTicks = 10;
constexpr int kTickLimit = 120;

// The worker's pauses run on its own clock, which tests may replace.
void Pause(unsigned ms)
{
    platform::SleepMs(platform::ClockOf::DriverInstaller, ms);
}

}  // namespace

DriverInstaller::DriverInstaller(TDriverInstallerHost &host) : host_(host) {}

void DriverInstaller::ResetWaitTimer()
{
    host_.SetWaitTimerTag(0);
}

void DriverInstaller::ReadWaitTimer()
{
    WaitTicks = host_.GetWaitTimerTag();
}

void DriverInstaller::ReportDriverReady()
{
    host_.DriverReady();
}

void DriverInstaller::ReportDriverInstalled()
{
    host_.SetWorkerBusy(0);
    host_.EnterReleaseStep();
}

void DriverInstaller::ReportResume()
{
    host_.ResumeAfterDriverInstall();
}

void DriverInstaller::ReportFailure()
{
    host_.ShowErrorCode(ResultCode);
    host_.SetWorkerBusy(0);
}

void DriverInstaller::Fail(int code, const std::string &why, bool causeLogged)
{
    // A launch that failed has said why itself: that line stays the code's cause.
    if (causeLogged)
        LogWrite("driver worker, " + why);
    else
        LogFailure("driver worker, " + why);
    ResultCode = code;
    Synchronize([this] { ReportFailure(); });
}

void DriverInstaller::Ready(const std::string &why)
{
    LogWrite("driver worker, " + why + ": driver ready");
    Synchronize([this] { ReportDriverReady(); });
}

// One line for each phase the run enters and one for the way it ends; nothing for the
// passes in between.
void DriverInstaller::Execute()
{
    FreeOnTerminate = true;
    bool SawFailedInstall = false;
    WaitTicks = 0;
    Synchronize([this] { ResetWaitTimer(); });

    Pause(kStartPauseMs);

    // First launch, then a presence check every 150 ms for 3 s while the tool is open.
    const int firstAccess = CheckDfuAccess();
    if (firstAccess <= 0) {
        LogWrite("driver worker, first launch: libusb cannot use the boot loader (CheckDfuAccess " +
                 std::to_string(firstAccess) + "): starting the driver tool");
        const int started = host_.RunDriverInstaller();
        if (started < 0)
            return Fail(started == kDriverToolMissing ? kCodeDriverToolMissing : kCodeDriverToolNotStarted,
                        "first launch: ended, the driver tool was not started (RunDriverInstaller " +
                            std::to_string(started) + ")",
                        true);
        for (int i = 0; i < kSettleChecks; ++i) {
            Pause(kSettlePauseMs);
            if (FindDfuDevice() == -1)
                return Fail(kCodeBootLoaderGone, "settle: the boot loader left the bus at check " +
                                                     std::to_string(i + 1) + " of " + std::to_string(kSettleChecks));
        }
    }

    // The tick limit counts from here, across the watch and the second launch's wait.
    WaitTicks = 0;
    Synchronize([this] { ResetWaitTimer(); });

    int access = CheckDfuAccess();
    if (access >= 1)
        return Ready(std::string(firstAccess <= 0 ? "first launch" : "start") +
                     ": libusb can use the boot loader (CheckDfuAccess " + std::to_string(access) + ")");
    LogWrite("driver worker, watch: libusb cannot use the boot loader yet (CheckDfuAccess " + std::to_string(access) +
             "): checking every " + std::to_string(kWatchPauseMs) + " ms for up to " + std::to_string(kTickLimit) +
             " ticks");

    DfuDriverState state = kDfuDriverNoBootLoader;
    for (;;) {
        Pause(kWatchPauseMs);
        if (FindDfuDevice() == -1)
            return Fail(kCodeBootLoaderGone, "watch: the boot loader left the bus after " + Ticks());
        Synchronize([this] { ReadWaitTimer(); });
        state = GetDfuDriverState();
        if (state == kDfuDriverMissing)
            SawFailedInstall = true;
        if (SawFailedInstall && state == kDfuDriverInPlace) {
            LogWrite("driver worker, watch: the boot loader's node went from no working driver to a driver in "
                     "place after " + Ticks() + ": driver installed, resuming");
            // Two main-thread calls: the window may handle other events between them.
            Synchronize([this] { ReportDriverInstalled(); });
            Synchronize([this] { ReportResume(); });
            return;
        }
        // A failed module list (-1) counts as the competing driver loaded.
        if (WaitTicks > kCompetingDriverTicks) {
            const int loaded = IsKernelDriverLoaded(kCompetingDriver);
            if (loaded != 0) {
                LogWrite(std::string("driver worker, second launch: ") +
                         (loaded > 0 ? "" : "the kernel's module list cannot be read, so ") + kCompetingDriver +
                         " counts as loaded after " + Ticks() + ": starting the driver tool again");
                break;
            }
        }
        if (WaitTicks > kTickLimit)
            return Fail(kCodeDriverTimeLimit, "watch: no usable driver after " + Ticks() + " (driver state " +
                                                  std::to_string(state) + ", CheckDfuAccess " +
                                                  std::to_string(access) + ")");
        access = CheckDfuAccess();
        if (access >= 1)
            return Ready("watch: libusb can use the boot loader after " + Ticks() + " (CheckDfuAccess " +
                         std::to_string(access) + ")");
    }

    // Second launch: wait until the competing driver has gone.
    const int started = host_.RunDriverInstaller();
    if (started < 0)
        return Fail(kCodeDriverToolNotStarted,
                    "second launch: ended, the driver tool was not started (RunDriverInstaller " +
                        std::to_string(started) + ")",
                    true);
    while (IsKernelDriverLoaded(kCompetingDriver) != 0) {
        Pause(kWatchPauseMs);
        if (FindDfuDevice() == -1)
            return Fail(kCodeBootLoaderGone, "second launch: the boot loader left the bus after " + Ticks());
        Synchronize([this] { ReadWaitTimer(); });
        if (WaitTicks > kTickLimit)
            return Fail(kCodeDriverTimeLimit, std::string("second launch: ") + kCompetingDriver +
                                                  " still counts as loaded after " + Ticks());
    }
    Ready(std::string("second launch: ") + kCompetingDriver + " is no longer loaded after " + Ticks());
}

std::string DriverInstaller::Ticks() const
{
    return std::to_string(WaitTicks) + (WaitTicks == 1 ? " tick" : " ticks");
}
