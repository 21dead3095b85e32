// A boot loader's slot: a DfuSe boot loader reached through usbfs. It turns the host's
// control transfers into calls of its model, applies the world's "unplug" rules, writes
// the transcript, and goes through its plug cycle, its power cuts and its leave of DFU
// mode in the testbed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DfuseBootloader.h"
#include "Scheduler.h"
#include "Slot.h"
#include "UsbfsNode.h"

namespace sim {

class DfuSlot : public DeviceSlot, public UsbfsFunction {
public:
    DfuSlot(World &world, int index);
    ~DfuSlot() override;

    DfuseBootloader &Model() { return *model_; }

    // Main thread.
    bool Plug(std::string &error);
    bool Unplug(std::string &error) override;
    void SetAccess(bool granted);
    std::string Describe() const;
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
    // Triggers of an answered request run once the host has had the answer: before the
    // next request, or after a short linger when none comes. Run at once, an unplug
    // could overtake the host's reap of the very answer that triggered it.
    void DeferAnswered(std::vector<std::string> kinds);

    std::string serial_;
    std::unique_ptr<DfuseBootloader> model_;
    std::vector<uint8_t> device_, config_;

    // Main thread.
    std::unique_ptr<UsbfsNode> node_;
    std::vector<std::unique_ptr<UsbfsNode>> retired_;   // old clients may still talk to them
    Scheduler::Id leaveTimer_ = 0;

    // Shared with the request threads, under mutex_.
    bool leaving_ = false;
};

}  // namespace sim
