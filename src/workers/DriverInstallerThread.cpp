// DriverInstallerThread: detection over sysfs, usbfs and the kernel's module list, the
// driver-installation worker's run and the procedures that report to the window.
#include "DriverInstallerThread.h"

#include "Libusbfuncs.h"
#include "Logger.h"
#include "Platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

// ---- detection ----------------------------------------------------------------------------

namespace {

constexpr int kNoWorkingDriverFlags = 0x60;  // both "reinstall" and "failed install"
// A list of this many entries or more counts as unreadable, as the list of load
// addresses it stands for holds no more than 1,023.
constexpr std::size_t kModuleListLimit = 1024;
// sysfs attributes and the module list are small; a longer file is not one of them.
constexpr std::size_t kSmallFileLimit = 1 << 20;

std::mutex rootsLock;
std::string sysRootSetting;
std::string devRootSetting;
std::string modulesPathSetting;

std::string SysRoot()
{
    std::lock_guard<std::mutex> guard(rootsLock);
    return sysRootSetting.empty() ? "/sys" : sysRootSetting;
}

std::string DevRoot()
{
    std::lock_guard<std::mutex> guard(rootsLock);
    return devRootSetting.empty() ? "/dev" : devRootSetting;
}

std::string ModulesPath()
{
    std::lock_guard<std::mutex> guard(rootsLock);
    return modulesPathSetting.empty() ? "/proc/modules" : modulesPathSetting;
}

bool SysfsReadable(const std::string &sysRoot)
{
    DIR *dir = opendir(sysRoot.c_str());
    if (!dir)
        return false;
    closedir(dir);
    return true;
}

// The whole of a small file, or nothing when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kSmallFileLimit) {
            close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return text;
}

// A sysfs attribute read as a number in `base`; nothing when absent or not a number.
std::optional<unsigned long> ReadNumber(const std::string &path, int base)
{
    auto text = ReadSmallFile(path);
    if (!text)
        return std::nullopt;
    const char *start = text->c_str();
    char *end = nullptr;
    errno = 0;
    unsigned long value = std::strtoul(start, &end, base);
    if (end == start || errno != 0)
        return std::nullopt;
    while (*end == '\n' || *end == ' ')
        ++end;
    if (*end != '\0')
        return std::nullopt;
    return value;
}

std::string DevicesFolder(const std::string &sysRoot)
{
    return sysRoot + "/bus/usb/devices";
}

// A sysfs device name is one path component; anything else names no device.
bool PlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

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
    std::lock_guard<std::mutex> guard(rootsLock);
    sysRootSetting = sysRoot;
    devRootSetting = devRoot;
}

void SetKernelModulesPath(const std::string &path)
{
    std::lock_guard<std::mutex> guard(rootsLock);
    modulesPathSetting = path;
}

int GetDfuDriverState()
{
    const std::string sysRoot = SysRoot();
    if (!SysfsReadable(sysRoot))
        return -2;
    const std::string folder = DevicesFolder(sysRoot);
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    std::vector<std::string> bootLoaders;
    while (dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (!PlainName(name))
            continue;
        auto vendor = ReadNumber(folder + "/" + name + "/idVendor", 16);
        auto product = ReadNumber(folder + "/" + name + "/idProduct", 16);
        if (vendor && product && *vendor == kDfuVendorId && *product == kDfuProductId)
            bootLoaders.push_back(name);
    }
    closedir(dir);
    if (bootLoaders.empty())
        return 0;
    std::sort(bootLoaders.begin(), bootLoaders.end());
    const int flags = ReadDeviceConfigFlags(bootLoaders.front());
    if (flags < 0)
        return flags;
    return (flags & kNoWorkingDriverFlags) == kNoWorkingDriverFlags ? 1 : 2;
}

int ReadDeviceConfigFlags(const std::string &instanceId)
{
    const std::string sysRoot = SysRoot();
    if (!SysfsReadable(sysRoot))
        return -2;
    if (!PlainName(instanceId))
        return -1;
    const std::string device = DevicesFolder(sysRoot) + "/" + instanceId;
    auto bus = ReadNumber(device + "/busnum", 10);
    auto number = ReadNumber(device + "/devnum", 10);
    if (!bus || !number || *bus > 999 || *number > 999)
        return -1;
    char node[40];
    std::snprintf(node, sizeof node, "/bus/usb/%03lu/%03lu", *bus, *number);
    const std::string path = DevRoot() + node;
    // A node that is not there is not tried: that is "not located", not "no driver".
    if (access(path.c_str(), F_OK) != 0)
        return -1;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOTDIR)
        return -1;
    return kNoWorkingDriverFlags;
}

int IsKernelDriverLoaded(const std::string &driverName)
{
    const std::string target = LowerAsciiLetters(driverName);
    auto text = ReadSmallFile(ModulesPath());
    if (!text)
        return -1;
    // One module a line; its name is the line's first field.
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos)
            end = text->size();
        const std::string line = text->substr(at, end - at);
        at = end + 1;
        const std::size_t nameEnd = line.find_first_of(" \t");
        std::string name = line.substr(0, nameEnd);
        if (!name.empty())
            names.push_back(std::move(name));
    }
    if (names.size() >= kModuleListLimit)
        return -1;
    for (const std::string &name : names)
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

DriverInstaller::DriverInstaller(TDriverInstallerHost &host) : Host(host) {}

void DriverInstaller::ResetWaitTimer()
{
    Host.SetWaitTimerTag(0);
}

void DriverInstaller::ReadWaitTimer()
{
    WaitTicks = Host.GetWaitTimerTag();
}

void DriverInstaller::ReportDriverReady()
{
    Host.DriverReady();
}

void DriverInstaller::ReportDriverInstalled()
{
    Host.SetWorkerBusy(0);
    Host.EnterReleaseStep();
}

void DriverInstaller::ReportResume()
{
    Host.ResumeAfterDriverInstall();
}

void DriverInstaller::ReportFailure()
{
    Host.ShowErrorCode(ResultCode);
    Host.SetWorkerBusy(0);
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
        const int started = Host.RunDriverInstaller();
        if (started < 0)
            return Fail(started == -2 ? kCodeDriverToolMissing : kCodeDriverToolNotStarted,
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

    int state = 0;
    for (;;) {
        Pause(kWatchPauseMs);
        if (FindDfuDevice() == -1)
            return Fail(kCodeBootLoaderGone, "watch: the boot loader left the bus after " + Ticks());
        Synchronize([this] { ReadWaitTimer(); });
        state = GetDfuDriverState();
        if (state == 1)
            SawFailedInstall = true;
        if (SawFailedInstall && state == 2) {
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
    const int started = Host.RunDriverInstaller();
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
