// A boot loader's slot: its plug cycle, its power cuts and leave, and its request path.
#include "DfuSlot.h"

#include <cerrno>
#include <chrono>

#include <sys/stat.h>

#include "World.h"

namespace sim {

namespace {

// How long a boot loader that left DFU mode stays on the bus when the host neither
// resets nor closes it.
constexpr std::chrono::milliseconds kLeaveLinger{100};
// How long a boot loader whose power was cut stays on the bus, dead.
constexpr std::chrono::milliseconds kPowerCutDelay{20};

UsbAnswer FromModel(ControlResult r)
{
    UsbAnswer a;
    switch (r.kind) {
    case ControlResult::Kind::Ok: a.kind = UsbAnswer::Kind::Ok; break;
    case ControlResult::Kind::Stall: a.kind = UsbAnswer::Kind::Stall; break;
    case ControlResult::Kind::NoAnswer: a.kind = UsbAnswer::Kind::NoAnswer; break;
    }
    a.data = std::move(r.data);
    a.actualOut = r.actualOut;
    return a;
}

}  // namespace

DfuSlot::DfuSlot(World &world, int index) : DeviceSlot(world, "dfu" + std::to_string(index))
{
    char serial[32];
    std::snprintf(serial, sizeof(serial), "TOLVANESIM%04d", index);
    serial_ = serial;
    model_ = std::make_unique<DfuseBootloader>(world.Opts().profile, serial_);
    device_ = model_->DeviceDescriptor();
    config_ = model_->ConfigurationDescriptor();
}

DfuSlot::~DfuSlot()
{
    // The nodes' device threads call into this slot: stop them first.
    node_.reset();
    retired_.clear();
}

std::string DfuSlot::Describe() const
{
    return DescribePlace(serial_);
}

bool DfuSlot::Plug(std::string &error)
{
    if (present_) {
        error = name_ + " is already plugged";
        return false;
    }
    if (pluggedBefore_) model_->PowerOn();
    PruneRetired(retired_);
    TakePlace();
    const std::string root = world_.RootDir();
    const std::string node = place_.Node();
    if (!MakeNodeFile(root, node, granted_ ? 0666 : 0644, error)) return false;
    auto usbfs = std::make_unique<UsbfsNode>(*this, world_.TimersShared(), place_.devnum);
    if (!Attach(world_.Testbed(), node, usbfs->Handler(), error)) return false;
    OpenSocket(root, node);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dead_ = false;
        leaving_ = false;
        ++generation_;
    }
    node_ = std::move(usbfs);

    UsbStrings strings;
    strings.manufacturer = StringText(model_->StringDescriptor(device_[14], 0x0409));
    strings.product = StringText(model_->StringDescriptor(device_[15], 0x0409));
    strings.serial = StringText(model_->StringDescriptor(device_[16], 0x0409));
    interfaces_ = InterfaceRecords(place_, device_, config_, "");
    std::string records = UsbDeviceRecord(place_, device_, config_, strings);
    for (const auto &i : interfaces_) records += "\n" + i.record;
    if (!AddRecords(world_.Testbed(), records, error)) {
        node_->Kill();
        Detach(world_.Testbed(), node);
        retired_.push_back(std::move(node_));
        return false;
    }
    Plugged();
    return true;
}

bool DfuSlot::Unplug(std::string &error)
{
    if (!present_) {
        error = name_ + " is not plugged";
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dead_ = true;
        leaving_ = false;
        ++generation_;
    }
    if (leaveTimer_ != 0) world_.Timers().Cancel(leaveTimer_);
    leaveTimer_ = 0;
    node_->Kill();
    std::vector<std::string> paths;
    for (const auto &i : interfaces_) paths.push_back(i.path);
    paths.push_back(place_.DevPath());
    RemoveDevices(world_.Testbed(), paths);
    Detach(world_.Testbed(), place_.Node());
    retired_.push_back(std::move(node_));
    Unplugged();
    return true;
}

void DfuSlot::SetAccess(bool granted)
{
    granted_ = granted;
    if (present_) ::chmod((world_.RootDir() + place_.Node()).c_str(), granted ? 0666 : 0644);
}

void DfuSlot::Vanish(uint64_t generation)
{
    // The device leaves the bus a moment after the request that cut its power was
    // answered, so the host still reaps that answer, as from a device that lost power
    // right after sending it. Requests in between find it dead.
    world_.Post([this, generation] {
        leaveTimer_ = world_.Timers().After(kPowerCutDelay, [this, generation] { UnplugIfCurrent(generation); });
    });
}

void DfuSlot::StartLeave(uint64_t generation)
{
    world_.Post([this, generation] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (generation != generation_ || !present_) return;
        }
        world_.Log().Event(name_, "leave");
        world_.FireEvent("leave", name_);
        if (node_ && node_->OpenCount() == 0) {
            FinishLeave(generation);
            return;
        }
        leaveTimer_ = world_.Timers().After(kLeaveLinger, [this, generation] {
            world_.Post([this, generation] { FinishLeave(generation); });
        });
    });
}

void DfuSlot::FinishLeave(uint64_t generation)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_ || !leaving_) return;
    }
    std::string ignored;
    if (present_) Unplug(ignored);
    world_.UnplugAfterLeave(*this);
}

void DfuSlot::DeferAnswered(std::vector<std::string> kinds)
{
    if (!world_.HasTriggers()) return;
    bool first;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = deferred_.empty();
        deferred_.push_back(std::move(kinds));
    }
    // As long as a power-cut device stays on the bus for its last answer.
    if (first) world_.Timers().After(std::chrono::milliseconds(20), [this] { FireDeferred(); });
}

UsbAnswer DfuSlot::Control(const SetupPacket &setup, std::span<const uint8_t> out)
{
    FireDeferred();
    gate_.Wait();
    const double t = world_.Log().NowMs();
    const std::vector<std::string> kinds = DfuseBootloader::KindsOf(setup, out);
    const std::string req = kinds.empty() ? StandardRequestName(setup) : kinds.back();
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = generation_;
        UsbAnswer gone;
        gone.kind = UsbAnswer::Kind::NoDevice;
        if (dead_) {
            LogControl(world_.Log(), name_, t, setup, req, gone, out, "no-device");
            return gone;
        }
        if (UnplugRuleTakes(kinds)) {
            dead_ = true;
            LogControl(world_.Log(), name_, t, setup, req, gone, out, "unplugged");
            Vanish(generation);
            return gone;
        }
    }
    UsbAnswer a = FromModel(model_->Control(setup, out));
    LogControl(world_.Log(), name_, t, setup, req, a, out, Outcome(a.kind));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation == generation_ && !dead_) {
            if (model_->PoweredOff()) {
                dead_ = true;
                Vanish(generation);
            } else if (model_->WantsToLeave() && !leaving_) {
                leaving_ = true;
                StartLeave(generation);
            }
        }
    }
    DeferAnswered(kinds);
    return a;
}

int DfuSlot::Reset()
{
    FireDeferred();
    gate_.Wait();
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = generation_;
        if (dead_) {
            world_.Log().Event(name_, "reset", "no-device");
            return ENODEV;
        }
        if (UnplugRuleTakes({"RESET"})) {
            dead_ = true;
            world_.Log().Event(name_, "reset", "unplugged");
            Vanish(generation);
            return ENODEV;
        }
    }
    const bool ok = model_->Reset();
    world_.Log().Event(name_, "reset", ok ? "ok" : "failed");
    {
        // A boot loader that has left stays until the host closes it (or the linger
        // ends): libusb claims the interface again right after a reset, and a device
        // gone by then would turn a good reset into LIBUSB_ERROR_NOT_FOUND.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!leaving_ && model_->WantsToLeave()) {
            leaving_ = true;
            StartLeave(generation);
        }
    }
    world_.Post([this] { world_.FireEvent("reset", name_); });
    world_.RequestAnswered({"RESET"}, Gate());
    return ok ? 0 : EIO;
}

bool DfuSlot::HasInterface(unsigned iface) const
{
    for (unsigned n : InterfaceNumbers(config_))
        if (n == iface) return true;
    return false;
}

std::vector<uint8_t> DfuSlot::UsbfsDescriptors() const
{
    std::vector<uint8_t> all = device_;
    all.insert(all.end(), config_.begin(), config_.end());
    return all;
}

void DfuSlot::OpenCountChanged(int open)
{
    if (open != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!leaving_) return;
    // The host let go of a boot loader that has left: it goes now.
    uint64_t generation = generation_;
    world_.Post([this, generation] { FinishLeave(generation); });
}

}  // namespace sim
