// usbfs under umockdev. The node file is a regular file, so poll() on it is always
// ready and libusb asks REAPURBNDELAY in a loop while a transfer is pending; a reap that
// finds nothing ready waits here up to 1 ms (or until a URB of its client completes)
// before it answers EAGAIN, which keeps that loop from burning a core without delaying
// any completion.
#include "UsbfsNode.h"


#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>

namespace sim {

namespace {

constexpr std::chrono::microseconds kReapWait{1000};
// The kernel's own limit for the synchronous control ioctls it sends itself
// (SET_INTERFACE and the like), USB_CTRL_SET_TIMEOUT.
constexpr std::chrono::milliseconds kKernelControlTimeout{5000};

// Ioctl codes are 32 bits wide, but one that went through a signed int is sign-extended when its
// bit 31 is set: 0xffffffff80045503 and 0x80045503 are the same request. Both sides of each
// comparison go through here.
unsigned long Req(unsigned long r) { return r & 0xffffffffUL; }

}  // namespace

// One submitted control transfer. It is shared by its client's lists and the job queued for the
// device thread, so the resolved data is released only when the last of them lets go, even if the
// client has closed meanwhile.
struct UsbfsNode::Urb {
    uint64_t clientAddr = 0;
    UMockdevIoctlData *urbData = nullptr;   // the client's struct usbdevfs_urb, resolved
    UMockdevIoctlData *bufData = nullptr;   // its buffer: setup packet then data
    bool in = false;
    // Set once, under mutex_, when the transfer finishes, is cancelled or loses its client.
    // Whoever comes later, above all the device job, must leave the URB alone.
    bool done = false;
    int status = 0;
    uint32_t actual = 0;
    // Kept here until the URB is reaped, since the client's buffer is filled in DeliverLocked().
    std::vector<uint8_t> inData;
    ~Urb()
    {
        if (bufData != nullptr) g_object_unref(bufData);
        if (urbData != nullptr) g_object_unref(urbData);
    }
};

// What one open of the node file owns, guarded by the node's mutex_. A URB sits in inFlight until
// FinishLocked() moves it to completed, from where reaps take it in order of completion.
struct UsbfsNode::ClientState {
    UMockdevIoctlClient *client = nullptr;
    std::vector<std::shared_ptr<Urb>> inFlight;
    std::deque<std::shared_ptr<Urb>> completed;
    std::set<unsigned> claimed;
    size_t readPos = 0;
    // A reap that waits for a completion.
    UMockdevIoctlData *parked = nullptr;   // the resolved pointer slot it fills
    // 0 means no timer, as for a blocking reap; the scheduler's ids start at 1.
    Scheduler::Id parkedTimer = 0;
    // Counts the reaps parked so far, so that a late timer can tell its own reap from a newer one.
    uint64_t parkSerial = 0;
};

UsbfsNode::UsbfsNode(UsbfsFunction &function, std::shared_ptr<Scheduler> scheduler, unsigned devnum)
    : function_(function), scheduler_(std::move(scheduler)), devnum_(devnum)
{
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(OnRead), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(OnWrite), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(OnConnected), this);
    // Started last, when the handler is in place.
    thread_ = std::thread([this] { DeviceThread(); });
}

// The thread is joined before mutex_ is taken, because a job still running may need that mutex to
// finish. Jobs not yet started are dropped. A job sitting out a timeout is waited for, which can
// take up to five seconds.
UsbfsNode::~UsbfsNode()
{
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        stop_ = true;
    }
    jobCv_.notify_all();
    thread_.join();
    LiveNodes::Remove(this);
    g_signal_handlers_disconnect_by_data(handler_, this);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[client, state] : clients_) {
        // Without this, a client that outlives the node would call OnClientGone with a pointer to
        // freed memory.
        g_object_weak_unref(G_OBJECT(client), OnClientGone, this);
        // A parked reap holds two references, one on its pointer slot and one on the client.
        if (state->parked != nullptr) {
            g_object_unref(state->parked);
            g_object_unref(client);
        }
    }
    clients_.clear();
    g_object_unref(handler_);
}

// Ioctl() and its helpers call this with mutex_ held and after the dead_ check, so they queue
// nothing once Kill() has run. The lock order is therefore mutex_ first, then jobMutex_, and must
// stay so everywhere.
void UsbfsNode::Post(std::function<void()> job)
{
    {
        std::lock_guard<std::mutex> lock(jobMutex_);
        jobs_.push_back(std::move(job));
    }
    jobCv_.notify_one();
}

void UsbfsNode::DeviceThread()
{
    std::unique_lock<std::mutex> lock(jobMutex_);
    for (;;) {
        // stop_ ends the thread at once, whatever is queued; draining_ lets it work through the
        // queue and end when that is empty.
        jobCv_.wait(lock, [this] { return stop_ || draining_ || !jobs_.empty(); });
        // A dead node takes no new work (see Post): once its queue is empty the
        // thread ends, so a world that plugs many times keeps no thread per plug.
        if (stop_ || jobs_.empty()) {
            ended_ = true;
            return;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        // Jobs take mutex_ themselves, so holding jobMutex_ here would reverse the lock order and
        // could deadlock. With one thread they run one at a time in the order posted, and a slow
        // request delays those behind it.
        lock.unlock();
        job();
        lock.lock();
    }
}

bool UsbfsNode::Dead() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return dead_;
}

// True when the node can be destroyed without waiting: it is dead, no client has it open and its
// thread has finished. The two mutexes are taken in turn, never together.
bool UsbfsNode::Idle() const
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!dead_ || !clients_.empty()) return false;
    }
    std::lock_guard<std::mutex> jobs(jobMutex_);
    return ended_;
}

int UsbfsNode::OpenCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(clients_.size());
}

// Takes the device away: the node refuses new work, pending URBs end with -ESHUTDOWN and a waiting
// reap gets its answer. A second call does nothing. The node itself remains until its clients have
// closed.
void UsbfsNode::Kill()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return;
    dead_ = true;
    {
        std::lock_guard<std::mutex> jobs(jobMutex_);
        draining_ = true;
    }
    jobCv_.notify_all();
    for (auto &[client, state] : clients_) {
        // A copy, because FinishLocked() erases each URB from inFlight.
        auto pending = state->inFlight;
        // The first URB finished goes straight to a parked reap, if there is one; the others wait
        // in completed, where the client can still collect them after the unplug.
        for (auto &urb : pending) FinishLocked(urb, -ESHUTDOWN, {}, 0);
        if (state->parked != nullptr) {
            // A blocking reap with nothing left to give: the device is gone.
            if (state->parkedTimer != 0) scheduler_->Cancel(state->parkedTimer);
            g_object_unref(state->parked);
            state->parked = nullptr;
            state->parkedTimer = 0;
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            g_object_unref(client);
        }
    }
}

void UsbfsNode::OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    // The signal carries a bare pointer, so the guard is asked whether the node still exists
    // before anything is read through it.
    LiveNodes::Guard live(self);
    if (!live.Alive()) return;
    auto *node = static_cast<UsbfsNode *>(self);
    int open;
    {
        std::lock_guard<std::mutex> lock(node->mutex_);
        auto state = std::make_unique<ClientState>();
        state->client = client;
        node->clients_[client] = std::move(state);
        open = static_cast<int>(node->clients_.size());
    }
    // umockdev 0.17 announces no closing; the client object goes when its connection
    // has ended, so a weak reference tells that the file was closed.
    g_object_weak_ref(G_OBJECT(client), OnClientGone, self);
    // Called with mutex_ released: the mutex is not recursive, so a function that asked the node
    // for OpenCount() from here would otherwise deadlock.
    node->function_.OpenCountChanged(open);
}

void UsbfsNode::OnClientGone(gpointer self, GObject *gone)
{
    LiveNodes::Guard live(self);
    if (!live.Alive()) return;
    auto *node = static_cast<UsbfsNode *>(self);
    // The object is already being torn down, so the pointer serves as a key into clients_ and is
    // not used to reach the client.
    auto *client = reinterpret_cast<UMockdevIoctlClient *>(gone);
    int open;
    {
        std::lock_guard<std::mutex> lock(node->mutex_);
        auto it = node->clients_.find(client);
        if (it == node->clients_.end()) return;
        // Closing the file kills its URBs, as the kernel does; a job still queued for
        // one of them finds it done and is skipped.
        for (auto &urb : it->second->inFlight) urb->done = true;
        if (it->second->parked != nullptr) {
            if (it->second->parkedTimer != 0) node->scheduler_->Cancel(it->second->parkedTimer);
            g_object_unref(it->second->parked);
        }
        node->clients_.erase(it);
        open = static_cast<int>(node->clients_.size());
    }
    node->function_.OpenCountChanged(open);
}

gboolean UsbfsNode::OnRead(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    LiveNodes::Guard live(self);
    if (!live.Alive()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    auto *node = static_cast<UsbfsNode *>(self);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(node->mutex_);
    auto it = node->clients_.find(client);
    if (node->dead_ || it == node->clients_.end()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    // The node reads as the device descriptor followed by the configuration
    // descriptors, as the kernel's usbfs file does.
    std::vector<uint8_t> all = node->function_.UsbfsDescriptors();
    size_t pos = it->second->readPos;
    // Example with 50 bytes of descriptors: a read of 18 gets 18, the next of 256 gets the
    // remaining 32, and one after that gets 0, the end of the file. Testing pos first keeps the
    // unsigned subtraction from wrapping.
    size_t n = pos < all.size() ? std::min(all.size() - pos, static_cast<size_t>(arg->data_len)) : 0;
    if (n > 0) std::memcpy(arg->data, all.data() + pos, n);
    it->second->readPos += n;
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
    return TRUE;
}

gboolean UsbfsNode::OnWrite(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
    // The node takes no writes. TRUE tells umockdev that the call has been handled.
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return TRUE;
}

gboolean UsbfsNode::OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    LiveNodes::Guard live(self);
    // The client still needs an answer when the node has gone, or its call would hang.
    if (!live.Alive()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    static_cast<UsbfsNode *>(self)->Ioctl(client);
    return TRUE;
}

// Answers one ioctl. Bookkeeping requests complete here under mutex_; those that reach the device
// are posted to the device thread, which completes them later, so the main loop does not wait for
// a slow device. Each branch must complete the client once, or hand it to a job or a parked reap
// that will.
void UsbfsNode::Ioctl(UMockdevIoctlClient *client)
{
    const unsigned long request = Req(umockdev_ioctl_client_get_request(client));
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    GError *error = nullptr;
    // Fetches the client memory that arg points to. Null means it could not be reached, which
    // callers answer with EFAULT; otherwise the caller owns a reference and must drop it.
    auto resolve = [&](size_t len) -> UMockdevIoctlData * {
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, len, &error);
        if (error != nullptr) {
            g_error_free(error);
            error = nullptr;
        }
        return d;
    };
    auto complete = [&](glong res, int err) { umockdev_ioctl_client_complete(client, res, err); };

    std::unique_lock<std::mutex> lock(mutex_);
    auto it = clients_.find(client);
    if (it == clients_.end()) {
        complete(-1, EBADF);
        return;
    }
    ClientState &state = *it->second;

    // Reaping and discarding come before the dead_ check, so a client can collect its finished
    // URBs after an unplug, as the REAP_AFTER_DISCONNECT capability below promises.
    if (request == Req(USBDEVFS_REAPURBNDELAY) || request == Req(USBDEVFS_REAPURB)) {
        Reap(client, state, arg, request == Req(USBDEVFS_REAPURB));
        return;
    }
    if (request == Req(USBDEVFS_DISCARDURB)) {
        Discard(client, state, arg);
        return;
    }
    if (dead_) {
        complete(-1, ENODEV);
        return;
    }

    if (request == Req(USBDEVFS_SUBMITURB)) {
        Submit(client, state, arg);
    } else if (request == Req(USBDEVFS_GET_CAPABILITIES)) {
        UMockdevIoctlData *d = resolve(sizeof(uint32_t));
        if (d == nullptr) return complete(-1, EFAULT);
        uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(d->data, &caps, sizeof(caps));
        g_object_unref(d);
        complete(0, 0);
    } else if (request == Req(USBDEVFS_CLAIMINTERFACE) || request == Req(USBDEVFS_RELEASEINTERFACE)) {
        UMockdevIoctlData *d = resolve(sizeof(unsigned));
        if (d == nullptr) return complete(-1, EFAULT);
        unsigned iface;
        std::memcpy(&iface, d->data, sizeof(iface));
        g_object_unref(d);
        if (request == Req(USBDEVFS_CLAIMINTERFACE)) {
            Claim(client, state, iface, false);
        } else if (state.claimed.erase(iface) == 0) {
            // Nothing was erased, so this client did not hold the interface.
            complete(-1, EINVAL);
        } else {
            complete(0, 0);
        }
    } else if (request == Req(USBDEVFS_DISCONNECT_CLAIM)) {
        UMockdevIoctlData *d = resolve(sizeof(usbdevfs_disconnect_claim));
        if (d == nullptr) return complete(-1, EFAULT);
        usbdevfs_disconnect_claim dc;
        std::memcpy(&dc, d->data, sizeof(dc));
        g_object_unref(d);
        Claim(client, state, dc.interface, true);
    } else if (request == Req(USBDEVFS_GETDRIVER)) {
        UMockdevIoctlData *d = resolve(sizeof(usbdevfs_getdriver));
        if (d == nullptr) return complete(-1, EFAULT);
        auto *gd = reinterpret_cast<usbdevfs_getdriver *>(d->data);
        // One flag covers the whole device: after a detach through one interface, none of them
        // reports a driver until a USBDEVFS_CONNECT.
        std::string driver = driverDetached_ ? "" : function_.KernelDriver(gd->interface);
        if (driver.empty()) {
            g_object_unref(d);
            return complete(-1, ENODATA);
        }
        std::memset(gd->driver, 0, sizeof(gd->driver));
        // One byte less than the field, which was zeroed above, so a long name is cut but still
        // ends in a zero.
        std::strncpy(gd->driver, driver.c_str(), sizeof(gd->driver) - 1);
        g_object_unref(d);
        complete(0, 0);
    } else if (request == Req(USBDEVFS_IOCTL)) {
        UMockdevIoctlData *d = resolve(sizeof(usbdevfs_ioctl));
        if (d == nullptr) return complete(-1, EFAULT);
        usbdevfs_ioctl cmd;
        std::memcpy(&cmd, d->data, sizeof(cmd));
        g_object_unref(d);
        // This ioctl wraps another one addressed to an interface's driver. Detaching fails with
        // ENODATA when no driver is bound, whereas attaching succeeds even if nothing was
        // detached.
        bool hasDriver = !driverDetached_ && !function_.KernelDriver(static_cast<unsigned>(cmd.ifno)).empty();
        if (Req(static_cast<unsigned long>(cmd.ioctl_code)) == Req(USBDEVFS_DISCONNECT)) {
            if (!hasDriver) return complete(-1, ENODATA);
            driverDetached_ = true;
            complete(0, 0);
        } else if (Req(static_cast<unsigned long>(cmd.ioctl_code)) == Req(USBDEVFS_CONNECT)) {
            driverDetached_ = false;
            complete(0, 0);
        } else {
            complete(-1, ENOTTY);
        }
    } else if (request == Req(USBDEVFS_CONNECTINFO)) {
        UMockdevIoctlData *d = resolve(sizeof(usbdevfs_connectinfo));
        if (d == nullptr) return complete(-1, EFAULT);
        usbdevfs_connectinfo ci{};
        ci.devnum = devnum_;
        ci.slow = 0;
        std::memcpy(d->data, &ci, sizeof(ci));
        g_object_unref(d);
        complete(0, 0);
    } else if (request == Req(USBDEVFS_GET_SPEED)) {
        // The speed is the return value of the ioctl itself; nothing is written through arg.
        complete(2 /* USB_SPEED_FULL */, 0);
    } else if (request == Req(USBDEVFS_CLEAR_HALT) || request == Req(USBDEVFS_RESETEP)) {
        // Submit() takes endpoint 0 alone, so there is no halted endpoint to clear, and the device
        // is not asked.
        complete(0, 0);
    } else if (request == Req(USBDEVFS_DROP_PRIVILEGES) || request == Req(USBDEVFS_FORBID_SUSPEND) ||
               request == Req(USBDEVFS_ALLOW_SUSPEND) || request == Req(USBDEVFS_WAIT_FOR_RESUME)) {
        complete(0, 0);
    } else if (request == Req(USBDEVFS_SETINTERFACE) || request == Req(USBDEVFS_SETCONFIGURATION)) {
        SetupPacket setup{};
        if (request == Req(USBDEVFS_SETINTERFACE)) {
            UMockdevIoctlData *d = resolve(sizeof(usbdevfs_setinterface));
            if (d == nullptr) return complete(-1, EFAULT);
            usbdevfs_setinterface si;
            std::memcpy(&si, d->data, sizeof(si));
            g_object_unref(d);
            if (!function_.HasInterface(si.interface)) return complete(-1, EINVAL);
            state.claimed.insert(si.interface);   // the kernel claims it on the way
            // Builds the standard request the kernel would send: interface 0 with alternate
            // setting 2 becomes type 0x01, request 0x0B, wValue 2, wIndex 0.
            setup = {0x01, 0x0B, static_cast<uint16_t>(si.altsetting), static_cast<uint16_t>(si.interface), 0};
        } else {
            UMockdevIoctlData *d = resolve(sizeof(unsigned));
            if (d == nullptr) return complete(-1, EFAULT);
            int config;
            std::memcpy(&config, d->data, sizeof(config));
            g_object_unref(d);
            // A negative configuration, with which a client asks for the unconfigured state, is
            // sent as 0.
            setup = {0x00, 0x09, static_cast<uint16_t>(config < 0 ? 0 : config), 0, 0};
        }
        // The client may close its file before the job runs. This reference keeps the object alive
        // until the job has completed the call.
        g_object_ref(client);
        Post([this, client, setup] {
            UsbAnswer a = function_.Control(setup, {});
            // Sleeps on the device thread, so later requests queue up behind the silent one, while
            // mutex_ stays free for reaps and discards.
            if (a.kind == UsbAnswer::Kind::NoAnswer) std::this_thread::sleep_for(kKernelControlTimeout);
            switch (a.kind) {
            case UsbAnswer::Kind::Ok: umockdev_ioctl_client_complete(client, 0, 0); break;
            case UsbAnswer::Kind::Stall: umockdev_ioctl_client_complete(client, -1, EPIPE); break;
            case UsbAnswer::Kind::NoAnswer: umockdev_ioctl_client_complete(client, -1, ETIMEDOUT); break;
            case UsbAnswer::Kind::NoDevice: umockdev_ioctl_client_complete(client, -1, ENODEV); break;
            }
            g_object_unref(client);
        });
    } else if (request == Req(USBDEVFS_RESET)) {
        g_object_ref(client);
        Post([this, client] {
            int err = function_.Reset();
            // Reset() gives 0 or a positive errno, which becomes the usual pair of result and
            // error.
            umockdev_ioctl_client_complete(client, err == 0 ? 0 : -1, err);
            g_object_unref(client);
        });
    } else if (request == Req(USBDEVFS_CONTROL)) {
        SyncControl(client, arg);
    } else {
        complete(-1, ENOTTY);
    }
}

// Runs with mutex_ held. A missing interface gives ENOENT; a bound kernel driver gives EBUSY
// unless the caller asked to detach it; a claim by another client gives EBUSY too. Claiming an
// interface one already holds succeeds again.
void UsbfsNode::Claim(UMockdevIoctlClient *client, ClientState &state, unsigned iface, bool detach)
{
    if (!function_.HasInterface(iface)) return umockdev_ioctl_client_complete(client, -1, ENOENT);
    if (!function_.KernelDriver(iface).empty() && !driverDetached_) {
        if (!detach) return umockdev_ioctl_client_complete(client, -1, EBUSY);
        driverDetached_ = true;
    }
    for (auto &[other, otherState] : clients_) {
        if (other != client && otherState->claimed.count(iface) != 0)
            return umockdev_ioctl_client_complete(client, -1, EBUSY);
    }
    state.claimed.insert(iface);
    umockdev_ioctl_client_complete(client, 0, 0);
}

// Returns 0 when the request may go out, or the errno to refuse it with. A request to an unclaimed
// interface claims it for the sender, as usbfs does, and that claim lasts until it is released or
// the file is closed.
int UsbfsNode::CheckInterfaceRecipient(UMockdevIoctlClient *client, ClientState &state, const SetupPacket &setup)
{
    // The low five bits name the recipient, 1 being an interface: 0x21 is checked, while 0x80,
    // addressed to the device, passes straight through.
    if ((setup.bmRequestType & 0x1f) != 0x01) return 0;
    // The interface number is the low byte of wIndex: 0x0100 means interface 0.
    const unsigned iface = setup.wIndex & 0xff;
    // A request to an interface that does not exist is let through, so the device model decides on
    // the answer.
    if (!function_.HasInterface(iface) || state.claimed.count(iface) != 0) return 0;
    for (auto &[other, otherState] : clients_)
        if (other != client && otherState->claimed.count(iface) != 0) return EBUSY;
    state.claimed.insert(iface);
    return 0;
}

// Checks a URB and queues it. The ioctl itself succeeds as soon as the URB is accepted; the
// outcome of the transfer reaches the client through a later reap. On each refusal the data
// resolved so far is released here, while an accepted URB takes it over.
void UsbfsNode::Submit(UMockdevIoctlClient *client, ClientState &state, UMockdevIoctlData *arg)
{
    GError *error = nullptr;
    UMockdevIoctlData *urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    if (urbData == nullptr) {
        if (error != nullptr) g_error_free(error);
        return umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    usbdevfs_urb u;
    std::memcpy(&u, urbData->data, sizeof(u));
    // Only endpoint 0 exists for the host through usbfs here: the boot loader has
    // no other, and the application device's interrupt endpoints belong to usbhid.
    if (u.type != USBDEVFS_URB_TYPE_CONTROL || (u.endpoint & 0x7f) != 0 || u.buffer_length < 8) {
        g_object_unref(urbData);
        return umockdev_ioctl_client_complete(client, -1, u.type != USBDEVFS_URB_TYPE_CONTROL ? ENOENT : EINVAL);
    }
    UMockdevIoctlData *bufData = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                             static_cast<gsize>(u.buffer_length), &error);
    if (bufData == nullptr) {
        if (error != nullptr) g_error_free(error);
        g_object_unref(urbData);
        return umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    const uint8_t *b = bufData->data;
    // The buffer starts with the eight setup bytes, 16-bit fields low byte first: 21 01 02 00 00
    // 00 00 08 gives wValue 2, wIndex 0 and wLength 0x0800, 2048 bytes. The length check above
    // makes sure that these eight exist.
    SetupPacket setup{b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8), static_cast<uint16_t>(b[4] | b[5] << 8),
                      static_cast<uint16_t>(b[6] | b[7] << 8)};
    // The data must fit behind the setup packet: wLength 2048 needs a buffer of at least 2056
    // bytes. The copies in and out rely on this.
    if (setup.wLength > u.buffer_length - 8) {
        g_object_unref(bufData);
        g_object_unref(urbData);
        return umockdev_ioctl_client_complete(client, -1, EINVAL);
    }
    // The kernel refuses a request to an interface that another file holds: two
    // programs never interleave their requests inside one's claim.
    if (const int busy = CheckInterfaceRecipient(client, state, setup)) {
        g_object_unref(bufData);
        g_object_unref(urbData);
        return umockdev_ioctl_client_complete(client, -1, busy);
    }
    auto urb = std::make_shared<Urb>();
    urb->clientAddr = urbData->client_addr;   // what DISCARDURB names it by
    urb->urbData = urbData;
    urb->bufData = bufData;
    urb->in = (setup.bmRequestType & 0x80) != 0;
    std::vector<uint8_t> out;
    // The job gets its own copy of the bytes to send, so it needs neither the URB's buffer nor
    // mutex_ while the device works on them.
    if (!urb->in) out.assign(b + 8, b + 8 + setup.wLength);
    // Listed before the job is posted, because FinishLocked() looks for the URB in inFlight.
    // mutex_ is held until Ioctl() returns, so the job cannot finish it earlier.
    state.inFlight.push_back(urb);
    umockdev_ioctl_client_complete(client, 0, 0);

    Post([this, urb, setup, out = std::move(out)] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (urb->done) return;   // cancelled before the device took it
        }
        // mutex_ is free while the device answers, so the client can discard the URB or close the
        // file meanwhile; hence the second look at done afterwards.
        UsbAnswer a = function_.Control(setup, out);
        std::lock_guard<std::mutex> lock(mutex_);
        if (urb->done) return;   // cancelled or killed meanwhile
        switch (a.kind) {
        case UsbAnswer::Kind::Ok: {
            // Neither direction reports more than was asked for: 18 bytes returned for a wLength
            // of 8 count as 8. This also keeps DeliverLocked() inside the client's buffer.
            uint32_t actual = urb->in ? static_cast<uint32_t>(std::min<size_t>(a.data.size(), setup.wLength))
                                      : std::min<uint32_t>(a.actualOut, setup.wLength);
            if (urb->in) a.data.resize(actual);
            FinishLocked(urb, 0, std::move(a.data), actual);
            break;
        }
        case UsbAnswer::Kind::Stall: FinishLocked(urb, -EPIPE, {}, 0); break;
        case UsbAnswer::Kind::NoAnswer: break;   // stays pending: the host's timeout cancels it
        case UsbAnswer::Kind::NoDevice: FinishLocked(urb, -ESHUTDOWN, {}, 0); break;
        }
    });
}

// Ends a URB with mutex_ held and moves it to its client's completed list, or on to a reap already
// waiting. The pointer is taken by value on purpose: Discard() passes a reference to the very
// element that is erased from inFlight below.
void UsbfsNode::FinishLocked(std::shared_ptr<Urb> urb, int status, std::vector<uint8_t> in, uint32_t actual)
{
    urb->done = true;
    urb->status = status;
    urb->actual = actual;
    urb->inData = std::move(in);
    for (auto &[client, state] : clients_) {
        auto &v = state->inFlight;
        auto found = std::find(v.begin(), v.end(), urb);
        if (found == v.end()) continue;
        v.erase(found);
        state->completed.push_back(urb);
        if (state->parked != nullptr) {
            // Cancel() may come too late, with the callback already waiting for mutex_. It will
            // then find no parked reap, or one with another serial, and do nothing.
            if (state->parkedTimer != 0) scheduler_->Cancel(state->parkedTimer);
            UMockdevIoctlData *target = state->parked;
            state->parked = nullptr;
            state->parkedTimer = 0;
            // A reap is parked only while completed is empty, so the front is the URB just added.
            auto first = state->completed.front();
            state->completed.pop_front();
            DeliverLocked(*state, first, target);
            g_object_unref(target);
            g_object_unref(client);   // the parked reap's hold; the completion holds its own
        }
        return;
    }
}

// Writes the outcome into the client's own URB and completes its reap, whose pointer slot is set
// to that URB. Called with mutex_ held and with the URB already taken off completed.
void UsbfsNode::DeliverLocked(ClientState &state, const std::shared_ptr<Urb> &urb, UMockdevIoctlData *target)
{
    auto *u = reinterpret_cast<usbdevfs_urb *>(urb->urbData->data);
    u->status = urb->status;
    u->actual_length = static_cast<int>(urb->actual);
    // The data goes behind the eight setup bytes, which stay as the client wrote them.
    if (urb->in && urb->actual > 0) std::memcpy(urb->bufData->data + 8, urb->inData.data(), urb->actual);
    umockdev_ioctl_data_set_ptr(target, 0, urb->urbData);
    umockdev_ioctl_client_complete(state.client, 0, 0);
}

// Hands over the oldest finished URB if there is one. Otherwise the call is parked without
// blocking the thread, and FinishLocked(), the timer or Kill() answers it later. Finished URBs
// come before the dead_ check so that none is lost on an unplug.
void UsbfsNode::Reap(UMockdevIoctlClient *client, ClientState &state, UMockdevIoctlData *arg, bool block)
{
    GError *error = nullptr;
    UMockdevIoctlData *target = umockdev_ioctl_data_resolve(arg, 0, sizeof(void *), &error);
    if (target == nullptr) {
        if (error != nullptr) g_error_free(error);
        return umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    if (!state.completed.empty()) {
        auto urb = state.completed.front();
        state.completed.pop_front();
        DeliverLocked(state, urb, target);
        g_object_unref(target);
        return;
    }
    if (dead_) {
        g_object_unref(target);
        return umockdev_ioctl_client_complete(client, -1, ENODEV);
    }
    // With nothing in flight no completion can come, so waiting would only delay the EAGAIN. A
    // blocking reap is parked even then.
    if (state.inFlight.empty() && !block) {
        g_object_unref(target);
        return umockdev_ioctl_client_complete(client, -1, EAGAIN);
    }
    // Nothing in umockdev keeps the client while its request waits here.
    g_object_ref(client);
    state.parked = target;
    // If the timer of reap 5 fires just as a URB completes it, and the client has parked reap 6 by
    // the time the callback gets mutex_, 5 differs from 6 and the new reap is left waiting.
    uint64_t serial = ++state.parkSerial;
    // A blocking reap gets no timer and waits for a completion or the end of the device.
    if (!block) {
        state.parkedTimer = scheduler_->After(kReapWait, [this, client, serial] {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = clients_.find(client);
            if (it == clients_.end()) return;
            ClientState &s = *it->second;
            if (s.parked == nullptr || s.parkSerial != serial) return;
            g_object_unref(s.parked);
            s.parked = nullptr;
            s.parkedTimer = 0;
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            g_object_unref(client);
        });
    }
}

void UsbfsNode::Discard(UMockdevIoctlClient *client, ClientState &state, UMockdevIoctlData *arg)
{
    uint64_t addr;
    // For this ioctl the argument is the URB's address in the client, not a structure to fetch;
    // Submit() stored the same address in clientAddr.
    std::memcpy(&addr, arg->data, sizeof(addr));
    for (auto &urb : state.inFlight) {
        if (urb->clientAddr == addr) {
            // The URB is cancelled but still has to be reaped, with status -ENOENT. FinishLocked()
            // changes the vector being walked, so the loop must end here.
            FinishLocked(urb, -ENOENT, {}, 0);
            return umockdev_ioctl_client_complete(client, 0, 0);
        }
    }
    // Already finished or never submitted; a finished URB can still be reaped as usual.
    umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// The synchronous control transfer: the client's call stays open until the job on the device
// thread completes it, with the byte count or an errno. Called from Ioctl() with mutex_ held,
// which the claim check needs.
void UsbfsNode::SyncControl(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    GError *error = nullptr;
    UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ctrltransfer), &error);
    if (d == nullptr) {
        if (error != nullptr) g_error_free(error);
        return umockdev_ioctl_client_complete(client, -1, EFAULT);
    }
    usbdevfs_ctrltransfer ct;
    std::memcpy(&ct, d->data, sizeof(ct));
    UMockdevIoctlData *buf = nullptr;
    // A transfer without data has no buffer to resolve, so buf stays null and is tested before
    // each use.
    if (ct.wLength > 0) {
        buf = umockdev_ioctl_data_resolve(d, offsetof(usbdevfs_ctrltransfer, data), ct.wLength, &error);
        if (buf == nullptr) {
            if (error != nullptr) g_error_free(error);
            g_object_unref(d);
            return umockdev_ioctl_client_complete(client, -1, EFAULT);
        }
    }
    SetupPacket setup{ct.bRequestType, ct.bRequest, ct.wValue, ct.wIndex, ct.wLength};
    auto self = clients_.find(client);
    if (const int busy = self == clients_.end() ? EBADF : CheckInterfaceRecipient(client, *self->second, setup)) {
        if (buf != nullptr) g_object_unref(buf);
        g_object_unref(d);
        return umockdev_ioctl_client_complete(client, -1, busy);
    }
    std::vector<uint8_t> out;
    bool in = (setup.bmRequestType & 0x80) != 0;
    if (!in && buf != nullptr) out.assign(buf->data, buf->data + ct.wLength);
    g_object_ref(client);
    // The references to d, buf and client pass to the job, which releases them at its end.
    Post([this, client, d, buf, setup, out = std::move(out), in, timeout = ct.timeout] {
        UsbAnswer a = function_.Control(setup, out);
        glong res = -1;
        int err = 0;
        switch (a.kind) {
        case UsbAnswer::Kind::Ok:
            if (in) {
                size_t n = std::min<size_t>(a.data.size(), setup.wLength);
                if (n > 0 && buf != nullptr) std::memcpy(buf->data, a.data.data(), n);
                res = static_cast<glong>(n);
            } else {
                // For OUT the result is the number of bytes the device took, at most wLength.
                res = std::min<uint32_t>(a.actualOut, setup.wLength);
            }
            break;
        case UsbAnswer::Kind::Stall: err = EPIPE; break;
        case UsbAnswer::Kind::NoAnswer:
            // A timeout of 0 means no limit to usbfs; here it waits five seconds, which is also
            // the ceiling: 1000 waits one second, 60000 waits five.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout == 0 ? 5000 : std::min(timeout, 5000u)));
            err = ETIMEDOUT;
            break;
        case UsbAnswer::Kind::NoDevice: err = ENODEV; break;
        }
        // Completed before the references are dropped, as the answer includes the data just
        // written to buf.
        umockdev_ioctl_client_complete(client, res, err);
        if (buf != nullptr) g_object_unref(buf);
        g_object_unref(d);
        g_object_unref(client);
    });
}

}  // namespace sim
