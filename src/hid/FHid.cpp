// TFHid over HIDAPI, loaded at run time. The library is bound from one table of names
// resolved at once; the binding lives while at least one TFHid instance does.
#include "FHid.h"

#include "Logger.h"
#include "Platform.h"
#include "TThread.h"
#include "UsbSysfs.h"

#include <hidapi.h>

#include <QString>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

// ---- the binding ----------------------------------------------------------------------

// The entry points the component calls, in the order they are resolved: the one list of
// them. X(name) stands for HIDAPI's hid_<name>.
#define TOLVANE_HIDAPI_CALLS(X) \
    X(init) X(exit) X(enumerate) X(free_enumeration) X(open) X(write) X(read) X(read_timeout) X(set_nonblocking) X(close)

struct HidapiCalls {
#define TOLVANE_HIDAPI_CALL(name) decltype(&::hid_##name) name;
    TOLVANE_HIDAPI_CALLS(TOLVANE_HIDAPI_CALL)
#undef TOLVANE_HIDAPI_CALL
};

struct NamedSlot {
    const char *name;
    void **slot;
};

HidapiCalls calls{};

// The names of the table, in table order.
#define TOLVANE_HIDAPI_SLOT(name) NamedSlot{"hid_" #name, reinterpret_cast<void **>(&calls.name)},
const NamedSlot kSlots[] = {TOLVANE_HIDAPI_CALLS(TOLVANE_HIDAPI_SLOT)};
#undef TOLVANE_HIDAPI_SLOT

const char *const kLibraryPath = "./hidapi.dll";

// Instances are created on the GUI thread (the window's) and on the worker thread (the
// worker's), so the count of live instances and the load are guarded. The table itself
// is only written while no instance is alive, and read only by live instances.
std::mutex bindingLock;
int liveInstances = 0;
void *library = nullptr;

void AcquireBinding()
{
    std::lock_guard<std::mutex> guard(bindingLock);
    if (liveInstances > 0) {
        ++liveInstances;
        return;
    }
    // With root rights this is the embedded copy, never the file its owner could swap.
    void *module = platform::LoadWorkingFolderLibrary(kLibraryPath, "HIDAPI");
    if (!module) {
        const int error = errno;
        LogFailure(std::string("HIDAPI: ") + kLibraryPath + " could not be loaded" +
                   (error ? std::string(" (") + std::strerror(error) + ")" : std::string()));
        throw EFHidError("Can't load library hidapi.dll");
    }
    for (const NamedSlot &s : kSlots) {
        *s.slot = platform::GetProcAddress(module, s.name);
        if (!*s.slot) {
            calls = {};
            platform::FreeLibrary(module);
            LogFailure(std::string("HIDAPI: ") + kLibraryPath + " has no " + s.name);
            throw EFHidError(std::string("Can't find ") + s.name + " in hidapi.dll");
        }
    }
    if (calls.init() != 0) {
        calls = {};
        platform::FreeLibrary(module);
        LogFailure("HIDAPI: hid_init failed");
        throw EFHidError("Can't initialize HIDAPI");
    }
    library = module;
    liveInstances = 1;
}

void ReleaseBinding()
{
    std::lock_guard<std::mutex> guard(bindingLock);
    if (--liveInstances > 0)
        return;
    calls.exit();
    calls = {};
    platform::FreeLibrary(library);
    library = nullptr;
}

std::string FromWide(const wchar_t *text)
{
    return text ? QString::fromWCharArray(text).toStdString() : std::string();
}

std::vector<TFHidDevice> ListDevices(uint16_t vendor, uint16_t product)
{
    std::vector<TFHidDevice> list;
    hid_device_info *first = calls.enumerate(vendor, product);
    for (hid_device_info *d = first; d; d = d->next) {
        TFHidDevice rec;
        rec.DevicePath = d->path ? d->path : "";
        rec.Vendor = d->vendor_id;
        rec.Product = d->product_id;
        rec.ReleaseNumber = d->release_number;
        rec.SerialNumber = FromWide(d->serial_number);
        rec.Manufacturer = FromWide(d->manufacturer_string);
        rec.ProductName = FromWide(d->product_string);
        rec.UsagePage = d->usage_page;
        rec.Usage = d->usage;
        list.push_back(std::move(rec));
    }
    if (first)
        calls.free_enumeration(first);
    return list;
}

// The name a removal notice carries: the path and the identity in the form the
// handlers look for ("VID_7C4E", "PID_000A").
std::string RemovedDeviceName(const std::string &path, uint16_t vendor, uint16_t product)
{
    char id[40];
    std::snprintf(id, sizeof id, " USB\\VID_%04X&PID_%04X", vendor, product);
    return path + id;
}

// The key of the USB device a hidraw node belongs to: its sysfs folder with the bus and
// device numbers (a replug on the same port gets a new device number). "" when the node
// has no USB parent (Bluetooth, I2C): such a node stands for itself.
std::string UsbDeviceOf(const std::string &path)
{
    const auto device = platform::UsbDeviceOfHidraw(path);
    if (!device)
        return {};
    return device->Folder + " " + std::to_string(device->Bus) + ":" + std::to_string(device->Address);
}

struct KnownNode {
    uint16_t vendor = 0, product = 0;
    std::string usbDevice;   // UsbDeviceOf(path); "" for a node that stands for itself
};

// The nodes in the order the HID list gives them (a device's first interface first).
using DeviceList = std::vector<std::pair<std::string, KnownNode>>;

DeviceList Snapshot()
{
    DeviceList list;
    std::set<std::string> seen;
    for (const TFHidDevice &d : ListDevices(0, 0)) {
        if (!seen.insert(d.DevicePath).second)
            continue;   // a further collection of a node already listed
        list.push_back({d.DevicePath, {d.Vendor, d.Product, UsbDeviceOf(d.DevicePath)}});
    }
    return list;
}

// The paths of the devices gone between two lists: one per USB device none of whose
// nodes is left (its first node's path), one per vanished node without a USB parent.
std::vector<std::pair<std::string, KnownNode>> RemovedDevices(const DeviceList &before, const DeviceList &now)
{
    std::set<std::string> pathsNow;
    std::set<std::string> usbNow;
    for (const auto &[path, node] : now) {
        pathsNow.insert(path);
        if (!node.usbDevice.empty())
            usbNow.insert(node.usbDevice);
    }
    std::vector<std::pair<std::string, KnownNode>> removed;
    std::set<std::string> usbReported;
    for (const auto &[path, node] : before) {
        if (node.usbDevice.empty()) {
            if (!pathsNow.count(path))
                removed.push_back({path, node});
            continue;
        }
        if (usbNow.count(node.usbDevice) || !usbReported.insert(node.usbDevice).second)
            continue;
        removed.push_back({path, node});
    }
    return removed;
}

constexpr auto kWatchInterval = std::chrono::milliseconds(100);

}  // namespace

// ---- the removal notice ---------------------------------------------------------------
//
// A thread of the instance looks at the hidraw nodes every kWatchInterval; when they
// changed, it compares the HID device list with the last one and queues one notice
// per vanished USB device to the GUI thread: the nodes of one device (one per HID
// interface) are tied to it through sysfs when the list is taken, and the device counts
// as gone when none of its nodes is listed any more. The queued notice holds the watcher,
// not the instance: it checks under handlerLock that the instance is still alive, and
// the instance's destructor takes the same lock, so a handler never runs for a freed
// instance and the instance is never freed while its handler runs.
struct TFHid::Watcher {
    TFHid *owner = nullptr;

    std::mutex stopLock;
    std::condition_variable stopSignal;
    bool stop = false;
    std::thread thread;

    // Recursive: a handler may free its own sender on the GUI thread.
    std::recursive_mutex handlerLock;
    bool alive = true;
    TFDeviceRemovedEvent handler;

    void Run(DeviceList known, std::set<std::string> names)
    {
        std::unique_lock<std::mutex> lock(stopLock);
        while (!stopSignal.wait_for(lock, kWatchInterval, [this] { return stop; })) {
            lock.unlock();
            // A cheap test of whether the HID list can have changed: the full list costs
            // far more (udev walks and parses every device), so it is taken only when the
            // hidraw nodes' names change, or could not be read.
            std::optional<std::set<std::string>> namesNow = platform::HidrawNodeNames();
            if (namesNow && *namesNow == names) {
                lock.lock();
                continue;
            }
            DeviceList now = Snapshot();
            // Unreadable names: compare the full list again next time too.
            names = namesNow ? std::move(*namesNow) : std::set<std::string>{"?"};
            for (const auto &[path, node] : RemovedDevices(known, now)) {
                std::string name = RemovedDeviceName(path, node.vendor, node.product);
                TThread::Queue([self = Shared(), name] { self->Notify(name); });
            }
            known = std::move(now);
            lock.lock();
        }
    }

    void Notify(const std::string &name)
    {
        std::lock_guard<std::recursive_mutex> guard(handlerLock);
        if (alive && handler)
            handler(owner, name);
    }

    std::shared_ptr<Watcher> Shared() { return self.lock(); }
    std::weak_ptr<Watcher> self;
};

TFHid::TFHid()
{
    AcquireBinding();
}

TFHid::~TFHid()
{
    StopWatcher();
    Close();
    ReleaseBinding();
}

void TFHid::StopWatcher()
{
    if (!watch_)
        return;
    {
        std::lock_guard<std::mutex> guard(watch_->stopLock);
        watch_->stop = true;
    }
    watch_->stopSignal.notify_all();
    if (watch_->thread.joinable())
        watch_->thread.join();
    {
        std::lock_guard<std::recursive_mutex> guard(watch_->handlerLock);
        watch_->alive = false;
        watch_->handler = nullptr;
    }
    watch_.reset();
}

void TFHid::SetOnDeviceRemoved(TFDeviceRemovedEvent Handler)
{
    if (!Handler) {
        StopWatcher();
        return;
    }
    if (watch_) {
        std::lock_guard<std::recursive_mutex> guard(watch_->handlerLock);
        watch_->handler = std::move(Handler);
        return;
    }
    auto watch = std::make_shared<Watcher>();
    watch->self = watch;
    watch->owner = this;
    watch->handler = std::move(Handler);
    // The first list is taken here, so a removal right after this call is seen.
    std::set<std::string> names = platform::HidrawNodeNames().value_or(std::set<std::string>{"?"});
    watch->thread = std::thread(&Watcher::Run, watch.get(), Snapshot(), std::move(names));
    watch_ = std::move(watch);
}

std::vector<TFHidDevice> TFHid::Enumerate(uint16_t Vendor, uint16_t Product)
{
    return ListDevices(Vendor, Product);
}

void TFHid::Open(uint16_t Vendor, uint16_t Product, const std::string &SerialNumber)
{
    Close();
    std::wstring serial = QString::fromStdString(SerialNumber).toStdWString();
    errno = 0;
    hid_device *dev = calls.open(Vendor, Product, SerialNumber.empty() ? nullptr : serial.c_str());
    if (!dev) {
        // HIDAPI's own text for it is process-wide and not safe to read beside another
        // thread's call; the error of the node's open is what matters (no access rights,
        // a device gone).
        const int error = errno;
        openFailure_ = error ? std::strerror(error) : "";
        throw EFHidError("Can't open HID device");
    }
    openFailure_.clear();
    device_ = dev;
}

void TFHid::RequireOpen(const char *operation) const
{
    if (!device_)
        throw EFHidError(std::string(operation) + ": no HID device is open");
}

void TFHid::SetBlockingMode(bool Blocking)
{
    RequireOpen("SetBlockingMode");
    calls.set_nonblocking(static_cast<hid_device *>(device_), Blocking ? 0 : 1);
}

int TFHid::Write(const uint8_t *Data, int Size)
{
    RequireOpen("Write");
    if (!Data || Size <= 0)
        return -1;
    return calls.write(static_cast<hid_device *>(device_), Data, static_cast<size_t>(Size));
}

int TFHid::Read(uint8_t *Data, int Size)
{
    RequireOpen("Read");
    if (!Data || Size <= 0)
        return -1;
    return calls.read(static_cast<hid_device *>(device_), Data, static_cast<size_t>(Size));
}

int TFHid::ReadTimeout(uint8_t *Data, int Size, int Milliseconds)
{
    RequireOpen("ReadTimeout");
    if (!Data || Size <= 0)
        return -1;
    return calls.read_timeout(static_cast<hid_device *>(device_), Data, static_cast<size_t>(Size),
                              Milliseconds < 0 ? 0 : Milliseconds);
}

void TFHid::Close()
{
    if (!device_)
        return;
    calls.close(static_cast<hid_device *>(device_));
    device_ = nullptr;
}

bool TFHid::IsOpen() const
{
    return device_ != nullptr;
}
