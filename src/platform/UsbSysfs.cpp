// UsbSysfs: the reads of sysfs, usbfs and the kernel's module list (see UsbSysfs.h).
#include "UsbSysfs.h"

#include "PlatformInternal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {

namespace {

// sysfs attributes and the module list are small; a longer file is not one of them.
constexpr std::size_t kSmallFileLimit = 1 << 20;
// usbfs names a node by three decimal digits each.
constexpr unsigned kUsbfsNumberLimit = 999;

std::mutex rootsLock;
std::string sysRootSetting;
std::string devRootSetting;
std::string modulesPathSetting;

std::string Setting(const std::string &setting, const char *standard)
{
    std::lock_guard<std::mutex> guard(rootsLock);
    return setting.empty() ? standard : setting;
}

std::string SysRoot()
{
    return Setting(sysRootSetting, "/sys");
}

std::string DevicesFolder()
{
    return SysRoot() + "/bus/usb/devices";
}

// The whole of a small file, or nothing when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string &path)
{
    internal::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kSmallFileLimit)
            return std::nullopt;
        if (n == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// An attribute read as a number in `base`, white space after it allowed; nothing when
// absent, not a number, or above `limit`.
std::optional<unsigned long> ReadNumber(const std::string &path, int base, unsigned long limit)
{
    const auto text = ReadSmallFile(path);
    if (!text)
        return std::nullopt;
    const char *start = text->c_str();
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(start, &end, base);
    if (end == start || errno != 0 || value > limit)
        return std::nullopt;
    while (*end == '\n' || *end == '\r' || *end == ' ')
        ++end;
    if (*end != '\0')
        return std::nullopt;
    return value;
}

// A sysfs device name is one path component; anything else names no device.
bool PlainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The device whose attributes lie in `folder`; nothing without both IDs.
std::optional<UsbDevice> ReadDevice(const std::string &folder, const std::string &name)
{
    const auto vendor = ReadNumber(folder + "/idVendor", 16, 0xFFFF);
    const auto product = ReadNumber(folder + "/idProduct", 16, 0xFFFF);
    if (!vendor || !product)
        return std::nullopt;
    UsbDevice device;
    device.Name = name;
    device.Folder = folder;
    device.Vendor = static_cast<std::uint16_t>(*vendor);
    device.Product = static_cast<std::uint16_t>(*product);
    device.Bus = static_cast<unsigned>(ReadNumber(folder + "/busnum", 10, kUsbfsNumberLimit).value_or(0));
    device.Address = static_cast<unsigned>(ReadNumber(folder + "/devnum", 10, kUsbfsNumberLimit).value_or(0));
    return device;
}

}  // namespace

bool UsbSysfsReadable()
{
    DIR *dir = ::opendir(SysRoot().c_str());
    if (!dir)
        return false;
    ::closedir(dir);
    return true;
}

std::vector<UsbDevice> ListUsbDevices()
{
    std::vector<UsbDevice> devices;
    const std::string folder = DevicesFolder();
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return devices;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (PlainName(name))
            if (auto device = ReadDevice(folder + "/" + name, name))
                devices.push_back(std::move(*device));
    }
    ::closedir(dir);
    std::sort(devices.begin(), devices.end(), [](const UsbDevice &a, const UsbDevice &b) { return a.Name < b.Name; });
    return devices;
}

std::optional<UsbDevice> UsbDeviceOfHidraw(const std::string &nodePath)
{
    const std::string prefix = "/dev/";
    if (nodePath.rfind(prefix, 0) != 0 || !PlainName(nodePath.substr(prefix.size())))
        return std::nullopt;
    const std::string link = SysRoot() + "/class/hidraw/" + nodePath.substr(prefix.size()) + "/device";
    char *resolved = ::realpath(link.c_str(), nullptr);
    if (!resolved)
        return std::nullopt;
    std::string folder = resolved;
    std::free(resolved);
    for (std::string::size_type slash; (slash = folder.rfind('/')) != std::string::npos && slash != 0;
         folder.erase(slash)) {
        auto device = ReadDevice(folder, folder.substr(slash + 1));
        if (device && device->Bus != 0 && device->Address != 0)
            return device;
    }
    return std::nullopt;
}

std::optional<std::set<std::string>> HidrawNodeNames()
{
    std::set<std::string> names;
    DIR *dir = ::opendir((SysRoot() + "/class/hidraw").c_str());
    if (!dir)
        return errno == ENOENT ? std::optional(names) : std::nullopt;
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (PlainName(entry->d_name))
            names.insert(entry->d_name);
        errno = 0;
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    if (!complete)
        return std::nullopt;
    return names;
}

UsbNodeAccess UsbfsNodeAccess(const std::string &name)
{
    if (!PlainName(name))
        return UsbNodeAccess::NotLocated;
    const std::string folder = DevicesFolder() + "/" + name;
    const auto bus = ReadNumber(folder + "/busnum", 10, kUsbfsNumberLimit);
    const auto address = ReadNumber(folder + "/devnum", 10, kUsbfsNumberLimit);
    if (!bus || !address)
        return UsbNodeAccess::NotLocated;
    char node[40];
    std::snprintf(node, sizeof node, "/bus/usb/%03lu/%03lu", *bus, *address);
    const std::string path = Setting(devRootSetting, "/dev") + node;
    // A node that is not there is not tried: that is "not located", not "denied".
    if (::access(path.c_str(), F_OK) != 0)
        return UsbNodeAccess::NotLocated;
    internal::Descriptor fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.Get() >= 0)
        return UsbNodeAccess::Granted;
    if (errno == ENOENT || errno == ENODEV || errno == ENXIO || errno == ENOTDIR)
        return UsbNodeAccess::NotLocated;
    return UsbNodeAccess::Denied;
}

std::optional<std::vector<std::string>> LoadedKernelModules()
{
    const auto text = ReadSmallFile(Setting(modulesPathSetting, "/proc/modules"));
    if (!text)
        return std::nullopt;
    // One module a line; its name is the line's first field.
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text->size()) {
        std::size_t end = text->find('\n', at);
        if (end == std::string::npos)
            end = text->size();
        const std::string line = text->substr(at, end - at);
        at = end + 1;
        std::string name = line.substr(0, line.find_first_of(" \t"));
        if (!name.empty())
            names.push_back(std::move(name));
    }
    return names;
}

void SetUsbSysfsRoots(const std::string &sysRoot, const std::string &devRoot)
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

}  // namespace platform
