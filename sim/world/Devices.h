// The devices of the world, each a slot that keeps its model across plugs: a DfuSe boot
// loader (usbfs) and the application device (hidraw and usbfs). A slot turns host
// requests into model calls, applies the world's own fault rules ("unplug"), writes the
// transcript and goes through its plug cycle in the testbed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DfuseBootloader.h"
#include "Fault.h"
#include "HidAppDevice.h"
#include "HidrawNode.h"
#include "Records.h"
#include "UsbfsNode.h"

namespace sim {

class World;

// Holds a device's next request while actions triggered by its last one run.
class RequestGate {
public:
    void Hold(int delta);
    void Wait();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int holds_ = 0;
};

class DfuSlot : public UsbfsFunction {
public:
    DfuSlot(World &world, int index);
    ~DfuSlot() override;

    const std::string &Name() const { return name_; }
    DfuseBootloader &Model() { return *model_; }

    // Main thread.
    bool Present() const { return present_; }
    bool Plug(std::string &error);
    bool Unplug(std::string &error);
    void SetAccess(bool granted);
    std::string Describe() const;
    const UsbPlace &Place() const { return place_; }
    void AddWorldFault(const FaultRule &rule);
    void ClearWorldFaults();
    // The leave is over: unplug now (when this plug is still the one that left).
    void FinishLeave(uint64_t generation);

    // UsbfsFunction.
    UsbAnswer Control(const SetupPacket &setup, std::span<const uint8_t> out) override;
    int Reset() override;
    bool HasInterface(unsigned iface) const override;
    std::string KernelDriver(unsigned) const override { return ""; }
    std::vector<uint8_t> UsbfsDescriptors() const override;
    void OpenCountChanged(int open) override;

private:
    void Vanish(uint64_t generation);   // any thread: unplug soon
    void StartLeave(uint64_t generation);
    std::function<void(int)> Gate() { return [this](int d) { gate_.Hold(d); }; }
    // Triggers of an answered request run once the host has had the answer: before the
    // next request, or after a short linger when none comes. Run at once, an unplug
    // could overtake the host's reap of the very answer that triggered it.
    void DeferAnswered(std::vector<std::string> kinds);
    void FireDeferred();

    World &world_;
    int index_;
    std::string name_, serial_;
    std::unique_ptr<DfuseBootloader> model_;
    std::vector<uint8_t> device_, config_;

    // Main thread.
    bool present_ = false;
    bool pluggedBefore_ = false;
    bool granted_ = true;
    UsbPlace place_;
    std::vector<InterfaceRecord> interfaces_;
    std::unique_ptr<UsbfsNode> node_;
    std::vector<std::unique_ptr<UsbfsNode>> retired_;   // old clients may still talk to them
    Scheduler::Id leaveTimer_ = 0;

    // Shared with the request threads.
    mutable std::mutex mutex_;
    FaultSet worldFaults_;
    bool dead_ = true;
    bool leaving_ = false;
    uint64_t generation_ = 0;
    std::vector<std::vector<std::string>> deferred_;   // kinds of answered requests whose triggers are due
    RequestGate gate_;
};

class HidSlot : public HidrawFunction {
public:
    explicit HidSlot(World &world);
    ~HidSlot() override;

    const std::string &Name() const { return name_; }
    HidAppDevice &Model() { return *model_; }

    // Main thread.
    bool Present() const { return present_; }
    // Plugs the device with that many top-level HID collections (1 or 2) on its first
    // interface, and 1 or 2 HID interfaces, each with a hidraw node of its own. The
    // protocol is always on interface 0.
    bool Plug(std::string &error, unsigned collections = 1, unsigned interfaces = 1);
    bool Unplug(std::string &error);
    void SetAccess(bool granted);
    std::string Describe() const;
    const UsbPlace &Place() const { return place_; }
    void AddWorldFault(const FaultRule &rule);
    void ClearWorldFaults();
    // Opens of this plug's hidraw node so far, and handles open now; false when unplugged.
    // WARNING: umockdev tells of a closed handle only when its connection has ended, a
    // little after close().
    bool Opens(int &opened, int &open) const;

    // HidrawFunction.
    long Write(std::span<const uint8_t> report) override;
    void OpenCountChanged(int) override {}

private:
    class Usb;   // the device's usbfs side
    void Pump(uint64_t generation);
    void FireDeferred();
    std::function<void(int)> Gate() { return [this](int d) { gate_.Hold(d); }; }

    World &world_;
    std::string name_ = "hid";
    std::unique_ptr<HidAppDevice> model_;
    std::unique_ptr<Usb> usb_;

    // Main thread.
    bool present_ = false;
    bool pluggedBefore_ = false;
    bool granted_ = true;
    unsigned nodes_ = 0;   // names hidrawN and the hid devices' instances
    unsigned interfaceCount_ = 1;   // of the present (or last) plug
    UsbPlace place_;
    std::vector<InterfaceRecord> interfaces_;
    std::string hidPath_, hidrawPath_, hidrawNode_;
    // The second interface (interfaces=2): its own hid device and hidraw node.
    std::string hid2Path_, hidraw2Path_, hidraw2Node_;
    std::unique_ptr<HidrawFunction> second_;
    std::unique_ptr<UsbfsNode> usbNode_;
    std::vector<std::unique_ptr<UsbfsNode>> retiredUsb_;

    // Shared with the request threads and the scheduler.
    mutable std::mutex mutex_;
    std::mutex pumpMutex_;
    std::shared_ptr<HidrawNode> hidraw_, hidraw2_;
    std::vector<std::shared_ptr<HidrawNode>> retiredHidraw_;
    FaultSet worldFaults_;
    bool dead_ = true;
    uint64_t generation_ = 0;
    std::vector<std::vector<std::string>> deferred_;   // kinds of requests whose replies are still due
    std::chrono::steady_clock::time_point timerDue_{};
    RequestGate gate_;
};

// A standard request's name for the transcript ("GET_DESCRIPTOR", ...); "" for others.
std::string StandardRequestName(const SetupPacket &setup);

}  // namespace sim
