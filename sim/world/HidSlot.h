// The application device's slot: the device in application mode, reached through its
// hidraw nodes (the protocol's reports) and usbfs (its descriptors, which libusb lists).
// It hands the host's output reports to its model and the model's input reports to the
// hidraw node, applies the world's "unplug" rules, writes the transcript, and goes
// through its plug cycle in the testbed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HidAppDevice.h"
#include "HidrawNode.h"
#include "Slot.h"
#include "UsbfsNode.h"

namespace sim {

class HidSlot : public DeviceSlot, public HidrawFunction {
public:
    explicit HidSlot(World &world);
    ~HidSlot() override;

    HidAppDevice &Model() { return *model_; }

    // Main thread.
    // Plugs the device with that many top-level HID collections (1 or 2) on its first
    // interface, and 1 or 2 HID interfaces, each with a hidraw node of its own. The
    // protocol is always on interface 0.
    bool Plug(std::string &error, unsigned collections = 1, unsigned interfaces = 1);
    bool Unplug(std::string &error) override;
    void SetAccess(bool granted);
    std::string Describe() const;
    // Opens of this plug's hidraw node so far, and handles open now; false when unplugged.
    // WARNING: umockdev tells of a closed handle only when its connection has ended, a
    // little after close().
    bool Opens(int &opened, int &open) const;

    // HidrawFunction.
    long Write(std::span<const uint8_t> report) override;
    void OpenCountChanged(int) override {}

private:
    class Usb;   // the device's usbfs side: its USB descriptors (HidSlotUsb.h)
    void Pump(uint64_t generation);
    // The sysfs records of one interface's hid device and hidraw child; sets the two
    // paths for the unplug.
    std::string HidRecords(const InterfaceRecord &iface, const std::string &node, const HidrawNode &n,
                           const std::string &phys, const std::vector<uint8_t> &descriptor, std::string &hidPath,
                           std::string &hidrawPath) const;

    std::unique_ptr<HidAppDevice> model_;
    std::unique_ptr<Usb> usb_;

    // Main thread.
    unsigned nodes_ = 0;   // names hidrawN and the hid devices' instances
    unsigned interfaceCount_ = 1;   // of the present (or last) plug
    std::string hidPath_, hidrawPath_, hidrawNode_;
    // The second interface (interfaces=2): its own hid device and hidraw node.
    std::string hid2Path_, hidraw2Path_, hidraw2Node_;
    std::unique_ptr<HidrawFunction> second_;
    std::unique_ptr<UsbfsNode> usbNode_;
    std::vector<std::unique_ptr<UsbfsNode>> retiredUsb_;

    // Shared with the request threads and the scheduler, under mutex_.
    std::mutex pumpMutex_;
    std::shared_ptr<HidrawNode> hidraw_, hidraw2_;
    std::vector<std::shared_ptr<HidrawNode>> retiredHidraw_;
    std::chrono::steady_clock::time_point timerDue_{};
};

}  // namespace sim
