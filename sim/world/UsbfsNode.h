// Emulation of one usbfs device node (/dev/bus/usb/BBB/DDD) under umockdev: the ioctls
// libusb and dfu-util use, with control transfers as URBs that complete when the device
// answers, stay pending while it does not (so the host's timeouts and cancellation
// work), and end with -ESHUTDOWN when the device is unplugged.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <umockdev.h>

#include "LiveNodes.h"

#include "DfuseBootloader.h"   // SetupPacket
#include "Scheduler.h"

namespace sim {

// A device's answer to one control transfer.
struct UsbAnswer {
    enum class Kind { Ok, Stall, NoAnswer, NoDevice };
    Kind kind = Kind::Ok;
    std::vector<uint8_t> data;   // IN data
    uint32_t actualOut = 0;      // OUT bytes accepted
};

// What the node asks of its device.
class UsbfsFunction {
public:
    virtual ~UsbfsFunction() = default;
    // On the node's device thread, one at a time, in the host's order; may block for
    // the device's own work (the host's timeout still runs meanwhile).
    virtual UsbAnswer Control(const SetupPacket &setup, std::span<const uint8_t> out) = 0;
    // libusb_reset_device, on the device thread: 0 or an errno.
    virtual int Reset() = 0;
    // The rest on umockdev's worker thread; quick.
    virtual bool HasInterface(unsigned iface) const = 0;
    virtual std::string KernelDriver(unsigned iface) const = 0;   // "" for none
    virtual std::vector<uint8_t> UsbfsDescriptors() const = 0;    // what read() on the node gives
    virtual void OpenCountChanged(int open) = 0;
};

class UsbfsNode {
public:
    UsbfsNode(UsbfsFunction &function, std::shared_ptr<Scheduler> scheduler, unsigned devnum);
    ~UsbfsNode();
    UsbfsNode(const UsbfsNode &) = delete;
    UsbfsNode &operator=(const UsbfsNode &) = delete;

    // For attaching the node: from now on umockdev's worker thread may call it (see
    // LiveNodes.h; joining hands what was set up so far to that thread).
    UMockdevIoctlBase *Handler() const
    {
        LiveNodes::Add(this);
        return handler_;
    }

    // The device is gone: pending URBs complete with -ESHUTDOWN (reapable once), every
    // later request fails with ENODEV. Any thread.
    void Kill();
    bool Dead() const;
    int OpenCount() const;
    // Killed, with no client left and its device thread ended: nothing can reach it any
    // more, so destroying it waits for nothing.
    bool Idle() const;

private:
    struct Urb;
    struct ClientState;

    static gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static gboolean OnRead(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static gboolean OnWrite(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static void OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self);
    static void OnClientGone(gpointer self, GObject *gone);

    void Ioctl(UMockdevIoctlClient *client);
    void Submit(UMockdevIoctlClient *client, ClientState &state, UMockdevIoctlData *arg);
    void Reap(UMockdevIoctlClient *client, ClientState &state, UMockdevIoctlData *arg, bool block);
    void Discard(UMockdevIoctlClient *client, ClientState &state, UMockdevIoctlData *arg);
    void SyncControl(UMockdevIoctlClient *client, UMockdevIoctlData *arg);
    void Claim(UMockdevIoctlClient *client, ClientState &state, unsigned iface, bool detach);
    // A control request to an interface, as the kernel checks it: EBUSY while another
    // file holds that interface, otherwise the interface is claimed for this file on the
    // way (0). Other recipients pass (0). Under mutex_.
    int CheckInterfaceRecipient(UMockdevIoctlClient *client, ClientState &state, const SetupPacket &setup);

    // Locked: a URB has its outcome; hands it to a parked reap when there is one.
    void FinishLocked(std::shared_ptr<Urb> urb, int status, std::vector<uint8_t> in, uint32_t actual);
    static void DeliverLocked(ClientState &state, const std::shared_ptr<Urb> &urb, UMockdevIoctlData *target);
    // Called with mutex_ held and the node alive, so no job arrives after Kill().
    void Post(std::function<void()> job);
    void DeviceThread();

    UsbfsFunction &function_;
    std::shared_ptr<Scheduler> scheduler_;
    unsigned devnum_;
    UMockdevIoctlBase *handler_ = nullptr;

    mutable std::mutex mutex_;
    std::map<UMockdevIoctlClient *, std::unique_ptr<ClientState>> clients_;
    bool dead_ = false;
    bool driverDetached_ = false;

    mutable std::mutex jobMutex_;
    std::condition_variable jobCv_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    bool draining_ = false;   // killed: the thread ends when the queue is empty
    bool ended_ = false;      // the thread has ended
    std::thread thread_;
};

}  // namespace sim
