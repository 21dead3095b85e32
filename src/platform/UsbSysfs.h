// UsbSysfs: what the kernel tells about USB devices and drivers, read in one place: the
// USB devices of /sys/bus/usb/devices with their IDs, bus and address, the USB device a
// hidraw node belongs to, whether this process may open a device's usbfs node, and the
// kernel's loaded modules. Every read is bounded and nothing here throws: the HID
// component's watcher thread has no one to catch.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

struct UsbDevice {
    std::string Name;                // the sysfs device name ("1-3")
    std::string Folder;              // the sysfs folder its attributes were read in
    std::uint16_t Vendor = 0, Product = 0;
    unsigned Bus = 0, Address = 0;   // busnum and devnum; 0 when they cannot be read
};

// True when the sysfs tree itself can be read.
bool UsbSysfsReadable();

// The USB devices whose idVendor and idProduct can be read (interfaces carry none), by
// name in plain byte order ("1-1" before "1-10" before "1-2"), so that "the first" is
// the same between calls whatever order the folder lists them in. Empty when the folder
// cannot be read. Cheap enough for a 100 ms timer on the GUI thread.
std::vector<UsbDevice> ListUsbDevices();

// The USB device a hidraw node ("/dev/hidrawN") belongs to: the node's sysfs device,
// and up from there the first folder with the IDs, bus and address of a USB device.
// Nothing when the path is no hidraw node or the node has no USB parent (Bluetooth,
// I2C). Folder is then the resolved sysfs path, the same for every node of the device.
std::optional<UsbDevice> UsbDeviceOfHidraw(const std::string &nodePath);

// The names of the hidraw nodes the system has now ("hidraw0", ...): empty on a system
// without any, nothing when the folder could not be read through.
std::optional<std::set<std::string>> HidrawNodeNames();

// Whether this process may open the usbfs node (/dev/bus/usb/BBB/DDD) of the USB device
// `name` for reading and writing. NotLocated: no such device, its bus or address cannot
// be read, or its node is not there (`name` must be one sysfs name, nothing else).
enum class UsbNodeAccess { NotLocated, Denied, Granted };
UsbNodeAccess UsbfsNodeAccess(const std::string &name);

// The names of the loaded kernel modules (the first field of each line of
// /proc/modules), in the kernel's order; nothing when the list cannot be read.
std::optional<std::vector<std::string>> LoadedKernelModules();

// For tests that point the reads at trees of their own: the folders read in place of
// /sys and /dev, and the file read in place of /proc/modules. Empty texts restore them.
void SetUsbSysfsRoots(const std::string &sysRoot, const std::string &devRoot);
void SetKernelModulesPath(const std::string &path);

}  // namespace platform
