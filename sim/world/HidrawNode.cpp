// hidraw under umockdev; see the header for why the node is a pty.
#include "HidrawNode.h"


#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

namespace {

// Request numbers are compared in 32 bits: one with the top bit set, such as 0x80044801, may
// arrive sign-extended to 64 bits and would then differ from the constant.
unsigned long Req(unsigned long r) { return r & 0xffffffffUL; }

}  // namespace

// The signals carry a bare pointer to this node, and function_ is a reference, so the function
// must outlive the node.
HidrawNode::HidrawNode(HidrawFunction &function, Info info) : function_(function), info_(std::move(info))
{
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
    g_signal_connect(handler_, "handle-read", G_CALLBACK(OnRead), this);
    g_signal_connect(handler_, "handle-write", G_CALLBACK(OnWrite), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(OnConnected), this);
}

// The node leaves LiveNodes first, so a callback that comes later finds it gone and does not touch
// it. Kill() then completes the waiting reads, and the weak references are taken back so that no
// client's end calls OnClientGone with this pointer.
HidrawNode::~HidrawNode()
{
    LiveNodes::Remove(this);
    Kill();
    g_signal_handlers_disconnect_by_data(handler_, this);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &[client, n] : clients_) g_object_weak_unref(G_OBJECT(client), OnClientGone, this);
    clients_.clear();
    g_object_unref(handler_);
}

// When a step after openpty() fails, the descriptors stay in master_ and slave_, and Kill() closes
// them at the latest in the destructor.
bool HidrawNode::Open(std::string &error)
{
    char name[256] = {0};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
        error = std::string("openpty: ") + std::strerror(errno);
        return false;
    }
    // Raw on the slave's side too (the client's end): no echo, no line editing, a single
    // byte makes it readable.
    tcsetattr(slave_, TCSANOW, &raw);
    // Non-blocking, so that writing the wake-up byte cannot hang a thread that holds mutex_.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    struct stat st{};
    if (fstat(slave_, &st) != 0) {
        error = std::string("fstat of the pty: ") + std::strerror(errno);
        return false;
    }
    ptyPath_ = name;
    // The device number of the pty's client end; the slot puts it into the sysfs records.
    major_ = major(st.st_rdev);
    minor_ = minor(st.st_rdev);
    if (fchmod(slave_, 0666) != 0) {
        error = std::string("chmod of the pty: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool HidrawNode::SetMode(mode_t mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // False once Kill() has closed the pty.
    return slave_ >= 0 && fchmod(slave_, mode) == 0;
}

int HidrawNode::OpenCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts clients whose connection has not ended yet, so it may lag behind a close().
    return static_cast<int>(clients_.size());
}

int HidrawNode::OpenedCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts up with each connection and does not go down when one ends.
    return opened_;
}

// The caller holds mutex_. One byte in the pty means "the queue is not empty", however many
// reports wait: three queued reports still make one byte, and the read that takes the third
// flushes it. Clients' reads are answered by OnRead, so the byte serves only poll().
void HidrawNode::SetReadableLocked(bool readable)
{
    if (readable == readable_ || dead_) return;
    if (readable) {
        const char byte = 'R';
        // If the write fails, readable_ stays false and the next queued report tries again.
        if (write(master_, &byte, 1) != 1) return;
    } else {
        // Drops the byte wherever it is on its way to the client's end.
        tcflush(slave_, TCIFLUSH);
    }
    readable_ = readable;
}

// A buffer shorter than the report gets its beginning, and the rest is lost: a 64-byte report read
// with 32 bytes completes with 32.
void HidrawNode::Give(UMockdevIoctlClient *client, UMockdevIoctlData *buffer, const std::vector<uint8_t> &report)
{
    size_t n = std::min(report.size(), static_cast<size_t>(buffer->data_len));
    if (n > 0) std::memcpy(buffer->data, report.data(), n);
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
}

void HidrawNode::Deliver(std::vector<uint8_t> report)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return;
    // The read that has waited longest gets the report. Reads wait only while the queue is empty,
    // so nothing older is overtaken, and the pty needs no byte.
    if (!readers_.empty()) {
        Reader r = readers_.front();
        readers_.pop_front();
        Give(r.client, r.buffer, report);
        // Gives back the two references that OnRead took when it parked the read.
        g_object_unref(r.buffer);
        g_object_unref(r.client);
        return;
    }
    queue_.push_back(std::move(report));
    SetReadableLocked(true);
}

// May be called again, as the destructor does after an unplug; the second call does nothing.
// Waiting reads end with EIO, and the descriptors are set to -1 so that they are not closed twice.
void HidrawNode::Kill()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (dead_) return;
    dead_ = true;
    queue_.clear();
    for (auto &r : readers_) {
        umockdev_ioctl_client_complete(r.client, -1, EIO);
        g_object_unref(r.buffer);
        g_object_unref(r.client);
    }
    readers_.clear();
    // Closing the master hangs the pty up: the client's poll() returns POLLHUP.
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
}

void HidrawNode::OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    // The guard covers the whole callback, including the call of function_.
    LiveNodes::Guard live(self);
    if (!live.Alive()) return;
    auto *node = static_cast<HidrawNode *>(self);
    int open;
    {
        std::lock_guard<std::mutex> lock(node->mutex_);
        // Only the first client clears the queue. Later ones share it with those already there, so
        // each report goes to one reader and not to every open handle.
        if (node->clients_.empty()) {
            // Reports sent while nobody had the node open went nowhere.
            node->queue_.clear();
            node->SetReadableLocked(false);
        }
        node->clients_[client] = 1;
        ++node->opened_;
        open = static_cast<int>(node->clients_.size());
    }
    // umockdev 0.17 announces no closing; the client object goes when its connection
    // has ended.
    g_object_weak_ref(G_OBJECT(client), OnClientGone, self);
    // Called without mutex_, so the function may ask the node for OpenCount(), which takes it.
    node->function_.OpenCountChanged(open);
}

void HidrawNode::OnClientGone(gpointer self, GObject *gone)
{
    LiveNodes::Guard live(self);
    if (!live.Alive()) return;
    auto *node = static_cast<HidrawNode *>(self);
    int open;
    {
        std::lock_guard<std::mutex> lock(node->mutex_);
        // The client object is already being destroyed, so its address serves only as a key. A
        // client that is not in the map causes no call.
        if (node->clients_.erase(reinterpret_cast<UMockdevIoctlClient *>(gone)) == 0) return;
        open = static_cast<int>(node->clients_.size());
    }
    node->function_.OpenCountChanged(open);
}

gboolean HidrawNode::OnRead(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    LiveNodes::Guard live(self);
    if (!live.Alive()) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    auto *node = static_cast<HidrawNode *>(self);
    UMockdevIoctlData *buffer = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(node->mutex_);
    if (node->dead_) {
        umockdev_ioctl_client_complete(client, -1, EIO);
        return TRUE;
    }
    if (!node->queue_.empty()) {
        std::vector<uint8_t> report = std::move(node->queue_.front());
        node->queue_.pop_front();
        // The byte is flushed before the read completes; otherwise the client could poll again at
        // once and be told of a report that is not there.
        if (node->queue_.empty()) node->SetReadableLocked(false);
        Give(client, buffer, report);
        return TRUE;
    }
    // WARNING: the emulation cannot see O_NONBLOCK on the client's file, so a read with
    // nothing queued waits for the next report, as on a blocking file. HIDAPI reads
    // only after poll() said a report is there, or in its blocking mode.
    g_object_ref(client);
    g_object_ref(buffer);
    node->readers_.push_back({client, buffer});
    return TRUE;
}

gboolean HidrawNode::OnWrite(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    // Not held while the device takes the report: that may wait for the main thread.
    if (!LiveNodes::Guard(self).Alive()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    auto *node = static_cast<HidrawNode *>(self);
    UMockdevIoctlData *data = umockdev_ioctl_client_get_arg(client);
    {
        // mutex_ must be free again before function_.Write(): the slot may answer in the same
        // call, through Pump() and Deliver(), which locks it on this thread.
        std::lock_guard<std::mutex> lock(node->mutex_);
        if (node->dead_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
    }
    // A hidraw write holds at least the report number.
    if (data->data_len < 1) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    long r = node->function_.Write({data->data, static_cast<size_t>(data->data_len)});
    // A result of 64 completes with 64 and no error; -ENODEV completes with -1 and errno ENODEV.
    umockdev_ioctl_client_complete(client, r < 0 ? -1 : r, r < 0 ? static_cast<int>(-r) : 0);
    return TRUE;
}

gboolean HidrawNode::OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self)
{
    if (!LiveNodes::Guard(self).Alive()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    static_cast<HidrawNode *>(self)->Ioctl(client);
    return TRUE;
}

void HidrawNode::Ioctl(UMockdevIoctlClient *client)
{
    const unsigned long request = Req(umockdev_ioctl_client_get_request(client));
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    auto complete = [&](glong res, int err) { umockdev_ioctl_client_complete(client, res, err); };
    // Follows the client's pointer to len bytes of its memory. A null result becomes EFAULT in the
    // callers; any other has to be unreferenced on every way out.
    auto resolve = [&](size_t len) -> UMockdevIoctlData * {
        GError *error = nullptr;
        UMockdevIoctlData *d = umockdev_ioctl_data_resolve(arg, 0, len, &error);
        if (error != nullptr) g_error_free(error);
        return d;
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (dead_) return complete(-1, ENODEV);
    }
    // Requests of another type get ENOTTY, while unknown hidraw ones get EINVAL at the end.
    if (_IOC_TYPE(request) != 'H') return complete(-1, ENOTTY);
    const unsigned nr = _IOC_NR(request);
    const size_t size = _IOC_SIZE(request);

    if (request == Req(HIDIOCGRDESCSIZE)) {
        UMockdevIoctlData *d = resolve(sizeof(int));
        if (d == nullptr) return complete(-1, EFAULT);
        int n = static_cast<int>(info_.reportDescriptor.size());
        std::memcpy(d->data, &n, sizeof(n));
        g_object_unref(d);
        return complete(0, 0);
    }
    if (request == Req(HIDIOCGRDESC)) {
        UMockdevIoctlData *d = resolve(sizeof(hidraw_report_descriptor));
        if (d == nullptr) return complete(-1, EFAULT);
        auto *rd = reinterpret_cast<hidraw_report_descriptor *>(d->data);
        // The client fills in size before the call; more than 4095 is refused.
        if (rd->size > HID_MAX_DESCRIPTOR_SIZE - 1) {
            g_object_unref(d);
            return complete(-1, EINVAL);
        }
        // Copies no more than the client asked for and no more than there is.
        size_t n = std::min<size_t>(rd->size, info_.reportDescriptor.size());
        std::memcpy(rd->value, info_.reportDescriptor.data(), n);
        g_object_unref(d);
        return complete(0, 0);
    }
    if (request == Req(HIDIOCGRAWINFO)) {
        UMockdevIoctlData *d = resolve(sizeof(hidraw_devinfo));
        if (d == nullptr) return complete(-1, EFAULT);
        hidraw_devinfo di{};
        di.bustype = BUS_USB;
        di.vendor = static_cast<__s16>(info_.vendor);
        di.product = static_cast<__s16>(info_.product);
        std::memcpy(d->data, &di, sizeof(di));
        g_object_unref(d);
        return complete(0, 0);
    }
    // Compared by number alone, since the client's buffer length is part of the request and
    // varies.
    if (nr == 0x04 || nr == 0x05 || nr == 0x08) {   // HIDIOCGRAWNAME / PHYS / UNIQ (len)
        const std::string &text = nr == 0x04 ? info_.name : nr == 0x05 ? info_.phys : info_.uniq;
        // With size 0, n would be 0 too, and the write to n - 1 below would miss the buffer.
        if (size == 0) return complete(0, 0);
        UMockdevIoctlData *d = resolve(size);
        if (d == nullptr) return complete(-1, EFAULT);
        // The text with its closing zero, cut to fit. The 22 characters of "Tolvane Tolvane
        // Device" return 23 with a 256-byte buffer; with 8 bytes the client gets "Tolvane" and a
        // zero, and 8 is returned.
        size_t n = std::min(text.size() + 1, size);
        std::memcpy(d->data, text.c_str(), n);
        d->data[n - 1] = 0;
        g_object_unref(d);
        return complete(static_cast<glong>(n), 0);
    }
    // 0x08 lies in this range but is the UNIQ string, so this test has to stay after the one
    // above.
    if (nr >= 0x06 && nr <= 0x0C) {
        // Feature, input and output reports by request: the device has none to give,
        // so it stalls them.
        return complete(-1, EPIPE);
    }
    complete(-1, EINVAL);
}

}  // namespace sim
