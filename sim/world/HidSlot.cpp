// The application device's slot: its plug cycle, with the hidraw nodes, the usbfs node
// and the sysfs records, and its request path.
#include "HidSlot.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include "HidSlotUsb.h"
#include "World.h"

namespace sim {

namespace {

// The name HID gives the device, from its manufacturer and product strings.
const std::string kProductName = "Tolvane Tolvane Device";

// The second interface's hidraw side: it takes no output reports (the kernel's write
// would end in a stalled SET_REPORT).
class SecondInterface : public HidrawFunction {
public:
    // OnWrite of the node turns the negative value into a failed write with errno EPIPE on the
    // client's side.
    long Write(std::span<const uint8_t>) override { return -EPIPE; }
    void OpenCountChanged(int) override {}
};

}  // namespace

HidSlot::HidSlot(World &world) : DeviceSlot(world, "hid")
{
    model_ = std::make_unique<HidAppDevice>(world.Opts().profile, "TOLVANE0001");
    // Needs model_: the constructor of Usb runs Build(), which reads the model's report descriptor
    // and serial.
    usb_ = std::make_unique<Usb>(*this);
    second_ = std::make_unique<SecondInterface>();
}

HidSlot::~HidSlot()
{
    // The usbfs nodes go before mutex_ is taken, since the requests they hand to Usb take that
    // mutex themselves.
    usbNode_.reset();
    retiredUsb_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    hidraw_.reset();
    hidraw2_.reset();
    retiredHidraw_.clear();
}

std::string HidSlot::Describe() const
{
    return DescribePlace(model_->Serial()) + " node " + hidrawNode_ +
           (interfaceCount_ >= 2 ? " node " + hidraw2Node_ : std::string());
}

// Builds the nodes in local variables, attaches their handlers, then shares them under mutex_, and
// adds the sysfs records last. A program that reacts to the new records thus finds nodes that
// already answer. Each failure sets error and returns false before Plugged() is reached.
bool HidSlot::Plug(std::string &error, unsigned collections, unsigned interfaces)
{
    if (present_) {
        error = name_ + " is already plugged";
        return false;
    }
    // SetCollections refuses a bad count by throwing; here that becomes an ordinary error.
    try {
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
    // After SetCollections, because the length of the model's report descriptor goes into the
    // configuration.
    usb_->Build(interfaces);
    // The model lives as long as the slot, so from the second plug on it has to be started anew.
    if (pluggedBefore_) model_->Restart();
    PruneRetired(retiredUsb_);
    std::vector<std::shared_ptr<HidrawNode>> unused;   // destroyed outside the lock
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A retired node stays as long as a client still has it open. With open counts 0, 2, 0 the
        // partition puts the second node in front and the other two move to unused.
        auto keep = std::partition(retiredHidraw_.begin(), retiredHidraw_.end(),
                                   [](const std::shared_ptr<HidrawNode> &n) { return n->OpenCount() != 0; });
        unused.assign(std::make_move_iterator(keep), std::make_move_iterator(retiredHidraw_.end()));
        retiredHidraw_.erase(keep, retiredHidraw_.end());
    }
    unused.clear();
    TakePlace();
    const std::string root = world_.RootDir();
    const std::string usbNode = place_.Node();
    const std::string serial = model_->Serial();

    HidrawNode::Info info;
    info.vendor = HidAppDevice::kVendorId;
    info.product = HidAppDevice::kProductId;
    info.name = kProductName;
    info.phys = "usb-0000:00:14.0-" + std::to_string(place_.port) + "/input0";
    info.uniq = serial;
    info.reportDescriptor = model_->ReportDescriptor();
    auto hidraw = std::make_shared<HidrawNode>(*this, info);
    if (!hidraw->Open(error)) return false;
    // Open() leaves the pty at 0666, so only the narrower mode has to be set: without access,
    // others can read but not write.
    if (!granted_) hidraw->SetMode(0644);
    std::shared_ptr<HidrawNode> hidraw2;
    if (interfaces >= 2) {
        HidrawNode::Info info2 = info;
        info2.phys = "usb-0000:00:14.0-" + std::to_string(place_.port) + "/input1";
        info2.reportDescriptor = Usb::SecondReportDescriptor();
        hidraw2 = std::make_shared<HidrawNode>(*second_, info2);
        // On failure the shared pointers drop both nodes, and their destructors close the ptys.
        if (!hidraw2->Open(error)) return false;
        if (!granted_) hidraw2->SetMode(0644);
    }

    // Each node gets a name of its own, as the kernel gives: umockdev cannot take a pty
    // node under a name it had before, and handles opened before an unplug must stay
    // dead.
    g_mkdir_with_parents((root + "/dev").c_str(), 0755);
    // The node's name in the testbed is a symbolic link to the pty. A leftover link is removed
    // first, as symlink() fails on a name that exists.
    auto makeLink = [&](const std::string &node, const HidrawNode &n) {
        const std::string link = root + node;
        ::unlink(link.c_str());
        if (::symlink(n.PtyPath().c_str(), link.c_str()) != 0) {
            error = "cannot create " + link + ": " + std::strerror(errno);
            return false;
        }
        return true;
    };
    // The counter only grows. A first plug with two interfaces takes hidraw0 and hidraw1, and the
    // next plug begins at hidraw2. A plug that fails after this step has used up its numbers too.
    hidrawNode_ = "/dev/hidraw" + std::to_string(nodes_++);
    hidraw2Node_ = hidraw2 ? "/dev/hidraw" + std::to_string(nodes_++) : std::string();
    if (!makeLink(hidrawNode_, *hidraw)) return false;
    if (hidraw2 && !makeLink(hidraw2Node_, *hidraw2)) return false;
    if (!MakeNodeFile(root, usbNode, granted_ ? 0666 : 0644, error)) return false;
    auto usbfs = std::make_unique<UsbfsNode>(*usb_, world_.TimersShared(), place_.devnum);
    // From here on, a failure has to detach the handlers attached before it, or their names would
    // stay bound to nodes that are about to be destroyed.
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
        // From here Write() accepts reports. Triggers and the timer mark left from the former plug
        // are dropped, and the new generation makes that plug's pending Pump() timers return
        // without doing anything.
        std::lock_guard<std::mutex> lock(mutex_);
        hidraw_ = hidraw;
        hidraw2_ = hidraw2;
        dead_ = false;
        deferred_.clear();
        timerDue_ = {};
        ++generation_;
    }
    usbNode_ = std::move(usbfs);

    // The hid records hang below the interfaces' paths, so these come first. Entry 1 is used only
    // with two interfaces.
    interfaces_ = InterfaceRecords(place_, usb_->Device(), usb_->Config(), "usbhid");
    std::string records = UsbDeviceRecord(place_, usb_->Device(), usb_->Config(), usb_->Strings());
    records += HidRecords(interfaces_.at(0), hidrawNode_, *hidraw, info.phys, info.reportDescriptor, hidPath_,
                          hidrawPath_);
    if (hidraw2) {
        records += HidRecords(interfaces_.at(1), hidraw2Node_, *hidraw2,
                              "usb-0000:00:14.0-" + std::to_string(place_.port) + "/input1",
                              Usb::SecondReportDescriptor(), hid2Path_, hidraw2Path_);
    }
    // The nodes are already shared and their handlers attached, so a failure here must kill the
    // nodes, which ends waiting reads, as well as detach the names.
    if (!AddRecords(world_.Testbed(), records, error)) {
        hidraw->Kill();
        if (hidraw2) hidraw2->Kill();
        usbNode_->Kill();
        Detach(world_.Testbed(), hidrawNode_);
        if (hidraw2) Detach(world_.Testbed(), hidraw2Node_);
        Detach(world_.Testbed(), usbNode);
        return false;
    }
    Plugged();
    return true;
}

// Goes in the reverse direction of Plug(): refuse new requests, end the running ones, remove the
// sysfs devices, then take away the names and handlers. The nodes are retired, not destroyed,
// because clients may still hold handles to them; a later Plug() prunes them.
bool HidSlot::Unplug(std::string &error)
{
    if (!present_) {
        error = name_ + " is not plugged";
        return false;
    }
    std::shared_ptr<HidrawNode> hidraw, hidraw2;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the nodes are killed, so that a Write() arriving in between gets ENODEV and
        // does not reach the model.
        dead_ = true;
        ++generation_;
        hidraw = hidraw_;
        hidraw2 = hidraw2_;
        retiredHidraw_.push_back(hidraw_);
        if (hidraw2_) retiredHidraw_.push_back(hidraw2_);
        hidraw_.reset();
        hidraw2_.reset();
        deferred_.clear();
    }
    hidraw->Kill();
    if (hidraw2) hidraw2->Kill();
    usbNode_->Kill();
    // Children come before parents: hidraw, hid, interface, and the USB device at the end. One
    // interface makes four paths, two make seven.
    std::vector<std::string> paths;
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
    Unplugged();
    return true;
}

// Counts interface 0's node only. When it returns false, both outputs are left as they were.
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
    // Remembered even while unplugged: the next Plug() takes its modes from it.
    granted_ = granted;
    if (!present_) return;
    ::chmod((world_.RootDir() + place_.Node()).c_str(), granted ? 0666 : 0644);
    std::lock_guard<std::mutex> lock(mutex_);
    // The usbfs node is changed by its path, but a hidraw name is only a link, so the node itself
    // changes the mode of its pty.
    if (hidraw_) hidraw_->SetMode(granted ? 0666 : 0644);
    if (hidraw2_) hidraw2_->SetMode(granted ? 0666 : 0644);
}

// Takes one output report on a request thread: checks for a gone device and the unplug rules,
// hands the report to the model, and sends the replies that are already due. The unplug triggers
// of this request run at the end, or once its last reply has gone out.
long HidSlot::Write(std::span<const uint8_t> report)
{
    // Triggers of the previous request whose reply never came run now, before this one.
    FireDeferred();
    gate_.Wait();
    // Taken after the gate, so time spent waiting there does not show in the transcript.
    const double t = world_.Log().NowMs();
    uint64_t generation;
    std::vector<std::string> kinds;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read under the same lock as dead_, so it names the plug that took this report. Should
        // the device be unplugged and plugged again meanwhile, Pump() and UnplugIfCurrent() can
        // tell.
        generation = generation_;
        kinds = model_->KindsOf(report);
        // The transcript shows the last of the kinds, or an empty name when the report has none.
        const std::string req = kinds.empty() ? "" : kinds.back();
        if (dead_) {
            world_.Log().Report(name_, t, "out", req, "no-device", report);
            return -ENODEV;
        }
        // The model does not see a report that a rule takes. dead_ is set at once, so later
        // reports fail with ENODEV even before the unplug itself has run.
        if (UnplugRuleTakes(kinds)) {
            dead_ = true;
            world_.Log().Report(name_, t, "out", req, "unplugged", report);
            UnplugIfCurrent(generation);
            return -ENODEV;
        }
        world_.Log().Report(name_, t, "out", req, "ok", report);
    }
    model_->OnOutputReport(report);
    Pump(generation);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pump() has sent what was due; what is still pending comes later from a timer, and the
        // triggers wait for it. Emptying kinds keeps them from running twice.
        if (generation == generation_ && model_->PendingInputs() > 0) {
            // Answered once its replies have gone out.
            deferred_.push_back(kinds);
            kinds.clear();
        }
    }
    if (!kinds.empty()) world_.RequestAnswered(kinds, Gate());
    // The whole report counts as written, whatever the model made of it.
    return static_cast<long>(report.size());
}

// Delivers the model's due input reports and sets a timer for the next one. It runs on request
// threads and from the scheduler, so pumpMutex_ covers both taking and delivering: otherwise two
// threads could deliver reports in the wrong order.
void HidSlot::Pump(uint64_t generation)
{
    std::lock_guard<std::mutex> pump(pumpMutex_);
    std::shared_ptr<HidrawNode> hidraw;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead_ || generation != generation_) return;
        // The copy keeps the node alive if Unplug() comes in between; Deliver() on a killed node
        // drops the report.
        hidraw = hidraw_;
    }
    for (auto &in : model_->TakeDueInputs(std::chrono::steady_clock::now())) {
        world_.Log().Report(name_, world_.Log().NowMs(), "in", "", "", in.bytes);
        hidraw->Deliver(std::move(in.bytes));
    }
    auto next = model_->NextDue();
    bool drained = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One timer for each due time: when a second Write() pumps while the same reply is still
        // next, timerDue_ already equals its time and no further timer is set.
        if (next && *next != timerDue_) {
            timerDue_ = *next;
            world_.Timers().At(*next, [this, generation] { Pump(generation); });
        }
        drained = !next && !deferred_.empty();
    }
    // Nothing is pending any more, so the waiting triggers may run. mutex_ is free here, but
    // pumpMutex_ is still held.
    if (drained) FireDeferred();
}

// The instance number and the node name of the hid device are those of the node.
std::string HidSlot::HidRecords(const InterfaceRecord &iface, const std::string &node, const HidrawNode &n,
                                const std::string &phys, const std::vector<uint8_t> &descriptor,
                                std::string &hidPath, std::string &hidrawPath) const
{
    char hidName[64];
    // Skips the 11 characters of "/dev/hidraw" and adds 1, in hexadecimal: hidraw0 gives instance
    // 0001, hidraw9 gives 000A.
    std::snprintf(hidName, sizeof(hidName), "0003:7C4E:000A.%04X",
                  static_cast<unsigned>(std::stoul(node.substr(11))) + 1);
    hidPath = iface.path + "/" + hidName;
    // Without "/dev/", so the path ends in, for instance, "/hidraw/hidraw0".
    hidrawPath = hidPath + "/hidraw/" + node.substr(5);
    // An empty line separates umockdev's records, hence the newline before each of them.
    std::string r = "\n" + iface.record;
    r += "\nP: " + hidPath + "\n";
    r += "E: SUBSYSTEM=hid\n";
    r += "E: DRIVER=hid-generic\n";
    r += "E: HID_ID=0003:00007C4E:0000000A\n";
    r += "E: HID_NAME=" + kProductName + "\n";
    r += "E: HID_PHYS=" + phys + "\n";
    r += "E: HID_UNIQ=" + model_->Serial() + "\n";
    r += "E: MODALIAS=hid:b0003g0001v00007C4Ep0000000A\n";
    // An H line holds a binary attribute in hexadecimal; an A line holds text.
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
    // Two levels up from "<hid>/hidraw/hidrawN" is the hid device.
    r += "L: device=../..\n";
    return r;
}

}  // namespace sim
