// Sysfs descriptions of the emulated devices, in umockdev's record format (P/E/A/H/L
// lines, one paragraph per device), built from the devices' USB descriptors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct UsbPlace {
    unsigned bus = 1;
    unsigned port = 1;
    unsigned devnum = 2;
    std::string DevPath() const;    // "/devices/pci0000:00/0000:00:14.0/usb1/1-P" (umockdev's form, no /sys)
    std::string Node() const;       // "/dev/bus/usb/001/DDD"
    std::string SysName() const;    // "1-P"
};

struct UsbStrings {
    std::string manufacturer, product, serial;
};

// The usb_device paragraph.
std::string UsbDeviceRecord(const UsbPlace &place, const std::vector<uint8_t> &device,
                            const std::vector<uint8_t> &config, const UsbStrings &strings);

// One paragraph per interface (alternate setting 0), with its path.
struct InterfaceRecord {
    std::string path;    // umockdev's form
    std::string record;
    unsigned number = 0;
};
std::vector<InterfaceRecord> InterfaceRecords(const UsbPlace &place, const std::vector<uint8_t> &device,
                                              const std::vector<uint8_t> &config, const std::string &driver);

// Interface numbers the configuration descriptor declares.
std::vector<unsigned> InterfaceNumbers(const std::vector<uint8_t> &config);

// A string descriptor's text (ASCII; other characters as '?'); "" when there is none.
std::string StringText(const std::vector<uint8_t> &descriptor);

std::string HexUpper(const std::vector<uint8_t> &bytes);

}  // namespace sim
