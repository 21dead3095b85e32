// The slots' shared plug-cycle bookkeeping, the request gate, and the testbed helpers
// both plug cycles use.
#include "Slot.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "World.h"

namespace sim {

namespace {

// A request held for triggered actions waits at most this long (a main loop stuck on
// something else must not hang the device forever).
constexpr std::chrono::seconds kGateLimit{10};

const char *kPciPrefix = "/sys";

}  // namespace

// Holds add up: after two calls with +1, Wait() goes on only when two calls with -1 have brought
// the count back to zero.
void RequestGate::Hold(int delta)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        holds_ += delta;
    }
    cv_.notify_all();
}

void RequestGate::Wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The result is dropped, so the caller cannot tell a released gate from one that ran into the
    // limit; the request goes on either way.
    cv_.wait_for(lock, kGateLimit, [this] { return holds_ <= 0; });
}

// ------------------------------------------------------------------ the slot

DeviceSlot::DeviceSlot(World &world, std::string name) : world_(world), name_(std::move(name)) {}

void DeviceSlot::TakePlace()
{
    place_.devnum = world_.NextDevnum();
    place_.port = world_.FreePort();
}

void DeviceSlot::Plugged()
{
    // Set before the triggers fire, so that an action run by "plug" already finds the device
    // present. Unplugged() clears it first for the same reason.
    present_ = true;
    pluggedBefore_ = true;
    world_.Log().Event(name_, "plug");
    world_.FireEvent("plug", name_);
}

void DeviceSlot::Unplugged()
{
    present_ = false;
    world_.Log().Event(name_, "unplug");
    world_.FireEvent("unplug", name_);
}

void DeviceSlot::UnplugIfCurrent(uint64_t generation)
{
    // The request may come from a thread that must not touch the main thread's fields, so the
    // check and the unplug are posted. If plug 3 asked for this and generation_ is 4 when the post
    // runs, nothing happens: a quick replug is not pulled out on behalf of the plug before it.
    world_.Post([this, generation] {
        bool current;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            current = generation == generation_;
        }
        std::string ignored;
        if (current && present_) Unplug(ignored);
    });
}

bool DeviceSlot::UnplugRuleTakes(const std::vector<std::string> &kinds)
{
    // Rules for the word "unplug" are the ones that may take the request here; a result that is
    // not empty means one did.
    return !worldFaults_.Offer(kinds, [](const std::string &w) { return w == "unplug"; }).empty();
}

void DeviceSlot::AddWorldFault(const FaultRule &rule)
{
    std::lock_guard<std::mutex> lock(mutex_);
    worldFaults_.Add(rule);
}

void DeviceSlot::ClearWorldFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    worldFaults_.Clear();
}

void DeviceSlot::FireDeferred()
{
    std::vector<std::vector<std::string>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the whole list at once lets the triggers run without mutex_. Kinds added while
        // the loop below runs wait for the next call.
        due.swap(deferred_);
    }
    for (const auto &kinds : due) world_.RequestAnswered(kinds, Gate());
}

std::string DeviceSlot::DescribePlace(const std::string &serial) const
{
    return name_ + " bus " + std::to_string(place_.bus) + " device " + std::to_string(place_.devnum) + " port " +
           std::to_string(place_.port) + " serial " + serial;
}

// ------------------------------------------------------------------ the testbed

bool MakeNodeFile(const std::string &root, const std::string &node, mode_t mode, std::string &error)
{
    // The two parts are simply joined, so node must begin with a slash: root "/tmp/bed" and node
    // "/dev/bus/usb/001/004" give the directory "/tmp/bed/dev/bus/usb/001", which is created with
    // its parents when absent.
    std::string path = root + node;
    std::string dir = path.substr(0, path.rfind('/'));
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) {
        error = "cannot create " + dir + ": " + std::strerror(errno);
        return false;
    }
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    // The mode given to open() is cut by the umask and ignored for a file that exists already, so
    // the wanted one is set explicitly here.
    fchmod(fd, mode);
    ::close(fd);
    return true;
}

void OpenSocket(const std::string &root, const std::string &node)
{
    std::string path = root + "/ioctl" + node;
    ::chmod(path.c_str(), 0666);
}

bool Attach(UMockdevTestbed *tb, const std::string &node, UMockdevIoctlBase *handler, std::string &error)
{
    GError *gerr = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, node.c_str(), handler, &gerr)) {
        error = "cannot attach " + node + ": " + (gerr != nullptr ? gerr->message : "?");
        if (gerr != nullptr) g_error_free(gerr);
        return false;
    }
    return true;
}

void Detach(UMockdevTestbed *tb, const std::string &node)
{
    GError *gerr = nullptr;
    // A failed detach is not reported to the caller; the error is just freed.
    if (!umockdev_testbed_detach_ioctl(tb, node.c_str(), &gerr) && gerr != nullptr) g_error_free(gerr);
}

bool AddRecords(UMockdevTestbed *tb, const std::string &records, std::string &error)
{
    GError *gerr = nullptr;
    if (!umockdev_testbed_add_from_string(tb, records.c_str(), &gerr)) {
        error = std::string("cannot add the device: ") + (gerr != nullptr ? gerr->message : "?");
        if (gerr != nullptr) g_error_free(gerr);
        return false;
    }
    return true;
}

void RemoveDevices(UMockdevTestbed *tb, const std::vector<std::string> &deepestFirst)
{
    // Two passes, not one: no directory is removed until the last event is out, so whoever handles
    // a child's event can still look at its parents. The paths come in without the "/sys" prefix.
    for (const auto &p : deepestFirst) umockdev_testbed_uevent(tb, (kPciPrefix + p).c_str(), "remove");
    for (const auto &p : deepestFirst) umockdev_testbed_remove_device(tb, (kPciPrefix + p).c_str());
}

void PruneRetired(std::vector<std::unique_ptr<UsbfsNode>> &retired)
{
    // Erasing a node runs its destructor, which joins the device thread; Idle() asks for a thread
    // that has ended, so the join does not hold up the caller. A dead node that a client still has
    // open stays in the list.
    std::erase_if(retired, [](const std::unique_ptr<UsbfsNode> &n) { return n->Idle(); });
}

const char *Outcome(UsbAnswer::Kind k)
{
    switch (k) {
    case UsbAnswer::Kind::Ok: return "ok";
    case UsbAnswer::Kind::Stall: return "stall";
    case UsbAnswer::Kind::NoAnswer: return "no-answer";
    case UsbAnswer::Kind::NoDevice: return "no-device";
    }
    return "?";
}

void LogControl(Transcript &log, const std::string &dev, double t, const SetupPacket &s, const std::string &req,
                const UsbAnswer &a, std::span<const uint8_t> out, const char *outcome)
{
    // Bit 7 of bmRequestType is the direction: 0xA1 is IN, 0x21 is OUT. For a failed OUT transfer
    // the host's bytes are still logged while the length is 0, so "len" and "data" can differ in
    // the transcript.
    bool in = (s.bmRequestType & 0x80) != 0;
    long len = a.kind != UsbAnswer::Kind::Ok ? 0 : in ? static_cast<long>(a.data.size()) : static_cast<long>(a.actualOut);
    std::span<const uint8_t> data = in ? std::span<const uint8_t>(a.data) : out;
    log.Control(dev, t, s, req, outcome, len, data);
}

std::string StandardRequestName(const SetupPacket &s)
{
    // Bits 5 and 6 hold the request type, and zero means standard: 0x80 passes, while the class
    // request 0x21 leaves 0x20 and gets no name, even if its bRequest equals one of the codes
    // below.
    if ((s.bmRequestType & 0x60) != 0) return "";
    switch (s.bRequest) {
    case 0x00: return "GET_STATUS";
    case 0x01: return "CLEAR_FEATURE";
    case 0x03: return "SET_FEATURE";
    case 0x05: return "SET_ADDRESS";
    case 0x06: return "GET_DESCRIPTOR";
    case 0x08: return "GET_CONFIGURATION";
    case 0x09: return "SETCONFIGURATION";
    case 0x0A: return "GET_INTERFACE";
    case 0x0B: return "SETINTERFACE";
    default: return "";
    }
}

}  // namespace sim
