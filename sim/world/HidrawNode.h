// Emulation of one hidraw node (/dev/hidrawN) under umockdev, as HIDAPI's hidraw
// backend uses it: the report descriptor and device info ioctls, write() of output
// reports, read() of input reports, and poll() that really waits.
//
// The node is a pty (its real device number is what fstat() reports, and the sysfs
// "dev" of the hidraw device says the same): the world keeps one byte in the pty while
// input reports are queued, so poll() on the client's side wakes exactly when a report
// is waiting, and closing the pty at unplug wakes it with POLLHUP. The reports
// themselves travel through umockdev's read emulation, with their boundaries kept.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>
#include <umockdev.h>

#include "LiveNodes.h"

namespace sim {

class HidrawFunction {
public:
    virtual ~HidrawFunction() = default;
    // An output report as write() passed it (report ID first); bytes taken or -errno.
    // On umockdev's worker thread.
    virtual long Write(std::span<const uint8_t> report) = 0;
    virtual void OpenCountChanged(int open) = 0;
};

class HidrawNode {
public:
    struct Info {
        uint16_t vendor = 0, product = 0;
        std::string name, phys, uniq;
        std::vector<uint8_t> reportDescriptor;
    };

    HidrawNode(HidrawFunction &function, Info info);
    ~HidrawNode();
    HidrawNode(const HidrawNode &) = delete;
    HidrawNode &operator=(const HidrawNode &) = delete;

    // Creates the pty; false with a reason when it cannot.
    bool Open(std::string &error);
    const std::string &PtyPath() const { return ptyPath_; }
    unsigned Major() const { return major_; }
    unsigned Minor() const { return minor_; }
    // For attaching the node: from now on umockdev's worker thread may call it (see
    // LiveNodes.h; joining hands what was set up so far to that thread).
    UMockdevIoctlBase *Handler() const
    {
        LiveNodes::Add(this);
        return handler_;
    }

    // An input report the device sends (64 bytes, fewer for a torn one). Any thread.
    // WARNING: all readers of the node share one queue (the kernel gives each open file
    // its own copy); the first reader takes a report. A new first opener starts empty.
    void Deliver(std::vector<uint8_t> report);
    // Node mode 0666 (grant) or 0644 (deny) for processes other than root.
    bool SetMode(mode_t mode);
    // Unplug: waiting polls see POLLHUP, waiting reads fail, later requests fail.
    void Kill();
    int OpenCount() const;
    // How often the node has been opened since it was made (each plug makes a new one).
    int OpenedCount() const;

private:
    struct Reader {
        UMockdevIoctlClient *client;
        UMockdevIoctlData *buffer;
    };

    static gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static gboolean OnRead(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static gboolean OnWrite(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static void OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static void OnClientGone(gpointer self, GObject *gone);

    void Ioctl(UMockdevIoctlClient *client);
    void SetReadableLocked(bool readable);
    static void Give(UMockdevIoctlClient *client, UMockdevIoctlData *buffer, const std::vector<uint8_t> &report);

    HidrawFunction &function_;
    Info info_;
    UMockdevIoctlBase *handler_ = nullptr;
    int master_ = -1, slave_ = -1;
    std::string ptyPath_;
    unsigned major_ = 0, minor_ = 0;

    mutable std::mutex mutex_;
    std::map<UMockdevIoctlClient *, int> clients_;
    int opened_ = 0;
    std::deque<std::vector<uint8_t>> queue_;
    std::deque<Reader> readers_;
    bool readable_ = false;
    bool dead_ = false;
};

}  // namespace sim
