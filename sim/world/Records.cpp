// The attributes here are those libusb 1.0, HIDAPI's hidraw backend and libudev read,
// with the values a Linux kernel gives a full-speed device.
#include "Records.h"

#include <cstdio>

namespace sim {

namespace {

// The format must hold exactly one conversion, and that one must take an unsigned, since nothing
// else is passed: "%03u" with 7 gives "007". Text beyond 63 characters is cut.
std::string Fmt(const char *format, unsigned a)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), format, a);
    return buf;
}

// Reads a little-endian 16-bit field, the byte order of USB descriptors: bytes 34 12 give 0x1234.
// A descriptor too short for the field yields 0 instead of a read past its end, and U8 below does
// the same.
unsigned U16(const std::vector<uint8_t> &d, size_t at) { return d.size() > at + 1 ? (d[at] | d[at + 1] << 8) : 0; }
unsigned U8(const std::vector<uint8_t> &d, size_t at) { return d.size() > at ? d[at] : 0; }

}  // namespace

std::string UsbPlace::DevPath() const
{
    return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus) + "/" + SysName();
}

std::string UsbPlace::SysName() const { return std::to_string(bus) + "-" + std::to_string(port); }

std::string UsbPlace::Node() const
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "/dev/bus/usb/%03u/%03u", bus, devnum);
    return buf;
}

std::string HexUpper(const std::vector<uint8_t> &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Bytes 0 and 1 are length and type, then come UTF-16LE units. The loop ends at the declared
// length or at the bytes at hand, whichever is less, and drops an odd last byte: 06 03 48 00 69 00
// gives "Hi". A character stored as a surrogate pair gives two '?'.
std::string StringText(const std::vector<uint8_t> &d)
{
    if (d.size() < 2) return "";
    std::string out;
    size_t end = std::min<size_t>(d.size(), d[0]);
    for (size_t i = 2; i + 1 < end; i += 2) {
        unsigned c = d[i] | d[i + 1] << 8;
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string UsbDeviceRecord(const UsbPlace &place, const std::vector<uint8_t> &device,
                            const std::vector<uint8_t> &config, const UsbStrings &strings)
{
    // Each bus has 128 minors, and both numbers count from 1: bus 1 device 2 gives 1, bus 2 device
    // 5 gives 132. A 0 in either would wrap, as the arithmetic is unsigned.
    const unsigned minor = (place.bus - 1) * 128 + (place.devnum - 1);
    const unsigned vid = U16(device, 8), pid = U16(device, 10), bcd = U16(device, 12), usb = U16(device, 2);
    // The "descriptors" attribute holds the device descriptor directly followed by the
    // configuration, so the order matters to whoever parses it.
    std::vector<uint8_t> all = device;
    all.insert(all.end(), config.begin(), config.end());

    std::string r = "P: " + place.DevPath() + "\n";
    r += "E: SUBSYSTEM=usb\n";
    r += "E: DEVTYPE=usb_device\n";
    r += "E: DEVNAME=" + place.Node() + "\n";
    r += "E: BUSNUM=" + Fmt("%03u", place.bus) + "\n";
    r += "E: DEVNUM=" + Fmt("%03u", place.devnum) + "\n";
    r += "E: MAJOR=189\n";
    r += "E: MINOR=" + std::to_string(minor) + "\n";
    // No zero padding here, unlike the ID_ lines and idVendor below: vendor 0x0abc is "abc" in
    // PRODUCT but "0abc" there.
    r += "E: PRODUCT=" + Fmt("%x", vid) + "/" + Fmt("%x", pid) + "/" + Fmt("%x", bcd) + "\n";
    r += "E: TYPE=" + std::to_string(U8(device, 4)) + "/" + std::to_string(U8(device, 5)) + "/" +
         std::to_string(U8(device, 6)) + "\n";
    r += "E: ID_VENDOR_ID=" + Fmt("%04x", vid) + "\n";
    r += "E: ID_MODEL_ID=" + Fmt("%04x", pid) + "\n";
    if (!strings.serial.empty()) r += "E: ID_SERIAL_SHORT=" + strings.serial + "\n";
    r += "A: dev=189:" + std::to_string(minor) + "\n";
    r += "A: busnum=" + std::to_string(place.bus) + "\n";
    r += "A: devnum=" + std::to_string(place.devnum) + "\n";
    r += "A: devpath=" + std::to_string(place.port) + "\n";
    r += "A: speed=12\n";
    // The major part is padded with a blank, not a zero: 0x0200 gives " 2.00".
    r += "A: version=" + Fmt("%2x", usb >> 8) + "." + Fmt("%02x", usb & 0xff) + "\n";
    r += "A: maxchild=0\n";
    r += "A: authorized=1\n";
    r += "A: idVendor=" + Fmt("%04x", vid) + "\n";
    r += "A: idProduct=" + Fmt("%04x", pid) + "\n";
    r += "A: bcdDevice=" + Fmt("%04x", bcd) + "\n";
    r += "A: bDeviceClass=" + Fmt("%02x", U8(device, 4)) + "\n";
    r += "A: bDeviceSubClass=" + Fmt("%02x", U8(device, 5)) + "\n";
    r += "A: bDeviceProtocol=" + Fmt("%02x", U8(device, 6)) + "\n";
    r += "A: bMaxPacketSize0=" + std::to_string(U8(device, 7)) + "\n";
    r += "A: bNumConfigurations=" + std::to_string(U8(device, 17)) + "\n";
    r += "A: bConfigurationValue=" + std::to_string(U8(config, 5)) + "\n";
    r += "A: bNumInterfaces=" + Fmt("%2u", U8(config, 4)) + "\n";
    r += "A: bmAttributes=" + Fmt("%x", U8(config, 7)) + "\n";
    // The descriptor counts in units of 2 mA: 50 gives "100mA".
    r += "A: bMaxPower=" + std::to_string(U8(config, 8) * 2) + "mA\n";
    if (!strings.manufacturer.empty()) r += "A: manufacturer=" + strings.manufacturer + "\n";
    if (!strings.product.empty()) r += "A: product=" + strings.product + "\n";
    if (!strings.serial.empty()) r += "A: serial=" + strings.serial + "\n";
    r += "H: descriptors=" + HexUpper(all) + "\n";
    return r;
}

std::vector<unsigned> InterfaceNumbers(const std::vector<uint8_t> &config)
{
    std::vector<unsigned> out;
    // Steps by the length in byte 0 of each descriptor. A length below 2 ends the walk; a 0 would
    // otherwise loop for ever. Type 4 is an interface descriptor, and asking for alternate setting
    // 0 keeps further settings from listing the same interface again.
    for (size_t i = 0; i + 1 < config.size() && config[i] >= 2; i += config[i]) {
        if (config[i + 1] == 4 && i + 3 < config.size() && config[i + 3] == 0) out.push_back(config[i + 2]);
    }
    return out;
}

std::vector<InterfaceRecord> InterfaceRecords(const UsbPlace &place, const std::vector<uint8_t> &device,
                                              const std::vector<uint8_t> &config, const std::string &driver)
{
    std::vector<InterfaceRecord> out;
    const unsigned vid = U16(device, 8), pid = U16(device, 10), bcd = U16(device, 12);
    const unsigned configValue = U8(config, 5);
    // Requires all nine bytes of an interface descriptor, because the fields up to config[i + 7]
    // are read unchecked below. A shorter descriptor at the very end, such as a 7-byte endpoint,
    // just ends the loop.
    for (size_t i = 0; i + 8 < config.size() && config[i] >= 2; i += config[i]) {
        if (config[i + 1] != 4 || config[i + 3] != 0) continue;   // alternate setting 0 only
        const unsigned number = config[i + 2];
        InterfaceRecord ir;
        ir.number = number;
        // With bus 1, port 1, configuration value 1 and interface 0 the last component is
        // "1-1:1.0".
        ir.path = place.DevPath() + "/" + place.SysName() + ":" + std::to_string(configValue) + "." +
                  std::to_string(number);
        std::string &r = ir.record;
        r = "P: " + ir.path + "\n";
        r += "E: SUBSYSTEM=usb\n";
        r += "E: DEVTYPE=usb_interface\n";
        // With an empty driver name the line is left out, so the interface looks unbound.
        if (!driver.empty()) r += "E: DRIVER=" + driver + "\n";
        r += "E: PRODUCT=" + Fmt("%x", vid) + "/" + Fmt("%x", pid) + "/" + Fmt("%x", bcd) + "\n";
        r += "E: TYPE=" + std::to_string(U8(device, 4)) + "/" + std::to_string(U8(device, 5)) + "/" +
             std::to_string(U8(device, 6)) + "\n";
        // Decimal here, hex in the bInterface attributes below: class 254 is "254" in INTERFACE
        // and "fe" in bInterfaceClass.
        r += "E: INTERFACE=" + std::to_string(config[i + 5]) + "/" + std::to_string(config[i + 6]) + "/" +
             std::to_string(config[i + 7]) + "\n";
        r += "A: bInterfaceNumber=" + Fmt("%02x", number) + "\n";
        r += "A: bAlternateSetting=" + Fmt("%2u", 0) + "\n";
        r += "A: bNumEndpoints=" + Fmt("%02x", config[i + 4]) + "\n";
        r += "A: bInterfaceClass=" + Fmt("%02x", config[i + 5]) + "\n";
        r += "A: bInterfaceSubClass=" + Fmt("%02x", config[i + 6]) + "\n";
        r += "A: bInterfaceProtocol=" + Fmt("%02x", config[i + 7]) + "\n";
        out.push_back(std::move(ir));
    }
    return out;
}

}  // namespace sim
