// Plug cycles and request paths of the world's devices.
#include "Devices.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "World.h"

namespace sim {

namespace {

// How long a boot loader that left DFU mode stays on the bus when the host neither
// resets nor closes it.
constexpr std::chrono::milliseconds kLeaveLinger{100};
// How long a boot loader whose power was cut stays on the bus, dead.
constexpr std::chrono::milliseconds kPowerCutDelay{20};
// A request held for triggered actions waits at most this long (a main loop stuck on
// something else must not hang the device forever).
constexpr std::chrono::seconds kGateLimit{10};

// The slots keep device paths without this prefix, as the records give them; umockdev's uevent and
// removal calls take the full sysfs path.
const char *kPciPrefix = "/sys";

// Puts an empty regular file where the device node would be, creating the directories above it.
// The file only gives the node a name and permissions; requests are handled through the ioctl
// handler attached to the same name.
bool MakeNodeFile(const std::string &root, const std::string &node, mode_t mode, std::string &error)
{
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
    // The mode given to open() is cut by the umask, fchmod() is not: under a umask of 022, a
    // requested 0666 would otherwise come out as 0644.
    fchmod(fd, mode);
    ::close(fd);
    return true;
}

// The socket umockdev listens on for a node: clients of any user must reach it.
void OpenSocket(const std::string &root, const std::string &node)
{
    std::string path = root + "/ioctl" + node;
    ::chmod(path.c_str(), 0666);
}

// Makes `handler` answer the ioctls on `node`. On failure the GError text goes into `error` and
// the GError is freed here, so callers handle strings only.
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

// Used for clean-up, where a failure changes nothing for the caller, so the error is freed and
// dropped.
void Detach(UMockdevTestbed *tb, const std::string &node)
{
    GError *gerr = nullptr;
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

// Removal as the kernel announces it: children first, "remove" before the sysfs goes.
void RemoveDevices(UMockdevTestbed *tb, const std::vector<std::string> &deepestFirst)
{
    // Two passes, so that the "remove" events go out while the whole sysfs tree still stands and a
    // listener can read the attributes of the device it is told about.
    for (const auto &p : deepestFirst) umockdev_testbed_uevent(tb, (kPciPrefix + p).c_str(), "remove");
    for (const auto &p : deepestFirst) umockdev_testbed_remove_device(tb, (kPciPrefix + p).c_str());
}

// Nodes of earlier plugs that nothing can reach any more go, and with them their ended
// device threads: a world that plugs many times keeps only nodes still in use.
void PruneRetired(std::vector<std::unique_ptr<UsbfsNode>> &retired)
{
    std::erase_if(retired, [](const std::unique_ptr<UsbfsNode> &n) { return n->Idle(); });
}

// Takes the result by value so that its data can be moved, not copied. NoDevice has no counterpart
// here: being gone from the bus is decided by the slot, not by the model.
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
    bool in = (s.bmRequestType & 0x80) != 0;
    // The logged length is what really moved: an 18-byte IN answer logs 18, an OUT request logs
    // the bytes the device took, and a request that failed logs 0. The data of a failed OUT
    // request is still passed on, so the log shows what the host tried to send.
    long len = a.kind != UsbAnswer::Kind::Ok ? 0 : in ? static_cast<long>(a.data.size()) : static_cast<long>(a.actualOut);
    std::span<const uint8_t> data = in ? std::span<const uint8_t>(a.data) : out;
    log.Control(dev, t, s, req, outcome, len, data);
}

}  // namespace

std::string StandardRequestName(const SetupPacket &s)
{
    // Bits 5 and 6 of bmRequestType hold the request type, zero for standard. 0x80 passes, while a
    // class request such as 0x21 leaves 0x20 and gets no name, as its bRequest would mean
    // something else.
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

// A positive delta adds holds and a negative one releases them. Waiters are woken either way and
// check the count themselves.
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
    // Returns both when the holds are gone and when the limit has passed; the caller is not told
    // which and goes on with its request in either case.
    cv_.wait_for(lock, kGateLimit, [this] { return holds_ <= 0; });
}

// ------------------------------------------------------------------ boot loader

DfuSlot::DfuSlot(World &world, int index) : world_(world), index_(index)
{
    name_ = "dfu" + std::to_string(index);
    char serial[32];
    // The index is padded to four digits, so slot 3 becomes TOLVANESIM0003 and each index has a
    // serial of its own.
    std::snprintf(serial, sizeof(serial), "TOLVANESIM%04d", index);
    serial_ = serial;
    model_ = std::make_unique<DfuseBootloader>(world.Opts().profile, serial_);
    // Both descriptors are read once and kept: Plug() builds the sysfs records from these copies,
    // and UsbfsDescriptors() and HasInterface() answer from them.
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
    return name_ + " bus " + std::to_string(place_.bus) + " device " + std::to_string(place_.devnum) + " port " +
           std::to_string(place_.port) + " serial " + serial_;
}

// Builds the node file, the ioctl handler and its socket first and adds the device records last,
// because adding them announces the device and a host may open the node at once. present_ is set
// only when all of it has worked.
bool DfuSlot::Plug(std::string &error)
{
    if (present_) {
        error = name_ + " is already plugged";
        return false;
    }
    // A model that has not been plugged yet is still as its constructor left it; a later plug has
    // to bring it up again from power-off or from having left.
    if (pluggedBefore_) model_->PowerOn();
    PruneRetired(retired_);
    place_.devnum = world_.NextDevnum();
    place_.port = world_.FreePort();
    const std::string root = world_.RootDir();
    const std::string node = place_.Node();
    if (!MakeNodeFile(root, node, granted_ ? 0666 : 0644, error)) return false;
    auto usbfs = std::make_unique<UsbfsNode>(*this, world_.TimersShared(), place_.devnum);
    if (!Attach(world_.Testbed(), node, usbfs->Handler(), error)) return false;
    OpenSocket(root, node);
    {
        // The new generation tells this plug from earlier ones: timers and posted calls carry the
        // number they were made under and do nothing once it has moved on.
        std::lock_guard<std::mutex> lock(mutex_);
        dead_ = false;
        leaving_ = false;
        ++generation_;
    }
    node_ = std::move(usbfs);

    UsbStrings strings;
    // Bytes 14, 15 and 16 of a device descriptor are the string indexes of manufacturer, product
    // and serial number; 0x0409 asks for US English.
    strings.manufacturer = StringText(model_->StringDescriptor(device_[14], 0x0409));
    strings.product = StringText(model_->StringDescriptor(device_[15], 0x0409));
    strings.serial = StringText(model_->StringDescriptor(device_[16], 0x0409));
    interfaces_ = InterfaceRecords(place_, device_, config_, "");
    std::string records = UsbDeviceRecord(place_, device_, config_, strings);
    for (const auto &i : interfaces_) records += "\n" + i.record;
    if (!AddRecords(world_.Testbed(), records, error)) {
        // The node was already attached and reachable, so it is killed and put with the retired
        // ones, and a later Plug() frees it once it is idle.
        node_->Kill();
        Detach(world_.Testbed(), node);
        retired_.push_back(std::move(node_));
        return false;
    }
    present_ = true;
    pluggedBefore_ = true;
    world_.Log().Event(name_, "plug");
    world_.FireEvent("plug", name_);
    return true;
}

// Marks the slot dead before touching the testbed, so requests on the device threads get "no
// device" while the nodes and sysfs entries are being taken down. The generation moves on here
// too, which makes a pending Vanish() or FinishLeave() of this plug harmless.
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
    // Zero stands for no timer. An unplug that comes first takes over from a pending leave or
    // power cut.
    if (leaveTimer_ != 0) world_.Timers().Cancel(leaveTimer_);
    leaveTimer_ = 0;
    node_->Kill();
    std::vector<std::string> paths;
    // Interfaces go in before the device itself, as RemoveDevices() expects the deepest paths
    // first.
    for (const auto &i : interfaces_) paths.push_back(i.path);
    paths.push_back(place_.DevPath());
    RemoveDevices(world_.Testbed(), paths);
    Detach(world_.Testbed(), place_.Node());
    // Kept, not destroyed, since a host may still hold the node open and must go on getting errors
    // from it; PruneRetired() drops it once idle.
    retired_.push_back(std::move(node_));
    present_ = false;
    world_.Log().Event(name_, "unplug");
    world_.FireEvent("unplug", name_);
    return true;
}

void DfuSlot::SetAccess(bool granted)
{
    // Remembered for later plugs, as Plug() picks the mode of each new node file from it; a node
    // that exists now is changed at once.
    granted_ = granted;
    if (present_) ::chmod((world_.RootDir() + place_.Node()).c_str(), granted ? 0666 : 0644);
}

void DfuSlot::AddWorldFault(const FaultRule &rule)
{
    std::lock_guard<std::mutex> lock(mutex_);
    worldFaults_.Add(rule);
}

void DfuSlot::ClearWorldFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    worldFaults_.Clear();
}

// Control() and Reset() call this with mutex_ held, and Unplug() takes that mutex itself, so the
// removal has to be posted. The timer's callback posts once more to bring the unplug back to the
// main loop.
void DfuSlot::Vanish(uint64_t generation)
{
    // The device leaves the bus a moment after the request that cut its power was
    // answered, so the host still reaps that answer, as from a device that lost power
    // right after sending it. Requests in between find it dead.
    world_.Post([this, generation] {
        leaveTimer_ = world_.Timers().After(kPowerCutDelay, [this, generation] {
            world_.Post([this, generation] {
                std::string ignored;
                bool current;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Guards a device plugged again within the delay: if generation 5 lost power,
                    // an unplug makes it 6 and a new plug 7, so the late call for 5 leaves the new
                    // device alone.
                    current = generation == generation_;
                }
                if (current && present_) Unplug(ignored);
            });
        });
    });
}

// Announces the leave, then ends it in one of three ways: at once if no host has the node open,
// when the last handle closes (OpenCountChanged), or when kLeaveLinger runs out. All three go
// through FinishLeave(). It is called with mutex_ held, hence the post.
void DfuSlot::StartLeave(uint64_t generation)
{
    world_.Post([this, generation] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The plug may have ended between the post and now; a leave event for it would then
            // come after its unplug event.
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

// May be called twice for one leave, by the last close and by the timer. The first call's Unplug()
// clears leaving_ and raises the generation, so the second returns here without effect.
void DfuSlot::FinishLeave(uint64_t generation)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_ || !leaving_) return;
    }
    std::string ignored;
    if (present_) Unplug(ignored);
    // Comes after the unplug, so the world finds this slot already off the bus when it decides
    // what follows.
    world_.UnplugAfterLeave(*this);
}

// Queues the request kinds so that their triggers run after the host has had the answer, not while
// Control() is still producing it. Without triggers in the world nothing is queued and no timer is
// started.
void DfuSlot::DeferAnswered(std::vector<std::string> kinds)
{
    if (!world_.HasTriggers()) return;
    bool first;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the entry that finds the queue empty starts a timer. Requests that follow within
        // its 20 ms join the queue and are fired by the same callback.
        first = deferred_.empty();
        deferred_.push_back(std::move(kinds));
    }
    // As long as a power-cut device stays on the bus for its last answer.
    if (first) world_.Timers().After(std::chrono::milliseconds(20), [this] { FireDeferred(); });
}

void DfuSlot::FireDeferred()
{
    std::vector<std::vector<std::string>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping the queue out under the lock means that when the timer and the next request get
        // here together, each entry is still reported once. The reports themselves run without
        // mutex_.
        due.swap(deferred_);
    }
    for (const auto &kinds : due) world_.RequestAnswered(kinds, Gate());
}

// Runs on a device thread: catches up on the triggers of earlier requests, waits for the gate,
// checks for a dead device or an unplug fault, lets the model answer, and then looks at what the
// request did to the model. A request that cuts the power or starts a leave still returns its own
// answer.
UsbAnswer DfuSlot::Control(const SetupPacket &setup, std::span<const uint8_t> out)
{
    // Has to come before the wait: triggers that now fall due can take holds on the gate, and this
    // request must see their effect.
    FireDeferred();
    gate_.Wait();
    const double t = world_.Log().NowMs();
    const std::vector<std::string> kinds = DfuseBootloader::KindsOf(setup, out);
    const std::string req = kinds.empty() ? StandardRequestName(setup) : kinds.back();
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Remembered because mutex_ is released while the model works; the check afterwards shows
        // whether the same plug is still there.
        generation = generation_;
        UsbAnswer gone;
        gone.kind = UsbAnswer::Kind::NoDevice;
        if (dead_) {
            LogControl(world_.Log(), name_, t, setup, req, gone, out, "no-device");
            return gone;
        }
        // Asks the rules for "unplug" faults only. When one matches, the request does not reach
        // the model, so the device is gone without having acted on it.
        if (!worldFaults_.Offer(kinds, [](const std::string &w) { return w == "unplug"; }).empty()) {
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
        // Skipped if the device was unplugged or plugged anew during the request. Lost power is
        // looked at before a leave, because a device without power does not linger for the host to
        // close it.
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

// Returns 0 or a positive errno value. It follows the steps of Control(), with "RESET" as the one
// request kind that fault rules and triggers can match.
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
        if (!worldFaults_.Offer({"RESET"}, [](const std::string &w) { return w == "unplug"; }).empty()) {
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
        // A reset can be what makes the boot loader leave. The leaving_ flag keeps a leave already
        // begun by Control() from being started and announced again.
        if (!leaving_ && model_->WantsToLeave()) {
            leaving_ = true;
            StartLeave(generation);
        }
    }
    // Posted because this is a device thread, while the slot's other events are fired from the
    // main loop.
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

// The layout a read of a usbfs node gives: the device descriptor followed directly by the
// configuration with its interfaces and endpoints.
std::vector<uint8_t> DfuSlot::UsbfsDescriptors() const
{
    std::vector<uint8_t> all = device_;
    all.insert(all.end(), config_.begin(), config_.end());
    return all;
}

void DfuSlot::OpenCountChanged(int open)
{
    // Only the last close matters; as long as one handle is open, the linger timer is left to end
    // the leave.
    if (open != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!leaving_) return;
    // The host let go of a boot loader that has left: it goes now.
    uint64_t generation = generation_;
    // Posted because mutex_ is held here and FinishLeave() takes it, and because the unplug
    // belongs on the main loop.
    world_.Post([this, generation] { FinishLeave(generation); });
}

// ------------------------------------------------------------ application device

// The application device's usbfs side: its descriptors, and usbhid holding its
// interface. Nothing the updater uses goes this way; it is there because the kernel
// has it (libusb lists the device; the driver tool grants access to it).
class HidSlot::Usb : public UsbfsFunction {
public:
    // Build() reads the slot's model, so the slot must have created model_ before it creates this
    // object.
    explicit Usb(HidSlot &slot) : slot_(slot) { Build(); }

    // Takes the model's report descriptor (its length is in the HID descriptor) and
    // the number of HID interfaces (1 or 2). Main thread, before a plug: only the node
    // of the present plug calls this function.
    void Build(unsigned interfaces = 1)
    {
        interfaces_ = interfaces;
        const auto report = slot_.model_->ReportDescriptor();
        // The HID descriptor carries the length as two bytes, low byte first: a report descriptor
        // of 300 bytes (0x012C) gives rl 0x2C and rh 0x01.
        const uint8_t rl = static_cast<uint8_t>(report.size() & 0xff), rh = static_cast<uint8_t>(report.size() >> 8);
        // USB 2.0, 64-byte control packets, then vendor 0x7C4E and product 0x000A with the low
        // byte first, release 1.00, string indexes 1, 2 and 3, and one configuration.
        device_ = {18, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64, 0x4E, 0x7C, 0x0A, 0x00, 0x00, 0x01, 1, 2, 3, 1};
        // The total length of 41 is the sum of the parts: 9 for the configuration, 9 for the
        // interface, 9 for the HID descriptor and 7 for each of the two endpoints. It must be kept
        // in step when a part is added.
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
            // The second interface adds 9 + 9 + 7 = 25 bytes, so the total becomes 66, which fits
            // the low length byte; byte 4 is the interface count. A host that trusted the old
            // total would not read the second interface.
            config_[2] = static_cast<uint8_t>(config_.size());
            config_[4] = 2;
        }
        // The position in this list is the string index named in the device descriptor. Index 0 is
        // a placeholder, as a request for it is answered with the language list.
        strings_ = {"", "Tolvane", "Tolvane Device", slot_.model_->Serial()};
    }

    // The second interface's report descriptor: usage page 0xFF02, usage 1, an 8-byte
    // input report. Nothing ever sends one; it is there so that the interface is a HID
    // interface of its own.
    static std::vector<uint8_t> SecondReportDescriptor()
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

    const std::vector<uint8_t> &Device() const { return device_; }
    const std::vector<uint8_t> &Config() const { return config_; }
    UsbStrings Strings() const { return {strings_[1], strings_[2], strings_[3]}; }

    UsbAnswer Control(const SetupPacket &s, std::span<const uint8_t> out) override
    {
        const double t = slot_.world_.Log().NowMs();
        UsbAnswer a;
        {
            std::lock_guard<std::mutex> lock(slot_.mutex_);
            if (slot_.dead_) a.kind = UsbAnswer::Kind::NoDevice;
        }
        // A fresh UsbAnswer counts as Ok, so only a live device gets as far as Answer(). A dead
        // one is logged with its NoDevice outcome all the same.
        if (a.kind == UsbAnswer::Kind::Ok) a = Answer(s, out);
        LogControl(slot_.world_.Log(), slot_.name_, t, s, StandardRequestName(s), a, out, Outcome(a.kind));
        return a;
    }
    // Only reports whether the device is still there; the model is not told and keeps its state.
    int Reset() override
    {
        std::lock_guard<std::mutex> lock(slot_.mutex_);
        return slot_.dead_ ? ENODEV : 0;
    }
    bool HasInterface(unsigned iface) const override { return iface < interfaces_; }
    std::string KernelDriver(unsigned iface) const override { return iface < interfaces_ ? "usbhid" : ""; }
    std::vector<uint8_t> UsbfsDescriptors() const override
    {
        std::vector<uint8_t> all = device_;
        all.insert(all.end(), config_.begin(), config_.end());
        return all;
    }
    void OpenCountChanged(int) override {}

private:
    // Answers the standard requests from the descriptors built for this plug. Whatever matches no
    // branch, such as a string index past the list or interface 1 on a one-interface device, falls
    // through to the stall at the end.
    UsbAnswer Answer(const SetupPacket &s, std::span<const uint8_t>)
    {
        UsbAnswer a;
        auto give = [&](std::vector<uint8_t> d) {
            // A host gets no more than it asked for. It commonly reads the first 9 bytes of the
            // configuration, finds the total length in them (41 or 66) and asks again for the
            // whole.
            if (d.size() > s.wLength) d.resize(s.wLength);
            a.data = std::move(d);
        };
        if (s.bmRequestType == 0x80 && s.bRequest == 0x06) {   // GET_DESCRIPTOR
            const unsigned type = s.wValue >> 8, index = s.wValue & 0xff;
            if (type == 1) return give(device_), a;
            if (type == 2 && index == 0) return give(config_), a;
            // String 0 is the list of languages: 4 bytes long, type 3, with the single entry
            // 0x0409 in low-byte-first order.
            if (type == 3 && index == 0) return give({4, 3, 0x09, 0x04}), a;
            if (type == 3 && index < strings_.size()) {
                // Strings go out as UTF-16 with the low byte first, so each ASCII character is
                // followed by a zero. The length byte is filled in last: "Tolvane" has 7
                // characters and gives 2 + 14 = 16.
                std::vector<uint8_t> d = {0, 3};
                for (char c : strings_[index]) {
                    d.push_back(static_cast<uint8_t>(c));
                    d.push_back(0);
                }
                d[0] = static_cast<uint8_t>(d.size());
                return give(d), a;
            }
        } else if (s.bmRequestType == 0x81 && s.bRequest == 0x06 && (s.wValue >> 8) == 0x22) {
            if (s.wIndex == 0) return give(slot_.model_->ReportDescriptor()), a;
            if (s.wIndex == 1 && interfaces_ >= 2) return give(SecondReportDescriptor()), a;
        } else if (s.bmRequestType == 0x80 && s.bRequest == 0x00) {
            // GET_STATUS: two zero bytes, meaning neither self-powered nor remote wakeup enabled.
            return give({0, 0}), a;
        } else if (s.bmRequestType == 0x80 && s.bRequest == 0x08) {
            return give({1}), a;
        } else if ((s.bmRequestType == 0x00 && s.bRequest == 0x09) || (s.bmRequestType == 0x01 && s.bRequest == 0x0B)) {
            // Selecting a configuration or an interface setting is accepted without effect, as
            // there is one of each to select.
            return a;
        }
        a.kind = UsbAnswer::Kind::Stall;
        return a;
    }

    HidSlot &slot_;
    unsigned interfaces_ = 1;
    std::vector<uint8_t> device_, config_;
    std::vector<std::string> strings_;
};

namespace {

// The second interface's hidraw side: it takes no output reports (the kernel's write
// would end in a stalled SET_REPORT).
class SecondInterface : public HidrawFunction {
public:
    // A negative errno is how a hidraw function reports failure; HidSlot::Write() does the same.
    long Write(std::span<const uint8_t>) override { return -EPIPE; }
    void OpenCountChanged(int) override {}
};

}  // namespace

HidSlot::HidSlot(World &world) : world_(world)
{
    // The model comes first, because the constructor of Usb reads its report descriptor and
    // serial.
    model_ = std::make_unique<HidAppDevice>(world.Opts().profile, "TOLVANE0001");
    usb_ = std::make_unique<Usb>(*this);
    second_ = std::make_unique<SecondInterface>();
}

HidSlot::~HidSlot()
{
    // Done before mutex_ is taken: the usbfs device threads call Usb::Control(), which locks it,
    // so stopping them while holding it could wait forever.
    usbNode_.reset();
    retiredUsb_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    hidraw_.reset();
    hidraw2_.reset();
    retiredHidraw_.clear();
}

std::string HidSlot::Describe() const
{
    return name_ + " bus " + std::to_string(place_.bus) + " device " + std::to_string(place_.devnum) + " port " +
           std::to_string(place_.port) + " serial " + model_->Serial() + " node " + hidrawNode_ +
           (interfaceCount_ >= 2 ? " node " + hidraw2Node_ : std::string());
}

// Checks the arguments, creates the hidraw and usbfs nodes, attaches their handlers, and only then
// adds the records that announce the device. Failed attaches undo the earlier ones, so that no
// handler stays bound to a name whose plug did not happen.
bool HidSlot::Plug(std::string &error, unsigned collections, unsigned interfaces)
{
    if (present_) {
        error = "hid is already plugged";
        return false;
    }
    try {
        // Has to precede Build(), which copies the report descriptor's length into the
        // configuration. A collection count the model refuses arrives as an exception and is
        // turned into the usual error text.
        model_->SetCollections(collections);
    } catch (const std::invalid_argument &e) {
        error = e.what();
        return false;
    }
    if (interfaces < 1 || interfaces > 2) {
        error = "the application device has 1 or 2 interfaces, not " + std::to_string(interfaces);
        return false;
    }
    interfaceCount_ = interfaces;
    usb_->Build(interfaces);
    if (pluggedBefore_) model_->Restart();
    PruneRetired(retiredUsb_);
    std::vector<std::shared_ptr<HidrawNode>> unused;   // destroyed outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nodes with open handles move to the front and stay; the rest are taken out of the list
        // to be destroyed after the lock is released.
        auto keep = std::partition(retiredHidraw_.begin(), retiredHidraw_.end(),
                                   [](const std::shared_ptr<HidrawNode> &n) { return n->OpenCount() != 0; });
        unused.assign(std::make_move_iterator(keep), std::make_move_iterator(retiredHidraw_.end()));
        retiredHidraw_.erase(keep, retiredHidraw_.end());
    }
    unused.clear();
    place_.devnum = world_.NextDevnum();
    place_.port = world_.FreePort();
    const std::string root = world_.RootDir();
    const std::string usbNode = place_.Node();
    const std::string serial = model_->Serial();

    HidrawNode::Info info;
    info.vendor = HidAppDevice::kVendorId;
    info.product = HidAppDevice::kProductId;
    info.name = "Tolvane Tolvane Device";
    info.phys = "usb-0000:00:14.0-" + std::to_string(place_.port) + "/input0";
    info.uniq = serial;
    info.reportDescriptor = model_->ReportDescriptor();
    // The pty exists only after Open(), and its path and device number are needed below for the
    // link and for the records.
    auto hidraw = std::make_shared<HidrawNode>(*this, info);
    if (!hidraw->Open(error)) return false;
    if (!granted_) hidraw->SetMode(0644);
    std::shared_ptr<HidrawNode> hidraw2;
    if (interfaces >= 2) {
        HidrawNode::Info info2 = info;
        info2.phys = "usb-0000:00:14.0-" + std::to_string(place_.port) + "/input1";
        info2.reportDescriptor = Usb::SecondReportDescriptor();
        hidraw2 = std::make_shared<HidrawNode>(*second_, info2);
        if (!hidraw2->Open(error)) return false;
        if (!granted_) hidraw2->SetMode(0644);
    }

    // Each node gets a name of its own, as the kernel gives: umockdev cannot take a pty
    // node under a name it had before, and handles opened before an unplug must stay
    // dead.
    g_mkdir_with_parents((root + "/dev").c_str(), 0755);
    auto makeLink = [&](const std::string &node, const HidrawNode &n) {
        const std::string link = root + node;
        ::unlink(link.c_str());
        if (::symlink(n.PtyPath().c_str(), link.c_str()) != 0) {
            error = "cannot create " + link + ": " + std::strerror(errno);
            return false;
        }
        return true;
    };
    // The counter only goes up, also for a plug that fails later, so a node name is not handed out
    // twice in one world.
    hidrawNode_ = "/dev/hidraw" + std::to_string(nodes_++);
    hidraw2Node_ = hidraw2 ? "/dev/hidraw" + std::to_string(nodes_++) : std::string();
    if (!makeLink(hidrawNode_, *hidraw)) return false;
    if (hidraw2 && !makeLink(hidraw2Node_, *hidraw2)) return false;
    if (!MakeNodeFile(root, usbNode, granted_ ? 0666 : 0644, error)) return false;
    auto usbfs = std::make_unique<UsbfsNode>(*usb_, world_.TimersShared(), place_.devnum);
    // From here on a failure has to detach what was attached before it. The nodes themselves are
    // still locals and go away on return.
    if (!Attach(world_.Testbed(), hidrawNode_, hidraw->Handler(), error)) return false;
    if (hidraw2 && !Attach(world_.Testbed(), hidraw2Node_, hidraw2->Handler(), error)) {
        Detach(world_.Testbed(), hidrawNode_);
        return false;
    }
    if (!Attach(world_.Testbed(), usbNode, usbfs->Handler(), error)) {
        Detach(world_.Testbed(), hidrawNode_);
        if (hidraw2) Detach(world_.Testbed(), hidraw2Node_);
        return false;
    }
    OpenSocket(root, hidrawNode_);
    if (hidraw2) OpenSocket(root, hidraw2Node_);
    OpenSocket(root, usbNode);
    {
        // Makes the new nodes visible to the writing and timer threads in one step. timerDue_ is
        // cleared so that a due time left from the previous plug cannot keep Pump() from setting a
        // timer.
        std::lock_guard<std::mutex> lock(mutex_);
        hidraw_ = hidraw;
        hidraw2_ = hidraw2;
        dead_ = false;
        deferred_.clear();
        timerDue_ = {};
        ++generation_;
    }
    usbNode_ = std::move(usbfs);

    interfaces_ = InterfaceRecords(place_, usb_->Device(), usb_->Config(), "usbhid");
    // The hid device and its hidraw child of one interface; the instance number and
    // the node name are those of the node.
    auto hidRecords = [&](const InterfaceRecord &iface, const std::string &node, const HidrawNode &n,
                          const std::string &phys, const std::vector<uint8_t> &descriptor, std::string &hidPath,
                          std::string &hidrawPath) {
        char hidName[64];
        // "/dev/hidraw" is 11 characters long, so substr(11) is the node's number and substr(5)
        // its bare name. "/dev/hidraw15" gives instance 15 + 1 = 16, printed in hex as
        // 0003:7C4E:000A.0010, and the child hidraw15.
        std::snprintf(hidName, sizeof(hidName), "0003:7C4E:000A.%04X",
                      static_cast<unsigned>(std::stoul(node.substr(11))) + 1);
        hidPath = iface.path + "/" + hidName;
        hidrawPath = hidPath + "/hidraw/" + node.substr(5);
        std::string r = "\n" + iface.record;
        r += "\nP: " + hidPath + "\n";
        r += "E: SUBSYSTEM=hid\n";
        r += "E: DRIVER=hid-generic\n";
        r += "E: HID_ID=0003:00007C4E:0000000A\n";
        r += "E: HID_NAME=" + info.name + "\n";
        r += "E: HID_PHYS=" + phys + "\n";
        r += "E: HID_UNIQ=" + serial + "\n";
        r += "E: MODALIAS=hid:b0003g0001v00007C4Ep0000000A\n";
        r += "H: report_descriptor=" + HexUpper(descriptor) + "\n";
        const std::string majmin = std::to_string(n.Major()) + ":" + std::to_string(n.Minor());
        r += "\nP: " + hidrawPath + "\n";
        r += "E: SUBSYSTEM=hidraw\n";
        r += "E: DEVNAME=" + node + "\n";
        r += "E: MAJOR=" + std::to_string(n.Major()) + "\n";
        r += "E: MINOR=" + std::to_string(n.Minor()) + "\n";
        // The real device number of the pty: fstat() on an open handle is not emulated,
        // so HIDAPI's string getters find the device through it.
        r += "A: dev=" + majmin + "\n";
        // The hidraw entry lies two levels below the hid device, under hidraw/, so ../.. leads
        // back to it. Programs follow this link from a hidraw node to its HID properties.
        r += "L: device=../..\n";
        return r;
    };
    std::string records = UsbDeviceRecord(place_, usb_->Device(), usb_->Config(), usb_->Strings());
    records += hidRecords(interfaces_.at(0), hidrawNode_, *hidraw, info.phys, info.reportDescriptor, hidPath_,
                          hidrawPath_);
    if (hidraw2) {
        records += hidRecords(interfaces_.at(1), hidraw2Node_, *hidraw2,
                              "usb-0000:00:14.0-" + std::to_string(place_.port) + "/input1",
                              Usb::SecondReportDescriptor(), hid2Path_, hidraw2Path_);
    }
    if (!AddRecords(world_.Testbed(), records, error)) {
        // The nodes were already published, so handles opened in the meantime are killed before
        // the names are detached.
        hidraw->Kill();
        if (hidraw2) hidraw2->Kill();
        usbNode_->Kill();
        Detach(world_.Testbed(), hidrawNode_);
        if (hidraw2) Detach(world_.Testbed(), hidraw2Node_);
        Detach(world_.Testbed(), usbNode);
        return false;
    }
    present_ = true;
    pluggedBefore_ = true;
    world_.Log().Event(name_, "plug");
    world_.FireEvent("plug", name_);
    return true;
}

// Takes the device down in the order a host must see it: dead to new requests, open handles
// killed, sysfs entries removed, and last the handlers detached. The local pointers keep the
// hidraw nodes usable here after the members have been cleared.
bool HidSlot::Unplug(std::string &error)
{
    if (!present_) {
        error = "hid is not plugged";
        return false;
    }
    std::shared_ptr<HidrawNode> hidraw, hidraw2;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dead_ = true;
        ++generation_;
        hidraw = hidraw_;
        hidraw2 = hidraw2_;
        // A handle still open on the old node needs it to exist; a later Plug() drops it when its
        // open count is zero.
        retiredHidraw_.push_back(hidraw_);
        if (hidraw2_) retiredHidraw_.push_back(hidraw2_);
        hidraw_.reset();
        hidraw2_.reset();
        // Requests still waiting for their replies will not get them from this plug, so their
        // triggers are dropped with it.
        deferred_.clear();
    }
    hidraw->Kill();
    if (hidraw2) hidraw2->Kill();
    usbNode_->Kill();
    std::vector<std::string> paths;
    // From the leaf upwards: hidraw, hid, interface, with the second interface first and the USB
    // device, parent of both, at the very end.
    if (hidraw2) paths = {hidraw2Path_, hid2Path_, interfaces_.at(1).path};
    paths.insert(paths.end(), {hidrawPath_, hidPath_, interfaces_.at(0).path, place_.DevPath()});
    RemoveDevices(world_.Testbed(), paths);
    ::unlink((world_.RootDir() + hidrawNode_).c_str());
    Detach(world_.Testbed(), hidrawNode_);
    if (hidraw2) {
        ::unlink((world_.RootDir() + hidraw2Node_).c_str());
        Detach(world_.Testbed(), hidraw2Node_);
    }
    Detach(world_.Testbed(), place_.Node());
    retiredUsb_.push_back(std::move(usbNode_));
    present_ = false;
    world_.Log().Event(name_, "unplug");
    world_.FireEvent("unplug", name_);
    return true;
}

// Gives the node's count of opens so far and of handles open now. Returns false and leaves both
// arguments untouched when no device is plugged.
bool HidSlot::Opens(int &opened, int &open) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!present_ || !hidraw_) return false;
    opened = hidraw_->OpenedCount();
    open = hidraw_->OpenCount();
    return true;
}

void HidSlot::SetAccess(bool granted)
{
    granted_ = granted;
    if (!present_) return;
    ::chmod((world_.RootDir() + place_.Node()).c_str(), granted ? 0666 : 0644);
    std::lock_guard<std::mutex> lock(mutex_);
    // The hidraw names are links to ptys, so the mode is set through the node objects and not on a
    // path under the root.
    if (hidraw_) hidraw_->SetMode(granted ? 0666 : 0644);
    if (hidraw2_) hidraw2_->SetMode(granted ? 0666 : 0644);
}

void HidSlot::AddWorldFault(const FaultRule &rule)
{
    std::lock_guard<std::mutex> lock(mutex_);
    worldFaults_.Add(rule);
}

void HidSlot::ClearWorldFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    worldFaults_.Clear();
}

void HidSlot::FireDeferred()
{
    std::vector<std::vector<std::string>> due;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptied under the lock and reported after it, so Write() and Pump() cannot both report
        // the same request.
        due.swap(deferred_);
    }
    for (const auto &kinds : due) world_.RequestAnswered(kinds, Gate());
}

// Takes one output report and returns its length, or a negative errno. Replies that are ready go
// out through Pump() before this returns; later ones are sent from a timer, and the request's
// triggers wait for them.
long HidSlot::Write(std::span<const uint8_t> report)
{
    // Triggers of the previous request whose reply never came run now, before this one.
    FireDeferred();
    gate_.Wait();
    const double t = world_.Log().NowMs();
    uint64_t generation;
    std::vector<std::string> kinds;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = generation_;
        kinds = model_->KindsOf(report);
        const std::string req = kinds.empty() ? "" : kinds.back();
        if (dead_) {
            world_.Log().Report(name_, t, "out", req, "no-device", report);
            return -ENODEV;
        }
        // As in DfuSlot::Control(), only "unplug" rules are asked, and a match ends the request
        // before the model sees the report.
        if (!worldFaults_.Offer(kinds, [](const std::string &w) { return w == "unplug"; }).empty()) {
            dead_ = true;
            world_.Log().Report(name_, t, "out", req, "unplugged", report);
            // Posted because mutex_ is held here and Unplug() takes it. The write has failed
            // already and no answer is left to collect, so there is no delay as in
            // DfuSlot::Vanish().
            world_.Post([this, generation] {
                std::string ignored;
                bool current;
                {
                    std::lock_guard<std::mutex> l(mutex_);
                    // An unplug that came first has raised the generation, and a device plugged
                    // since then must not be removed for the old one's fault.
                    current = generation == generation_;
                }
                if (current && present_) Unplug(ignored);
            });
            return -ENODEV;
        }
        // Logged before the model acts on the report, so in the transcript a request stands ahead
        // of its replies.
        world_.Log().Report(name_, t, "out", req, "ok", report);
    }
    model_->OnOutputReport(report);
    Pump(generation);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Replies are still to come, so the kinds are queued for Pump(), and clearing them keeps
        // the call below from reporting the request now as well.
        if (generation == generation_ && model_->PendingInputs() > 0) {
            // Answered once its replies have gone out.
            deferred_.push_back(kinds);
            kinds.clear();
        }
    }
    if (!kinds.empty()) world_.RequestAnswered(kinds, Gate());
    return static_cast<long>(report.size());
}

// Delivers the replies that are due and sets a timer for the next one, which calls Pump() again
// until none is left. A call made for an earlier plug ends at the generation check.
void HidSlot::Pump(uint64_t generation)
{
    // Write() and a timer can get here together. Holding this lock from taking the replies to
    // delivering them keeps a later batch from overtaking an earlier one. It is taken before
    // mutex_, and that order has to be kept.
    std::lock_guard<std::mutex> pump(pumpMutex_);
    std::shared_ptr<HidrawNode> hidraw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead_ || generation != generation_) return;
        // The copy keeps the node alive through the deliveries, even if Unplug() clears the member
        // meanwhile.
        hidraw = hidraw_;
    }
    for (auto &in : model_->TakeDueInputs(std::chrono::steady_clock::now())) {
        // Logged first, because the next line moves the bytes away.
        world_.Log().Report(name_, world_.Log().NowMs(), "in", "", "", in.bytes);
        hidraw->Deliver(std::move(in.bytes));
    }
    auto next = model_->NextDue();
    bool drained = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A timer for this due time may be running already, for example when a second write
        // arrives while a reply is waiting; only a changed time gets a new one.
        if (next && *next != timerDue_) {
            timerDue_ = *next;
            world_.Timers().At(*next, [this, generation] { Pump(generation); });
        }
        // Queued requests count as answered once the model has no reply left to send, so with two
        // replies outstanding their triggers run after the second.
        drained = !next && !deferred_.empty();
    }
    if (drained) FireDeferred();
}

}  // namespace sim
