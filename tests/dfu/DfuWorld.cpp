// Ground for the DFU engine's device tests (see DfuWorld.h).
#include "DfuWorld.h"

#include "HexText.h"
#include "Platform.h"
#include "ServicePass.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

namespace dfutest {

namespace {

// Puts a recording layer between the DFU engine and the real libusb, and the fixture that gives
// each test a fresh simulated boot loader. Calls pass from the engine's slots through the W...
// forwarders, which log them, into `real`; poll waits go to RecordWait, and the engine's DFU clock
// reads VirtualNow. Mark starts both records anew, after which the accessors return copies of the
// logs or the device's own transcript as text. The logs are shared by all threads and guarded by
// `logLock`. SetUpTestSuite has to load libusb and save its slots before the forwarders are
// installed.
const char *const kSystemLibusb = TOLVANE_SYSTEM_LIBUSB;

// Filled in SetUpTestSuite before the wrappers go in. Taken afterwards, it would hold the wrappers
// themselves, and each forwarder would call itself without end.
LibusbSlots real;           // the real libusb's entry points
// Guards `callLog`, `waitLog` and `transfersSoFar`, since a test may run an operation on a worker
// thread while its own thread probes.
std::mutex logLock;
std::vector<LibusbCall> callLog;
std::vector<Wait> waitLog;
// Control transfers logged since the last Mark; RecordWait stamps each wait with it.
std::size_t transfersSoFar = 0;
// Looked up by WOpen at each call, so a change takes effect without installing the slots again.
// Null means the real open.
decltype(&::libusb_open) openOverride = nullptr;

// Declared ahead because the overload below hands its record on to this one, which is defined
// after it.
void Log(LibusbCall call);

void Log(const char *name, int result)
{
    LibusbCall call;
    call.name = name;
    call.result = result;
    Log(std::move(call));
}

void Log(LibusbCall call)
{
    std::lock_guard<std::mutex> guard(logLock);
    // Counted under the same lock as the log entry, so a wait's `afterTransfers` agrees with the
    // transfers in `callLog`.
    if (call.name == "control")
        ++transfersSoFar;
    callLog.push_back(std::move(call));
}

// Like most forwarders, this logs after the real call so that the result can be recorded. With two
// threads the log therefore shows the order in which such calls returned, not the order in which
// they began.
int WInit(libusb_context **c)
{
    int r = real.init(c);
    Log("init", r);
    return r;
}
ssize_t WGetDeviceList(libusb_context *c, libusb_device ***list)
{
    ssize_t r = real.get_device_list(c, list);
    Log("get_device_list", int(r));
    return r;
}
int WGetDeviceDescriptor(libusb_device *d, libusb_device_descriptor *desc)
{
    // Not logged: read for every listed device, which says nothing about the order.
    return real.get_device_descriptor(d, desc);
}
int WOpen(libusb_device *d, libusb_device_handle **h)
{
    // A replacement stands in for the real open only; the call and its result are logged either
    // way.
    int r = openOverride ? openOverride(d, h) : real.open(d, h);
    Log("open", r);
    return r;
}
int WClaim(libusb_device_handle *h, int i)
{
    int r = real.claim_interface(h, i);
    Log("claim_interface", r);
    return r;
}
void WClose(libusb_device_handle *h)
{
    real.close(h);
    Log("close", 0);
}
void WFreeDeviceList(libusb_device **list, int unref)
{
    real.free_device_list(list, unref);
    // The real function returns nothing, so the record's `result` carries the `unref` argument
    // instead.
    Log("free_device_list", unref);
}
void WExit(libusb_context *c)
{
    real.exit(c);
    Log("exit", 0);
}
int WKernelDriverActive(libusb_device_handle *h, int i)
{
    // Logged before the call with a fixed 0: the record shows that the call was made, not what it
    // answered.
    Log("kernel_driver_active", 0);
    return real.kernel_driver_active(h, i);
}
int WDetachKernelDriver(libusb_device_handle *h, int i)
{
    Log("detach_kernel_driver", 0);
    return real.detach_kernel_driver(h, i);
}
libusb_device_handle *WOpenVidPid(libusb_context *c, uint16_t v, uint16_t p)
{
    Log("open_device_with_vid_pid", 0);
    return real.open_device_with_vid_pid(c, v, p);
}
int WRelease(libusb_device_handle *h, int i)
{
    int r = real.release_interface(h, i);
    Log("release_interface", r);
    return r;
}
int WControl(libusb_device_handle *h, uint8_t type, uint8_t request, uint16_t value, uint16_t index, unsigned char *data,
             uint16_t length, unsigned int timeout)
{
    LibusbCall call;
    call.name = "control";
    call.requestType = type;
    call.request = request;
    call.value = value;
    call.index = index;
    call.length = length;
    call.timeout = timeout;
    // Bit 7 of the request type marks an IN transfer, whose buffer holds nothing to record before
    // the call. OUT data is copied, so the record does not depend on the caller's buffer
    // afterwards. A transfer without data leaves `out` empty.
    if (!(type & 0x80) && data)
        call.out.assign(data, data + length);
    const int result = real.control_transfer(h, type, request, value, index, data, length, timeout);
    call.result = result;
    Log(std::move(call));
    return result;
}
int WSetAutoDetach(libusb_device_handle *h, int e)
{
    Log("set_auto_detach_kernel_driver", 0);
    return real.set_auto_detach_kernel_driver(h, e);
}
int WReset(libusb_device_handle *h)
{
    int r = real.reset_device(h);
    Log("reset_device", r);
    return r;
}

LibusbSlots Wrappers()
{
    LibusbSlots s;
    s.init = &WInit;
    s.get_device_list = &WGetDeviceList;
    s.get_device_descriptor = &WGetDeviceDescriptor;
    s.open = &WOpen;
    s.claim_interface = &WClaim;
    s.close = &WClose;
    s.free_device_list = &WFreeDeviceList;
    s.exit = &WExit;
    s.kernel_driver_active = &WKernelDriverActive;
    s.detach_kernel_driver = &WDetachKernelDriver;
    s.open_device_with_vid_pid = &WOpenVidPid;
    s.release_interface = &WRelease;
    s.control_transfer = &WControl;
    s.set_auto_detach_kernel_driver = &WSetAutoDetach;
    s.reset_device = &WReset;
    return s;
}

// The DFU clock runs on real time plus every recorded wait that was not slept, so that
// the engine's bounds on a busy device pass as they would if the waits were slept.
std::atomic<std::uint64_t> unsleptMs{0};

// The wait half of the DFU clock. It records the wait asked for, sleeps it only with real timing,
// and adds what was not slept to the clock.
void RecordWait(std::uint32_t ms)
{
    {
        // The lock ends with this block, before any sleep, so other threads can go on logging
        // meanwhile.
        std::lock_guard<std::mutex> guard(logLock);
        waitLog.push_back({ms, transfersSoFar});
    }
    // With real timing a wait of 100000 ms sleeps 60000 and moves the clock on by the other 40000;
    // with the fast profile all 100000 go to the clock. `slept` never exceeds `ms`, so the
    // subtraction below cannot wrap.
    const std::uint32_t slept = DfuWorld::RealTiming() ? std::min<std::uint32_t>(ms, 60000) : 0;
    if (slept > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(slept));
    unsleptMs += ms - slept;
}

std::uint64_t VirtualNow()
{
    // `unsleptMs` is only ever added to, and Mark leaves it alone, so the offset never takes the
    // clock back between tests.
    return platform::TickCountMs() + unsleptMs.load();
}

// Owned by the fixture from OpenHandle until TearDown closes it; at most one is open at a time.
libusb_device_handle *openHandle = nullptr;

std::string Hex32(std::uint32_t v)
{
    char text[12];
    std::snprintf(text, sizeof text, "%08X", v);
    return text;
}

// Both Describe overloads end here, so the engine's view of a request and the device's can be
// compared as equal strings.
std::string DescribeRequest(int type, int request, int value, int length, const std::vector<std::uint8_t> &out)
{
    const bool in = type & 0x80;
    auto address = [&] {
        // The address follows the command byte, lowest byte first: 00 80 00 08 gives "08008000". A
        // payload under five bytes gives "?" instead of a read past its end.
        return out.size() >= 5 ? Hex32(std::uint32_t(out[1]) | std::uint32_t(out[2]) << 8 | std::uint32_t(out[3]) << 16 |
                                       std::uint32_t(out[4]) << 24)
                               : std::string("?");
    };
    switch (request) {
    case kDfuGetStatus: return in ? "GETSTATUS" : "GETSTATUS(out)";
    case kDfuGetState: return in ? "GETSTATE" : "GETSTATE(out)";
    case kDfuClrStatus: return "CLRSTATUS";
    case kDfuAbort: return "ABORT";
    case kDfuUpload: return "UPLOAD w" + std::to_string(value) + " l" + std::to_string(length);
    case kDfuDnload:
        // Tested before the block number, so a download without data is "LEAVE" whatever its
        // wValue.
        if (length == 0)
            return "LEAVE";
        // Blocks from 2 up carry data and block 0 carries commands. Block 1, or an unknown
        // command, falls through to the plain "DNLOAD" text.
        if (value >= 2)
            return "DATA w" + std::to_string(value) + " l" + std::to_string(length);
        if (value == 0 && !out.empty() && out[0] == kDfuseSetAddressPointer)
            return "SETADDR " + address();
        if (value == 0 && !out.empty() && out[0] == kDfuseErase)
            return "ERASE " + address();
        return "DNLOAD w" + std::to_string(value) + " l" + std::to_string(length);
    default: return "REQUEST " + std::to_string(request);
    }
}

}  // namespace

// Created by the first suite that finds the simulation available, then reused by later suites.
// World() dereferences it unchecked, so it may be used only inside the simulation.
sim::SimClient *DfuWorld::world_ = nullptr;

std::string Describe(const LibusbCall &call)
{
    return DescribeRequest(call.requestType, call.request, call.value, call.length, call.out);
}

std::string Describe(const sim::TranscriptEntry &e)
{
    return DescribeRequest(e.bmRequestType, e.bRequest, e.wValue, e.wLength, e.data);
}

// Takes `a` by value, so the operands stay unchanged and sums can be chained. Seq is an alias of a
// standard vector, so code outside this namespace needs a using directive to find the operator.
Seq operator+(Seq a, const Seq &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Seq Settle() { return {"GETSTATUS", "GETSTATUS", "ABORT"}; }
Seq SetAddr(std::uint32_t address) { return {"SETADDR " + Hex32(address)}; }
Seq Erase(std::uint32_t address)
{
    Seq erase = {"GETSTATUS", "ERASE " + Hex32(address), "GETSTATUS", "GETSTATUS", "ABORT"};
    // With real timing the second reply still says dfuDNBUSY, with what is left: the
    // engine waits that and asks once more before the ABORT.
    if (DfuWorld::RealTiming())
        erase.insert(erase.end() - 1, "GETSTATUS");
    return erase;
}
Seq Data(int block, int length) { return {"DATA w" + std::to_string(block) + " l" + std::to_string(length)}; }
Seq Upload(int block, int length) { return {"UPLOAD w" + std::to_string(block) + " l" + std::to_string(length)}; }

// GETSTATUS, GETSTATUS, GETSTATUS, ABORT becomes GETSTATUS, ABORT. Expected sequences need folding
// too, because Settle and Erase contain such runs themselves.
Seq FoldPolls(const Seq &requests)
{
    Seq out;
    for (const auto &r : requests) {
        if (r == "GETSTATUS" && !out.empty() && (out.back() == "GETSTATUS" || out.back() == "GETSTATUS..."))
            out.back() = "GETSTATUS...";
        else
            out.push_back(r);
    }
    // The dotted text only marks a folded run while the list is built; the result has the plain
    // name again, so it compares equal to a single GETSTATUS.
    for (auto &r : out)
        if (r == "GETSTATUS...")
            r = "GETSTATUS";
    return out;
}

void AdvanceClock(std::uint32_t ms)
{
    // Nothing is added to the wait log, so Waits() does not show this time.
    unsleptMs += ms;
}

::testing::AssertionResult MatchesRequestTable(const std::vector<LibusbCall> &calls, unsigned uploadTimeout)
{
    // Meant for the list from Transfers(): the record of any other call has only default request
    // fields and would be judged as a transfer. Checking stops at the first mismatch.
    bool heldBefore = false;
    for (const LibusbCall &c : calls) {
        // Keeps the answer about the previous transfer before the next line overwrites it with
        // this one's.
        const bool held = heldBefore;
        heldBefore = c.request == kDfuGetStatus && c.result == LIBUSB_ERROR_TIMEOUT;
        const std::string what = Describe(c);
        auto fail = [&](const std::string &why) { return ::testing::AssertionFailure() << what << ": " << why; };
        if (c.index != 0)
            return fail("wIndex " + std::to_string(c.index));
        std::uint8_t type = 0;
        unsigned timeout = 0;
        int length = -1;  // -1: any
        switch (c.request) {
        case kDfuGetState: type = 0xA1; length = 1; timeout = 50; break;
        case kDfuGetStatus:
            // A longer limit is accepted by making it the expected one. Outside the allowed range,
            // or without a timed-out GETSTATUS just before, the expectation is 50 and the
            // comparison at the end fails.
            type = 0xA1;
            length = 6;
            // One asked again after a GETSTATUS that timed out while the device worked
            // waits for a device that holds the status stage (at most what is left of
            // the work's bound).
            timeout = held && c.timeout >= 50 && c.timeout <= kDfuHeldStatusTimeoutMs ? c.timeout : 50;
            break;
        case kDfuClrStatus: type = 0x21; length = 0; timeout = 50; break;
        case kDfuAbort: type = 0x21; length = 0; timeout = 50; break;
        case kDfuUpload:
            type = 0xA1;
            timeout = uploadTimeout;
            if (c.length != 4 && c.length != 16 && c.length != 64 && c.length != 2048)
                return fail("upload length");
            if (c.value < 2)
                return fail("upload block");
            break;
        case kDfuDnload:
            type = 0x21;
            if (c.length == 0) {
                timeout = 50;
                if (c.value != 0)
                    return fail("leave with a block number");
            } else if (c.value == 0) {
                length = 5;
                // `at` throws when a command has no payload, which also makes the plain index on
                // the next line valid.
                timeout = c.out.at(0) == kDfuseErase ? 100000 : 50;
                if (c.out[0] != kDfuseErase && c.out[0] != kDfuseSetAddressPointer)
                    return fail("unknown DfuSe command");
            } else {
                // `length` stays -1 here, so a last block shorter than 2048 passes.
                timeout = kDfuDataDownloadTimeoutMs;
                if (c.value < 2 || c.length > 2048)
                    return fail("data block");
            }
            break;
        default: return fail("not a request the engine sends");
        }
        if (c.requestType != type)
            return fail("bmRequestType " + std::to_string(c.requestType));
        // UPLOAD and DNLOAD are left out because their wValue is a block number, checked in their
        // own cases.
        if ((c.request == kDfuGetState || c.request == kDfuGetStatus || c.request == kDfuClrStatus ||
             c.request == kDfuAbort) &&
            c.value != 0)
            return fail("wValue " + std::to_string(c.value));
        if (length >= 0 && c.length != length)
            return fail("wLength " + std::to_string(c.length));
        if (c.timeout != timeout)
            return fail("timeout " + std::to_string(c.timeout) + ", expected " + std::to_string(timeout));
    }
    return ::testing::AssertionSuccess();
}

PassOutcome RunServicePass(const std::string &hexText)
{
    const char *step = "MEMS";
    ServicePassHooks hooks;
    hooks.Report = [&](DfuOperation operation, int, const std::string &, double) {
        switch (operation) {
        case DfuOperation::EraseSectors: step = "erase"; break;
        case DfuOperation::ProgramImage: step = "program"; break;
        case DfuOperation::LeaveDfu: step = "leave"; break;
        default: break;
        }
    };
    const int code = ::RunServicePass(ServicePassImage::HexText(hextext::Bytes(hexText)), hooks);
    return {code, code == 0 ? "done" : step};
}

void DfuWorld::SetUpTestSuite()
{
    // Outside the simulation nothing is set up, and SetUp then skips each test.
    if (!sim::SimClient::Available())
        return;
    if (!world_)
        world_ = new sim::SimClient();
    ASSERT_EQ(LoadLibusb(kSystemLibusb), 1);
    real = GetLibusbSlots();
    SetLibusbSlots(Wrappers());
    platform::SetClock(platform::ClockOf::Dfu, {&VirtualNow, &RecordWait});
}

void DfuWorld::TearDownTestSuite()
{
    // The clock hooks are taken out before the library is unloaded; the next suite loads it and
    // fills `real` again.
    platform::SetClock(platform::ClockOf::Dfu, {});
    UnloadLibusb();
}

void DfuWorld::SetUp()
{
    if (!sim::SimClient::Available())
        GTEST_SKIP() << "runs inside tolvane-sim only";
    // Faults go first, so that none left by an earlier test disturbs the replugging below.
    World().Command("clear-faults dfu");
    // Other boot loaders must be gone before Replug, which waits until libusb lists none at all.
    for (int n = 2; n <= 4; ++n)
        if (Present("dfu" + std::to_string(n)))
            Unplug("dfu" + std::to_string(n));
    World().Command("grant dfu");
    Replug("dfu1");
    World().Command("state dfu 2");
    openOverride = nullptr;
    SetErasedSectorsCounter(nullptr);
    // Last, so that the probes and calls made by this set-up do not appear in the test's records.
    Mark();
}

// gtest runs this even after a skipped SetUp, when there may be no client, so nothing here may use
// World().
void DfuWorld::TearDown()
{
    if (openHandle) {
        LibusbSlots usb = GetLibusbSlots();
        usb.release_interface(openHandle, 0);
        usb.close(openHandle);
        // Balances the init in OpenHandle. It comes last because the handle has to be closed while
        // its context still exists.
        usb.exit(nullptr);
        openHandle = nullptr;
    }
    openOverride = nullptr;
    SetErasedSectorsCounter(nullptr);
}

// Call it while no operation is running: the transcript and the libusb log are marked one after
// the other, and a request in between would appear in only one of them.
void DfuWorld::Mark()
{
    World().Mark();
    std::lock_guard<std::mutex> guard(logLock);
    callLog.clear();
    waitLog.clear();
    transfersSoFar = 0;
}

std::vector<sim::TranscriptEntry> DfuWorld::DeviceEntries(const std::string &dev)
{
    std::vector<sim::TranscriptEntry> out;
    // Bits 5 and 6 of the request type tell the kind of request, and 0x20 is a class request. 0x21
    // and 0xA1 pass; a standard request such as 0x80 is dropped, so enumeration does not show up.
    for (auto &e : World().TranscriptSinceMark())
        if (e.dev == dev && e.kind == "control" && !e.req.empty() && e.bmRequestType >= 0 && (e.bmRequestType & 0x60) == 0x20)
            out.push_back(e);
    return out;
}

Seq DfuWorld::DeviceRequests(const std::string &dev)
{
    Seq out;
    for (const auto &e : DeviceEntries(dev))
        out.push_back(Describe(e));
    return out;
}

std::vector<LibusbCall> DfuWorld::Calls() const
{
    // Returns a copy made under the lock; Transfers and CallNames work on such a copy and need no
    // lock of their own.
    std::lock_guard<std::mutex> guard(logLock);
    return callLog;
}

std::vector<LibusbCall> DfuWorld::Transfers() const
{
    std::vector<LibusbCall> out;
    for (auto &c : Calls())
        if (c.name == "control")
            out.push_back(c);
    return out;
}

Seq DfuWorld::CallNames() const
{
    Seq out;
    for (auto &c : Calls())
        out.push_back(c.name);
    return out;
}

std::vector<Wait> DfuWorld::Waits() const
{
    std::lock_guard<std::mutex> guard(logLock);
    return waitLog;
}

bool DfuWorld::Present(const std::string &dev)
{
    std::istringstream lines(World().Command("devices"));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind(dev + " ", 0) == 0)
            return true;
    return false;
}

// The wait ends when any boot loader is listed, so a test that needs two has to wait for the
// second itself.
void DfuWorld::EnsurePlugged(const std::string &dev)
{
    if (!Present(dev))
        World().Command("plug " + dev);
    // libusb learns of the device from the emulated uevent; wait until it lists it.
    testtime::WaitUntil([] { return FindDfuDevice() >= 0; }, 2000);
}

void DfuWorld::Replug(const std::string &dev)
{
    try {
        World().Command("unplug " + dev);
    } catch (const std::exception &) {
        // It was not plugged, or it vanished on its own (a power cut) meanwhile.
    }
    // Without this wait the old listing could satisfy EnsurePlugged at once, before the new device
    // has arrived.
    testtime::WaitUntil([] { return FindDfuDevice() < 0; }, 2000);
    EnsurePlugged(dev);
}

libusb_device_handle *DfuWorld::OpenHandle()
{
    LibusbSlots usb = GetLibusbSlots();
    // A second call returns the handle already open without another init. When init fails, the
    // handle returned is null.
    if (openHandle || usb.init(nullptr) != 0)
        return openHandle;
    libusb_device **list = nullptr;
    const ssize_t n = usb.get_device_list(nullptr, &list);
    libusb_device *found = nullptr;
    // There is no break, so the last match wins, as in the engine's own operations. A failed
    // listing gives a negative count, and the loop does not run.
    for (ssize_t i = 0; list && i < n; ++i) {
        libusb_device_descriptor d{};
        if (usb.get_device_descriptor(list[i], &d) == 0 && d.idVendor == kDfuVendorId && d.idProduct == kDfuProductId)
            found = list[i];
    }
    if (found && usb.open(found, &openHandle) == 0)
        usb.claim_interface(openHandle, 0);
    else
        openHandle = nullptr;
    // Freed only after the open: the list holds the device references until then, and an open
    // handle keeps its own.
    if (list)
        usb.free_device_list(list, 1);
    // TearDown calls exit only when a handle is open, so a failed attempt has to balance its init
    // here.
    if (!openHandle)
        usb.exit(nullptr);
    return openHandle;
}

bool DfuWorld::RealTiming()
{
    // With the variable unset the timing counts as fast.
    const char *profile = std::getenv("TOLVANE_SIM_PROFILE");
    return profile && std::string(profile) != "fast";
}

bool DfuWorld::Strict(const std::string &behaviour)
{
    // Commas at both ends let the search match whole names only: ",erased-write," is not found in
    // ",unerased-write,".
    const std::string names = "," + World().Command("dfu-strict") + ",";
    return names.find("," + behaviour + ",") != std::string::npos;
}

bool DfuWorld::SlowErase()
{
    return RealTiming() && (Strict("busy-silent") || Strict("underreport"));
}

void DfuWorld::Unplug(const std::string &dev)
{
    World().Command("unplug " + dev);
}

void DfuWorld::FillFlash(std::uint32_t address, std::size_t length, std::uint8_t value)
{
    SetFlash(address, std::vector<std::uint8_t>(length, value));
}

void DfuWorld::SetFlash(std::uint32_t address, const std::vector<std::uint8_t> &bytes)
{
    World().SetFlash(address, bytes);
}

std::vector<std::uint8_t> DfuWorld::Flash(std::uint32_t address, std::size_t length)
{
    return World().ReadFlash(address, length);
}

void OverrideOpen(decltype(&::libusb_open) open)
{
    openOverride = open;
}

}  // namespace dfutest
