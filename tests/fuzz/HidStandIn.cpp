// A stand-in for HIDAPI, built as a shared library named "hidapi.dll" and loaded by the
// real TFHid in the HID fuzz target. Its answers come from the script the target hands
// it (see HidStandIn.h); it keeps real heap objects for lists and devices, so that a
// list or device used after it was given back, or never given back, shows up under
// AddressSanitizer.
#include "HidStandIn.h"

#include <hidapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <vector>

// The library is built with hidden symbols; these are the ones it offers.
#define HID_STANDIN_EXPORT __attribute__((visibility("default")))

struct hid_device_ {
    unsigned magic;
    bool nonBlocking;
};

namespace {

constexpr unsigned kMagic = 0x7C4E000A;

struct Record {
    unsigned short vendor, product;
    bool openFails, serial, noPath;
};

// The removal watcher of TFHid may list devices from a thread of its own.
std::mutex lock;
std::vector<std::uint8_t> script;
std::size_t cursor = 0;
std::vector<Record> records;
bool initFails = false;
bool exactWhenSilent = false;
int shortSinceWrite = 0;
std::uint64_t now = 0;
HidStandInCounts counts{};
std::uint8_t lastWrite[65] = {};
HidStandInWriteHook writeHook = nullptr;
HidStandInRemovalHook removalHook = nullptr;

int Next()
{
    return cursor < script.size() ? script[cursor++] : -1;
}

int NextOr(int fallback)
{
    int b = Next();
    return b < 0 ? fallback : b;
}

wchar_t *Wide(const wchar_t *text)
{
    std::size_t n = std::wcslen(text) + 1;
    auto *copy = static_cast<wchar_t *>(std::malloc(n * sizeof(wchar_t)));
    std::wmemcpy(copy, text, n);
    return copy;
}

// The acknowledgement a device gives to the last report written: a block is
// acknowledged with its index, every other message with AC AC 00 00 00 BC.
void RightAck(std::uint8_t *reply, int indexDelta)
{
    std::memset(reply, 0, 64);
    reply[0] = reply[1] = 0xAC;
    if (lastWrite[1] == 0xDA) {
        std::uint32_t index = lastWrite[2] | lastWrite[3] << 8 | std::uint32_t(lastWrite[4]) << 16;
        index = (index + indexDelta) & 0xFFFFFF;
        reply[2] = std::uint8_t(index);
        reply[3] = std::uint8_t(index >> 8);
        reply[4] = std::uint8_t(index >> 16);
    }
    reply[5] = 0xBC;
}

const char *const kRemovedNames[] = {
    "/dev/hidraw0 USB\\VID_7C4E&PID_000A",
    "/dev/hidraw0 usb\\vid_7c4e&pid_000a",
    "/dev/hidraw1 USB\\VID_046D&PID_C52B",
    "/dev/hidraw0 USB\\VID_7C4E&PID_000B",
    "/dev/hidraw0 USB\\VID_7C4F&PID_000A",
    "",
};

// One event of the script for a read of `size` bytes that may wait `waitMs`.
int ReadEvent(hid_device *dev, unsigned char *data, size_t size, int waitMs)
{
    std::unique_lock<std::mutex> guard(lock);
    if (!dev || dev->magic != kMagic || !data)
        std::abort();
    ++counts.reads;
    std::uint8_t reply[64];
    int length = 0;
    const int kind = Next();
    const bool silent = kind < 0;
    switch (kind < 0 ? 0 : kind % 8) {
    case 0:
        break;
    case 1:
        return -1;
    case 2:
        RightAck(reply, 0);
        length = 1 + NextOr(0) % 7;
        break;
    case 3: {
        RightAck(reply, 0);
        int six = NextOr(3);
        reply[6] = six & 0x80 ? std::uint8_t(six) : 3;
        reply[7] = std::uint8_t(NextOr(0));
        length = 8 + NextOr(56) % 57;
        break;
    }
    case 4:
        length = 8 + NextOr(0) % 57;
        for (int i = 0; i < length; ++i)
            reply[i] = std::uint8_t(NextOr(0));
        break;
    case 5:
        RightAck(reply, -1);
        reply[6] = 3;
        length = 64;
        break;
    case 6: {
        int low = NextOr(0), high = NextOr(0);
        now += unsigned(low | high << 8);
        break;
    }
    case 7: {
        const char *name = kRemovedNames[NextOr(0) % (sizeof kRemovedNames / sizeof *kRemovedNames)];
        HidStandInRemovalHook hook = removalHook;
        guard.unlock();
        if (hook)
            hook(name);
        guard.lock();
        break;
    }
    }
    if (length == 0) {
        // Nothing waits: a read that may wait lets its whole wait pass.
        // Once the script has run out the device says nothing more; its reads then
        // return late (500 ms), as on a loaded machine, so that a minute's wait is a
        // hundred reads and not six thousand, unless the script asked for exact waits.
        if (waitMs > 0)
            now += unsigned(silent && !exactWhenSilent ? std::max(waitMs, 500) : waitMs);
        return 0;
    }
    const int copied = std::min<int>(length, int(size));
    std::memcpy(data, reply, size_t(copied));
    counts.replyLength = copied;
    std::memcpy(counts.reply, reply, size_t(copied));
    if (copied < 8)
        ++shortSinceWrite;
    return copied;
}

}  // namespace

extern "C" {

HID_STANDIN_EXPORT void standin_begin(const std::uint8_t *data, std::size_t size)
{
    std::lock_guard<std::mutex> guard(lock);
    script.assign(data, data + size);
    cursor = 0;
    records.clear();
    counts = {};
    shortSinceWrite = 0;
    std::memset(lastWrite, 0, sizeof lastWrite);
    const int head = NextOr(1);
    initFails = head & 8;
    exactWhenSilent = head & 16;
    for (int i = 0, n = head & 7; i < n; ++i) {
        const int flags = NextOr(0);
        static const unsigned short ids[4][2] = {{0x7C4E, 0x000A}, {0x7C4E, 0x000B}, {0x046D, 0x000A}, {0x046D, 0xC52B}};
        records.push_back({ids[flags & 3][0], ids[flags & 3][1], bool(flags & 4), bool(flags & 8), bool(flags & 16)});
    }
}

HID_STANDIN_EXPORT std::uint64_t standin_now()
{
    std::lock_guard<std::mutex> guard(lock);
    return now;
}

HID_STANDIN_EXPORT void standin_advance(unsigned milliseconds)
{
    std::lock_guard<std::mutex> guard(lock);
    now += milliseconds;
}

HID_STANDIN_EXPORT HidStandInCounts standin_counts()
{
    std::lock_guard<std::mutex> guard(lock);
    return counts;
}

HID_STANDIN_EXPORT void standin_hooks(HidStandInWriteHook write, HidStandInRemovalHook removal)
{
    std::lock_guard<std::mutex> guard(lock);
    writeHook = write;
    removalHook = removal;
}

// ---- HIDAPI -------------------------------------------------------------------------------

HID_STANDIN_EXPORT int hid_init(void)
{
    std::lock_guard<std::mutex> guard(lock);
    ++counts.inits;
    return initFails ? -1 : 0;
}

HID_STANDIN_EXPORT int hid_exit(void)
{
    std::lock_guard<std::mutex> guard(lock);
    ++counts.exits;
    return 0;
}

HID_STANDIN_EXPORT struct hid_device_info *hid_enumerate(unsigned short vendor, unsigned short product)
{
    std::lock_guard<std::mutex> guard(lock);
    hid_device_info *first = nullptr, **tail = &first;
    int n = 0;
    for (const Record &r : records) {
        ++n;
        if ((vendor && r.vendor != vendor) || (product && r.product != product))
            continue;
        auto *d = static_cast<hid_device_info *>(std::calloc(1, sizeof(hid_device_info)));
        if (!r.noPath) {
            d->path = static_cast<char *>(std::malloc(32));
            std::snprintf(d->path, 32, "/dev/hidraw-standin%d", n);
        }
        d->vendor_id = r.vendor;
        d->product_id = r.product;
        d->serial_number = r.serial ? Wide(L"T0001") : nullptr;
        d->manufacturer_string = Wide(L"Tolvane");
        d->product_string = Wide(L"stand-in");
        d->usage_page = 0xFF00;
        d->usage = 1;
        *tail = d;
        tail = &d->next;
    }
    if (first)
        ++counts.enumerations;
    return first;
}

HID_STANDIN_EXPORT void hid_free_enumeration(struct hid_device_info *devs)
{
    std::lock_guard<std::mutex> guard(lock);
    if (devs)
        ++counts.freed;
    while (devs) {
        hid_device_info *next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs->manufacturer_string);
        std::free(devs->product_string);
        std::free(devs);
        devs = next;
    }
}

HID_STANDIN_EXPORT hid_device *hid_open(unsigned short vendor, unsigned short product, const wchar_t *serial)
{
    std::lock_guard<std::mutex> guard(lock);
    for (const Record &r : records) {
        if (r.vendor != vendor || r.product != product)
            continue;
        if (serial && (!r.serial || std::wcscmp(serial, L"T0001") != 0))
            continue;
        if (r.openFails)
            return nullptr;
        ++counts.opened;
        auto *dev = static_cast<hid_device *>(std::malloc(sizeof(hid_device)));
        dev->magic = kMagic;
        dev->nonBlocking = false;
        return dev;
    }
    return nullptr;
}

HID_STANDIN_EXPORT int hid_write(hid_device *dev, const unsigned char *data, size_t length)
{
    HidStandInWriteHook hook;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!dev || dev->magic != kMagic || !data)
            std::abort();
        std::memset(lastWrite, 0, sizeof lastWrite);
        std::memcpy(lastWrite, data, std::min(length, sizeof lastWrite));
        counts.reads = 0;
        counts.replyLength = 0;
        counts.shortBeforeWrite = shortSinceWrite;
        shortSinceWrite = 0;
        counts.previousWriteAt = counts.lastWriteAt;
        counts.lastWriteAt = now;
        hook = writeHook;
    }
    if (hook)
        hook(data, length);
    return int(length);
}

HID_STANDIN_EXPORT int hid_read_timeout(hid_device *dev, unsigned char *data, size_t length, int milliseconds)
{
    return ReadEvent(dev, data, length, milliseconds);
}

HID_STANDIN_EXPORT int hid_read(hid_device *dev, unsigned char *data, size_t length)
{
    // A plain read on a device in blocking mode waits without a bound for a device that
    // says nothing: the program must never make one.
    if (dev && dev->magic == kMagic && !dev->nonBlocking)
        std::abort();
    return ReadEvent(dev, data, length, 0);
}

HID_STANDIN_EXPORT int hid_set_nonblocking(hid_device *dev, int nonblock)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!dev || dev->magic != kMagic)
        std::abort();
    dev->nonBlocking = nonblock != 0;
    return 0;
}

HID_STANDIN_EXPORT void hid_close(hid_device *dev)
{
    std::lock_guard<std::mutex> guard(lock);
    if (!dev)
        return;
    if (dev->magic != kMagic)
        std::abort();
    dev->magic = 0;
    ++counts.closed;
    std::free(dev);
}

}  // extern "C"
