// The application device's USB descriptors and the standard requests that read them.
#include "HidSlotUsb.h"

#include <cerrno>
#include <mutex>

#include "World.h"

namespace sim {

// Rebuilds all descriptors from the model's present state, so it must run again whenever the
// collections or the number of interfaces change.
void HidSlot::Usb::Build(unsigned interfaces)
{
    interfaces_ = interfaces;
    const auto report = slot_.model_->ReportDescriptor();
    // The length goes in low byte first: 300 bytes would give 0x2C, 0x01.
    const uint8_t rl = static_cast<uint8_t>(report.size() & 0xff), rh = static_cast<uint8_t>(report.size() >> 8);
    device_ = {18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64, 0x4E, 0x7C, 0x0A, 0x00, 0x00, 0x01, 1, 2, 3, 1};
    // The total length 41 is 9 + 9 + 9 + 7 + 7, and has to follow any change to the entries below.
    config_ = {9, 0x02, 41, 0, 1, 1, 0, 0x80, 50,        // configuration: 1 interface, bus powered, 100 mA
               9, 0x04, 0, 0, 2, 0x03, 0x00, 0x00, 0,   // interface 0: HID, 2 endpoints
               9, 0x21, 0x11, 0x01, 0x00, 1, 0x22, rl, rh,   // HID 1.11, one report descriptor
               7, 0x05, 0x81, 0x03, 64, 0, 1,           // interrupt IN, 64 bytes, 1 ms
               7, 0x05, 0x01, 0x03, 64, 0, 1};          // interrupt OUT, 64 bytes, 1 ms
    if (interfaces >= 2) {
        const auto second = SecondReportDescriptor();
        const std::vector<uint8_t> more = {
            9, 0x04, 1, 0, 1, 0x03, 0x00, 0x00, 0,   // interface 1: HID, 1 endpoint
            9, 0x21, 0x11, 0x01, 0x00, 1, 0x22, static_cast<uint8_t>(second.size()), 0,
            7, 0x05, 0x82, 0x03, 8, 0, 10};          // interrupt IN, 8 bytes, 10 ms
        config_.insert(config_.end(), more.begin(), more.end());
        // The second interface adds 9 + 9 + 7 = 25 bytes, which makes 66. That fits the low byte,
        // so the high byte stays 0.
        config_[2] = static_cast<uint8_t>(config_.size());
        config_[4] = 2;
    }
    // The positions match the string indexes 1, 2 and 3 in the device descriptor. Entry 0 only
    // fills the place: Answer() gives the language list for index 0.
    strings_ = {"", "Tolvane", "Tolvane Device", slot_.model_->Serial()};
}

std::vector<uint8_t> HidSlot::Usb::SecondReportDescriptor()
{
    return {0x06, 0x02, 0xFF,   // Usage Page (0xFF02)
            0x09, 0x01,         // Usage (1)
            0xA1, 0x01,         // Collection (Application)
            0x15, 0x00,         //   Logical Minimum (0)
            0x26, 0xFF, 0x00,   //   Logical Maximum (255)
            0x75, 0x08,         //   Report Size (8)
            0x95, 0x08,         //   Report Count (8)
            0x09, 0x01,         //   Usage (1)
            0x81, 0x02,         //   Input (Data, Variable, Absolute)
            0xC0};              // End Collection
}

// mutex_ is held only for the look at dead_, not while answering or logging. A request to a gone
// device is logged too.
UsbAnswer HidSlot::Usb::Control(const SetupPacket &s, std::span<const uint8_t> out)
{
    const double t = slot_.world_.Log().NowMs();
    UsbAnswer a;
    {
        std::lock_guard<std::mutex> lock(slot_.mutex_);
        if (slot_.dead_) a.kind = UsbAnswer::Kind::NoDevice;
    }
    if (a.kind == UsbAnswer::Kind::Ok) a = Answer(s, out);
    LogControl(slot_.world_.Log(), slot_.name_, t, s, StandardRequestName(s), a, out, Outcome(a.kind));
    return a;
}

int HidSlot::Usb::Reset()
{
    std::lock_guard<std::mutex> lock(slot_.mutex_);
    // A positive errno here, unlike the negative one that HidSlot::Write returns.
    return slot_.dead_ ? ENODEV : 0;
}

std::vector<uint8_t> HidSlot::Usb::UsbfsDescriptors() const
{
    // The device descriptor followed by the configuration, as a usbfs file reads: 18 + 41 = 59
    // bytes, or 84 with two interfaces.
    std::vector<uint8_t> all = device_;
    all.insert(all.end(), config_.begin(), config_.end());
    return all;
}

UsbAnswer HidSlot::Usb::Answer(const SetupPacket &s, std::span<const uint8_t>)
{
    UsbAnswer a;
    auto give = [&](std::vector<uint8_t> d) {
        // A host may ask for less than there is, such as the first 9 bytes of the configuration to
        // learn its total length.
        if (d.size() > s.wLength) d.resize(s.wLength);
        a.data = std::move(d);
    };
    if (s.bmRequestType == 0x80 && s.bRequest == 0x06) {   // GET_DESCRIPTOR
        const unsigned type = s.wValue >> 8, index = s.wValue & 0xff;
        // The comma runs give() first, which fills a, and then returns a.
        if (type == 1) return give(device_), a;
        if (type == 2 && index == 0) return give(config_), a;
        // String 0 lists the languages: only 0x0409, US English.
        if (type == 3 && index == 0) return give({4, 3, 0x09, 0x04}), a;
        if (type == 3 && index < strings_.size()) {
            // Each character becomes two bytes, the second 0, which is right for ASCII only.
            // "Tolvane" gives 2 + 14 = 16 bytes, and the length is filled in at the end.
            std::vector<uint8_t> d = {0, 3};
            for (char c : strings_[index]) {
                d.push_back(static_cast<uint8_t>(c));
                d.push_back(0);
            }
            d[0] = static_cast<uint8_t>(d.size());
            return give(d), a;
        }
    } else if (s.bmRequestType == 0x81 && s.bRequest == 0x06 && (s.wValue >> 8) == 0x22) {
        // A report descriptor is asked of an interface, whose number is in wIndex.
        if (s.wIndex == 0) return give(slot_.model_->ReportDescriptor()), a;
        if (s.wIndex == 1 && interfaces_ >= 2) return give(SecondReportDescriptor()), a;
    } else if (s.bmRequestType == 0x80 && s.bRequest == 0x00) {
        // GET_STATUS: bus powered, no remote wakeup.
        return give({0, 0}), a;
    } else if (s.bmRequestType == 0x80 && s.bRequest == 0x08) {
        return give({1}), a;
    } else if ((s.bmRequestType == 0x00 && s.bRequest == 0x09) || (s.bmRequestType == 0x01 && s.bRequest == 0x0B)) {
        // SET_CONFIGURATION and SET_INTERFACE succeed without changing anything.
        return a;
    }
    // Reached by unknown requests and also by known ones with a type, index or interface that does
    // not exist.
    a.kind = UsbAnswer::Kind::Stall;
    return a;
}

}  // namespace sim
