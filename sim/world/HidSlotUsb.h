// The application device's usbfs side: its USB descriptors (device, configuration, HID,
// strings and the report descriptors of its interfaces), the standard requests that
// read them, and usbhid holding its interfaces. Nothing the updater uses goes this way;
// it is there because the kernel has it (libusb lists the device; the driver tool grants
// access to it). Private to HidSlot.
#pragma once

#include <string>
#include <vector>

#include "HidSlot.h"

namespace sim {

class HidSlot::Usb : public UsbfsFunction {
public:
    explicit Usb(HidSlot &slot) : slot_(slot) { Build(); }

    // Takes the model's report descriptor (its length is in the HID descriptor) and
    // the number of HID interfaces (1 or 2). Main thread, before a plug: only the node
    // of the present plug calls this function.
    void Build(unsigned interfaces = 1);

    // The second interface's report descriptor: usage page 0xFF02, usage 1, an 8-byte
    // input report. Nothing ever sends one; it is there so that the interface is a HID
    // interface of its own.
    static std::vector<uint8_t> SecondReportDescriptor();

    const std::vector<uint8_t> &Device() const { return device_; }
    const std::vector<uint8_t> &Config() const { return config_; }
    UsbStrings Strings() const { return {strings_[1], strings_[2], strings_[3]}; }

    // UsbfsFunction.
    UsbAnswer Control(const SetupPacket &s, std::span<const uint8_t> out) override;
    int Reset() override;
    bool HasInterface(unsigned iface) const override { return iface < interfaces_; }
    std::string KernelDriver(unsigned iface) const override { return iface < interfaces_ ? "usbhid" : ""; }
    std::vector<uint8_t> UsbfsDescriptors() const override;
    void OpenCountChanged(int) override {}

private:
    UsbAnswer Answer(const SetupPacket &s, std::span<const uint8_t>);

    HidSlot &slot_;
    unsigned interfaces_ = 1;
    std::vector<uint8_t> device_, config_;
    std::vector<std::string> strings_;
};

}  // namespace sim
