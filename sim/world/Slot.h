// What the world's two kinds of device share: a slot that keeps its device's model
// across plugs, its place on the bus, its plug cycle's bookkeeping, the world's own
// fault rules and the triggers its answered requests are due to run. DfuSlot and HidSlot
// build on it; the testbed helpers below are those both plug cycles use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <umockdev.h>

#include "Fault.h"
#include "Records.h"
#include "Transcript.h"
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

class DeviceSlot {
public:
    DeviceSlot(World &world, std::string name);
    virtual ~DeviceSlot() = default;
    DeviceSlot(const DeviceSlot &) = delete;
    DeviceSlot &operator=(const DeviceSlot &) = delete;

    const std::string &Name() const { return name_; }

    // Main thread.
    bool Present() const { return present_; }
    const UsbPlace &Place() const { return place_; }
    virtual bool Unplug(std::string &error) = 0;
    void AddWorldFault(const FaultRule &rule);
    void ClearWorldFaults();

protected:
    // Main thread: the start of a plug, the device's new place on the bus (a new device
    // number and a free port, as the kernel gives), and the end of one, once the device is
    // there: the slot's state, the transcript and the "plug" triggers. The same for an
    // unplug, once the device has gone.
    void TakePlace();
    void Plugged();
    void Unplugged();
    // Any thread: the device vanishes on the main thread soon, if the plug `generation`
    // is still the present one by then.
    void UnplugIfCurrent(uint64_t generation);
    // With mutex_ held: whether one of the world's "unplug" rules takes a request of
    // these kinds (the rule counts it either way).
    bool UnplugRuleTakes(const std::vector<std::string> &kinds);
    // Runs the triggers of the answered requests whose turn has come.
    void FireDeferred();
    std::function<void(int)> Gate()
    {
        return [this](int d) { gate_.Hold(d); };
    }
    // "NAME bus B device D port P serial S", as the world describes a device.
    std::string DescribePlace(const std::string &serial) const;

    World &world_;
    const std::string name_;

    // Main thread.
    bool present_ = false;
    bool pluggedBefore_ = false;
    bool granted_ = true;
    UsbPlace place_;
    std::vector<InterfaceRecord> interfaces_;

    // Shared with the request threads (and the scheduler).
    mutable std::mutex mutex_;
    FaultSet worldFaults_;
    bool dead_ = true;
    uint64_t generation_ = 0;
    std::vector<std::vector<std::string>> deferred_;   // kinds of answered requests whose triggers are due
    RequestGate gate_;
};

// ---- the testbed, as both plug cycles use it --------------------------------------------

// The device node file under the emulated root, with the mode its access right gives.
bool MakeNodeFile(const std::string &root, const std::string &node, mode_t mode, std::string &error);
// The socket umockdev listens on for a node: clients of any user must reach it.
void OpenSocket(const std::string &root, const std::string &node);
bool Attach(UMockdevTestbed *tb, const std::string &node, UMockdevIoctlBase *handler, std::string &error);
void Detach(UMockdevTestbed *tb, const std::string &node);
bool AddRecords(UMockdevTestbed *tb, const std::string &records, std::string &error);
// Removal as the kernel announces it: children first, "remove" before the sysfs goes.
void RemoveDevices(UMockdevTestbed *tb, const std::vector<std::string> &deepestFirst);
// Nodes of earlier plugs that nothing can reach any more go, and with them their ended
// device threads: a world that plugs many times keeps only nodes still in use.
void PruneRetired(std::vector<std::unique_ptr<UsbfsNode>> &retired);

// The transcript's outcome of an answer ("ok", "stall", ...).
const char *Outcome(UsbAnswer::Kind k);
// Writes a control transfer to the transcript: for IN the data returned, for OUT the
// host's.
void LogControl(Transcript &log, const std::string &dev, double t, const SetupPacket &s, const std::string &req,
                const UsbAnswer &a, std::span<const uint8_t> out, const char *outcome);

// A standard request's name for the transcript ("GET_DESCRIPTOR", ...); "" for others.
std::string StandardRequestName(const SetupPacket &setup);

}  // namespace sim
