// The boot loader as the real libusb sees it through the world: enumeration and
// descriptors, control transfers and their transcript, stalls, transfers that never
// complete, unplugs (by hand, by fault, by power cut, while a transfer waits), hotplug,
// reset, two boot loaders at once, start states and triggered actions.
// Runs inside tolvane-sim --dfu, one world per test case.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "SimClient.h"
#include "SimTestSupport.h"

namespace {

// Drives a simulated DFU boot loader through libusb, and through world_ sends it faults, unplugs
// and start states. The usual path is Open, which finds the device by its IDs, claims interface 0
// and records the handle for TearDown, then class requests whose return codes are checked,
// sometimes along with the transcript kept by the world. Faults and triggers are set before the
// requests they count, and Mark comes before the traffic a test wants to read back. Devices come
// and go while libusb keeps its own list, so changes in their number are polled with a time limit.
constexpr uint16_t kVid = 0x0483, kPid = 0xDF11;

class LibusbWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim --dfu";
        world_ = std::make_unique<sim::SimClient>();
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override
    {
        // Handles must be closed before the context they belong to is shut down. A test that
        // closes a handle from Open itself has to take it out of handles_ first. ctx_ is null if
        // SetUp stopped before libusb_init succeeded.
        for (auto *h : handles_) libusb_close(h);
        if (ctx_ != nullptr) libusb_exit(ctx_);
    }

    // Every boot loader libusb lists now.
    std::vector<libusb_device *> BootLoaders()
    {
        std::vector<libusb_device *> out;
        libusb_device **list = nullptr;
        // On an error n is negative, so the loop does not run, and list stays null.
        ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            // Each match gets a reference of its own, because freeing the list below drops the
            // list's references. The caller must unref every device returned.
            if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == kVid && d.idProduct == kPid)
                out.push_back(libusb_ref_device(list[i]));
        }
        if (list != nullptr) libusb_free_device_list(list, 1);
        return out;
    }

    // Opens the boot loader at position which in the current listing and claims interface 0.
    // Returns null when there are too few devices or the open fails, so callers check the result.
    // The handle stays owned by the fixture.
    libusb_device_handle *Open(size_t which = 0)
    {
        auto devs = BootLoaders();
        libusb_device_handle *h = nullptr;
        if (which < devs.size()) {
            // EXPECT and not ASSERT, because gtest's fatal macros need a function that returns
            // void.
            EXPECT_EQ(libusb_open(devs[which], &h), 0);
            if (h != nullptr) {
                EXPECT_EQ(libusb_claim_interface(h, 0), 0);
                handles_.push_back(h);
            }
        }
        // An open handle holds its own reference to the device, so the ones from BootLoaders can
        // go.
        for (auto *d : devs) libusb_unref_device(d);
        return h;
    }

    // Bounds of requests the device answers at once are stretched; a test of the host's
    // own time-out gives its time-out.
    static int GetStatus(libusb_device_handle *h, uint8_t *reply, int timeout = testtime::Ms(1000))
    {
        // 0xA1 is a class request to an interface, device to host, and 3 is DFU's GETSTATUS. The
        // result is the number of bytes read, 6 for a full reply, or a negative libusb error.
        return libusb_control_transfer(h, 0xA1, 3, 0, 0, reply, 6, static_cast<unsigned>(timeout));
    }
    // Returns the DFU state or, if the transfer failed, libusb's error code. States are not
    // negative and errors are, so one int can carry both: 2 is dfuIDLE, LIBUSB_ERROR_NO_DEVICE a
    // lost device.
    static int GetState(libusb_device_handle *h)
    {
        uint8_t s = 0xEE;
        int r = libusb_control_transfer(h, 0xA1, 5, 0, 0, &s, 1, testtime::Ms(1000));
        return r == 1 ? s : r;
    }
    std::string Serial(libusb_device_handle *h)
    {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(libusb_get_device(h), &d);
        unsigned char buf[64] = {0};
        int n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buf, sizeof(buf));
        // A failed read gives an empty string, which then fails the caller's comparison.
        return n > 0 ? std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n)) : "";
    }
    // Lists the devices afresh on each poll until exactly n are there, and returns false if that
    // does not happen in time. The references are dropped at once, as just the count matters.
    bool BootLoaderCountBecomes(size_t n, int timeoutMs = 3000)
    {
        return simtest::WaitUntil([&] {
            auto devs = BootLoaders();
            for (auto *d : devs) libusb_unref_device(d);
            return devs.size() == n;
        }, timeoutMs);
    }

    std::unique_ptr<sim::SimClient> world_;
    libusb_context *ctx_ = nullptr;
    std::vector<libusb_device_handle *> handles_;
};

TEST_F(LibusbWorld, ListsTheBootLoaderWithItsDfuDescriptors)
{
    auto devs = BootLoaders();
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(libusb_get_bus_number(devs[0]), 1);
    libusb_config_descriptor *cfg = nullptr;
    // libusb allocates this descriptor; iface and alt point into it, so it is freed after the last
    // check on them.
    ASSERT_EQ(libusb_get_active_config_descriptor(devs[0], &cfg), 0);
    ASSERT_EQ(cfg->bNumInterfaces, 1);
    const libusb_interface &iface = cfg->interface[0];
    ASSERT_EQ(iface.num_altsetting, 2);
    EXPECT_EQ(iface.altsetting[0].bInterfaceClass, 0xFE);
    EXPECT_EQ(iface.altsetting[0].bInterfaceSubClass, 0x01);
    // The DFU functional descriptor follows the interface: wTransferSize 2048, bcdDFU 1.1a.
    const libusb_interface_descriptor &alt = iface.altsetting[iface.num_altsetting - 1];
    // libusb hands descriptors it does not parse to the altsetting they follow, so the functional
    // descriptor is looked for behind the last one, and in the configuration's extra bytes if
    // nothing is there.
    std::vector<uint8_t> extra(alt.extra, alt.extra + alt.extra_length);
    if (extra.empty()) extra.assign(cfg->extra, cfg->extra + cfg->extra_length);
    ASSERT_GE(extra.size(), 9u);
    EXPECT_EQ(extra[1], 0x21);
    // Both fields are little-endian: 0x00 and 0x08 give 0x0800, which is 2048, and 0x1A and 0x01
    // give 0x011A. The size check above covers index 8.
    EXPECT_EQ(extra[5] | extra[6] << 8, 2048);
    EXPECT_EQ(extra[7] | extra[8] << 8, 0x011A);
    libusb_free_config_descriptor(cfg);
    for (auto *d : devs) libusb_unref_device(d);

    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Serial(h), "TOLVANESIM0001");
}

TEST_F(LibusbWorld, ControlTransfersReachTheModelAndTheTranscript)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    world_->Mark();
    // Filled with a value the reply should not contain, so bytes the transfer did not write would
    // show.
    uint8_t status[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(GetStatus(h, status), 6);
    EXPECT_EQ(status[0], 0x00);   // bStatus OK
    EXPECT_EQ(status[4], 2);      // dfuIDLE
    EXPECT_EQ(GetState(h), 2);
    // The DfuSe command to set the address pointer: command byte 0x21, then the address with its
    // low byte first, here 0x08000000. It travels as a download (request 1) with block number 0.
    // The 0x21 in the call below is the request type, class to interface and host to device.
    uint8_t setAddress[5] = {0x21, 0x00, 0x00, 0x00, 0x08};
    ASSERT_EQ(libusb_control_transfer(h, 0x21, 1, 0, 0, setAddress, 5, testtime::Ms(1000)), 5);

    // Entries of other kinds are left out, so the three requests can be checked by position.
    std::vector<sim::TranscriptEntry> control;
    for (auto &e : world_->TranscriptSinceMark())
        if (e.kind == "control") control.push_back(e);
    ASSERT_EQ(control.size(), 3u);
    EXPECT_EQ(control[0].req, "GETSTATUS");
    EXPECT_EQ(control[0].dev, "dfu1");
    EXPECT_EQ(control[0].bmRequestType, 0xA1);
    EXPECT_EQ(control[0].bRequest, 3);
    EXPECT_EQ(control[0].wLength, 6);
    EXPECT_EQ(control[0].outcome, "ok");
    EXPECT_EQ(control[0].len, 6);
    EXPECT_EQ(control[0].data, std::vector<uint8_t>(status, status + 6));
    EXPECT_EQ(control[1].req, "GETSTATE");
    EXPECT_EQ(control[2].req, "SETADDR");
    EXPECT_EQ(control[2].data, std::vector<uint8_t>(setAddress, setAddress + 5));
    EXPECT_LE(control[0].tMs, control[1].tMs);
}

TEST_F(LibusbWorld, StallArrivesAsPipeErrorOnce)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    // after=1 lets the first GETSTATUS pass and the fault applies once, so the second stalls and
    // the third is normal. No clearing is needed, because a control endpoint drops its stall at
    // the next request.
    world_->Command("fault dfu stall match=GETSTATUS after=1");
    uint8_t s[6];
    EXPECT_EQ(GetStatus(h, s), 6);
    EXPECT_EQ(GetStatus(h, s), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(GetStatus(h, s), 6);
}

TEST_F(LibusbWorld, RequestWithoutAnswerEndsWithTheHostsTimeoutAndTheDeviceGoesOn)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    world_->Command("fault dfu no-answer match=GETSTATUS");
    world_->Mark();
    uint8_t s[6];
    auto t0 = std::chrono::steady_clock::now();
    // The timeout is the plain 50 ms, not stretched, since its length is what is measured; 45
    // leaves a small margin for the timer.
    EXPECT_EQ(GetStatus(h, s, 50), LIBUSB_ERROR_TIMEOUT);
    double ms = simtest::MsSince(t0);
    EXPECT_GE(ms, 45.0);
    EXPECT_LT(ms, testtime::Ms(5000)) << "the cancelled transfer must not hang";
    EXPECT_EQ(GetStatus(h, s), 6) << "the device answers the next request";
    auto t = world_->TranscriptSinceMark();
    // The request the host gave up on is logged too, and comes before the one that was answered.
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[0].outcome, "no-answer");
    EXPECT_EQ(t[1].outcome, "ok");
}

TEST_F(LibusbWorld, UnplugEndsAWaitingTransferWithNoDevice)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    // count=always keeps the request pending for as long as the device is there, so the unplug 100
    // ms later is what ends it.
    world_->Command("fault dfu no-answer match=GETSTATUS count=always");
    world_->Command("at 100 unplug dfu");
    uint8_t s[6];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(GetStatus(h, s, 5000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT(simtest::MsSince(t0), 5000.0) << "ended by the unplug, not by the 5 s timeout";
    EXPECT_EQ(GetState(h), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(BootLoaderCountBecomes(0));
}

TEST_F(LibusbWorld, UnplugFaultAtTheThirdRequestOfAKind)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    world_->Command("fault dfu unplug match=GETSTATUS after=2");
    uint8_t s[6];
    // This request comes after the fault is set. If it counted, the unplug would come at the
    // second GETSTATUS below instead of the third.
    EXPECT_EQ(GetState(h), 2) << "other kinds do not count";
    EXPECT_EQ(GetStatus(h, s), 6);
    EXPECT_EQ(GetStatus(h, s), 6);
    EXPECT_EQ(GetStatus(h, s), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(BootLoaderCountBecomes(0));
    EXPECT_EQ(world_->Command("devices"), "");
}

TEST_F(LibusbWorld, HotplugSeesTheBootLoaderLeaveAndComeBackUnderANewAddress)
{
    ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
    // The lambda captures nothing, so it converts to the C callback type, and the counters come in
    // through the data pointer. Returning 0 keeps the callback registered.
    auto cb = [](libusb_context *, libusb_device *, libusb_hotplug_event ev, void *data) -> int {
        auto *counts = static_cast<std::atomic<int> *>(data);   // [0] arrived, [1] left
        if (ev == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) ++counts[0];
        else ++counts[1];
        return 0;
    };
    std::atomic<int> counts[2] = {0, 0};
    libusb_hotplug_callback_handle cbh;
    // Without the enumerate flag libusb reports no arrival for a boot loader already plugged, so
    // counts[0] stays 0 until the replug.
    ASSERT_EQ(libusb_hotplug_register_callback(ctx_, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                               LIBUSB_HOTPLUG_NO_FLAGS, kVid, kPid, LIBUSB_HOTPLUG_MATCH_ANY, cb,
                                               counts, &cbh),
              0);
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    const int oldAddress = libusb_get_device_address(libusb_get_device(h));

    // libusb runs hotplug callbacks while events are being handled, so waiting alone would not
    // raise the counters. Each pass handles events for up to 10 ms and then looks at the counter.
    auto pump = [&](std::atomic<int> &c, int want) {
        return simtest::WaitUntil([&] {
            timeval tv{0, 10000};
            libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
            return c.load() >= want;
        }, 3000);
    };
    world_->Command("unplug dfu");
    EXPECT_TRUE(pump(counts[1], 1)) << "no LEFT event";
    world_->Command("plug dfu");
    EXPECT_TRUE(pump(counts[0], 1)) << "no ARRIVED event";
    // The callback writes to counts, a local of this test, while the context lives on until
    // TearDown.
    libusb_hotplug_deregister_callback(ctx_, cbh);

    uint8_t s[6];
    EXPECT_EQ(GetStatus(h, s), LIBUSB_ERROR_NO_DEVICE) << "a handle from before the unplug stays dead";
    libusb_device_handle *h2 = Open();
    ASSERT_NE(h2, nullptr);
    EXPECT_NE(libusb_get_device_address(libusb_get_device(h2)), oldAddress);
    EXPECT_EQ(GetStatus(h2, s), 6);
}

TEST_F(LibusbWorld, TwoBootLoadersAtOnceAreTwoDevices)
{
    std::string answer = world_->Command("plug dfu");
    EXPECT_NE(answer.find("dfu2"), std::string::npos) << answer;
    ASSERT_TRUE(BootLoaderCountBecomes(2));
    libusb_device_handle *a = Open(0);
    libusb_device_handle *b = Open(1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(libusb_get_device_address(libusb_get_device(a)), libusb_get_device_address(libusb_get_device(b)));
    std::vector<std::string> serials = {Serial(a), Serial(b)};
    // The order in which libusb lists the two is not relied on, so the serials are sorted before
    // comparing.
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"TOLVANESIM0001", "TOLVANESIM0002"}));

    // A fault on one does not touch the other.
    libusb_device_handle *second = Serial(a) == "TOLVANESIM0002" ? a : b;
    // The fault below names dfu2, so the handles are told apart by serial and not by their place
    // in the list.
    libusb_device_handle *first = second == a ? b : a;
    world_->Command("fault dfu2 stall match=GETSTATUS count=always");
    uint8_t s[6];
    EXPECT_EQ(GetStatus(second, s), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(GetStatus(first, s), 6);
    world_->Command("unplug dfu");   // every boot loader
    EXPECT_TRUE(BootLoaderCountBecomes(0));
}

TEST_F(LibusbWorld, ResetWorksUntilAFaultMakesItFail)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    world_->Mark();
    EXPECT_EQ(libusb_reset_device(h), 0);
    // This fault applies to one reset, so the three calls give ok, failed, ok, and the failed one
    // is logged as well.
    world_->Command("fault dfu reset-fails");
    EXPECT_NE(libusb_reset_device(h), 0);
    EXPECT_EQ(libusb_reset_device(h), 0) << "the fault applied once";
    std::vector<std::string> outcomes;
    for (auto &e : world_->TranscriptSinceMark())
        if (e.kind == "reset") outcomes.push_back(e.outcome);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "failed", "ok"}));
}

TEST_F(LibusbWorld, PowerCutUnplugsAndTheFlashOutlivesIt)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    world_->SetFlash(0x08008000, {'M', 'E', 'M', 'S'});
    // The request that triggers the cut still gets its reply, and the device goes after it. The
    // flash is then read while no boot loader is plugged.
    world_->Command("fault dfu power-cut match=GETSTATUS");
    uint8_t s[6];
    EXPECT_EQ(GetStatus(h, s), 6) << "the request itself completes";
    EXPECT_TRUE(BootLoaderCountBecomes(0));
    EXPECT_EQ(GetState(h), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(world_->ReadFlash(0x08008000, 4), (std::vector<uint8_t>{'M', 'E', 'M', 'S'}));
    world_->Command("plug dfu");
    ASSERT_TRUE(BootLoaderCountBecomes(1));
    libusb_device_handle *h2 = Open();
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(GetState(h2), 2) << "back on in dfuIDLE";
}

TEST_F(LibusbWorld, StartStatesAreSetByTheScenario)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    // The command puts the device straight into a state, with no requests leading there. In DFU's
    // numbering 10 is dfuERROR and 5 is dfuDNLOAD-IDLE.
    world_->Command("state dfu 10");
    EXPECT_EQ(GetState(h), 10);
    world_->Command("state dfu 5");
    EXPECT_EQ(GetState(h), 5);
}

// Two programs at once: while one holds interface 0, the other's requests to it are
// refused as the kernel refuses them (EBUSY, which libusb reports as LIBUSB_ERROR_IO),
// whether it tried to claim or not; once the first lets go, the second's requests go through.
TEST_F(LibusbWorld, InterfaceHeldByAnotherFileRefusesItsRequests)
{
    libusb_device_handle *first = Open();
    ASSERT_NE(first, nullptr);
    libusb_context *other = nullptr;
    ASSERT_EQ(libusb_init(&other), 0);
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(other, &list);
    libusb_device_handle *second = nullptr;
    for (ssize_t i = 0; i < n && second == nullptr; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) == 0 && d.idVendor == kVid && d.idProduct == kPid) {
            EXPECT_EQ(libusb_open(list[i], &second), 0);
        }
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    ASSERT_NE(second, nullptr);
    uint8_t s[6];
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(GetStatus(second, s), LIBUSB_ERROR_IO) << "a request without the claim";
    EXPECT_EQ(GetStatus(first, s), 6) << "the holder goes on";
    libusb_release_interface(first, 0);
    EXPECT_EQ(GetStatus(second, s), 6) << "free again: claimed on the way, as the kernel does";
    EXPECT_EQ(libusb_claim_interface(first, 0), LIBUSB_ERROR_BUSY);
    libusb_close(second);
    libusb_exit(other);
}

TEST_F(LibusbWorld, ActionAfterTheSecondRequestTakesEffectBeforeTheThird)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    // The unplug is tied to the count of GETSTATUS requests and not to a time, so the place where
    // it strikes does not depend on how fast the test runs.
    world_->Command("after-request GETSTATUS 2 unplug dfu");
    uint8_t s[6];
    EXPECT_EQ(GetStatus(h, s), 6);
    EXPECT_EQ(GetStatus(h, s), 6) << "the second is answered";
    EXPECT_EQ(GetStatus(h, s), LIBUSB_ERROR_NO_DEVICE) << "the unplug came before the third";
}

// The leave as the updater does it: set the address pointer, two GETSTATUS, the
// zero-length download, the GETSTATUS that starts manifestation, then a reset.
static void Leave(libusb_device_handle *h)
{
    // Returns void so that ASSERT can be used; a failure ends this helper and not the calling
    // test. The reset is left to the caller, because one of the tests leaves without it.
    uint8_t setAddress[5] = {0x21, 0x00, 0x00, 0x00, 0x08};
    uint8_t s[6];
    ASSERT_EQ(libusb_control_transfer(h, 0x21, 1, 0, 0, setAddress, 5, 50), 5);
    // In DfuSe the first GETSTATUS makes the device carry out the command, and the second reads
    // how it ended.
    ASSERT_EQ(libusb_control_transfer(h, 0xA1, 3, 0, 0, s, 6, 50), 6);
    ASSERT_EQ(libusb_control_transfer(h, 0xA1, 3, 0, 0, s, 6, 50), 6);
    // Success is 0 here, since the return value counts data bytes and this download has none.
    ASSERT_EQ(libusb_control_transfer(h, 0x21, 1, 0, 0, nullptr, 0, 50), 0);
    ASSERT_EQ(libusb_control_transfer(h, 0xA1, 3, 0, 0, s, 6, 50), 6);
}

TEST_F(LibusbWorld, LeaveThenResetSucceedsAndTheBootLoaderGoesWhenClosed)
{
    // Must be set before the leave, which is when the world carries it out.
    world_->Command("on-leave plug hid");
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    Leave(h);
    EXPECT_EQ(libusb_reset_device(h), 0) << "the reset after the leave is answered";
    libusb_release_interface(h, 0);
    libusb_close(h);
    // The test's one handle is already closed, so TearDown must not find it again.
    handles_.clear();
    EXPECT_TRUE(BootLoaderCountBecomes(0));
    EXPECT_TRUE(simtest::WaitUntil([&] { return world_->Command("devices").find("hid bus 1") != std::string::npos; }, 3000))
        << "on-leave plugs the application device";
}

TEST_F(LibusbWorld, LeftBootLoaderGoesAfterALingerWhenTheHostHoldsOn)
{
    libusb_device_handle *h = Open();
    ASSERT_NE(h, nullptr);
    Leave(h);
    // h stays open and claimed during the wait, and TearDown closes it later, after the device has
    // gone.
    EXPECT_TRUE(BootLoaderCountBecomes(0, 3000)) << "gone although the handle is still open";
    EXPECT_EQ(GetState(h), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(world_->Command("devices"), "") << "on-leave defaults to none";
}

TEST_F(LibusbWorld, ControlSocketNamesMistakesAndKeepsWorking)
{
    // Caught by hand because the message is checked as well, which EXPECT_THROW does not do.
    // Reaching ADD_FAILURE means the command was accepted.
    try {
        world_->Command("plgu dfu");
        ADD_FAILURE() << "no error for an unknown action";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("unknown action 'plgu'"), std::string::npos) << e.what();
    }
    EXPECT_THROW(world_->Command("fault dfu stall match=NOPE"), std::runtime_error);
    EXPECT_THROW(world_->Command("unplug hid"), std::runtime_error) << "hid is not plugged";
    EXPECT_THROW(world_->Command("flash-read 0x07000000 4"), std::runtime_error) << "outside the flash";
    // Sent after four rejected commands, so a proper answer shows that errors do not end the
    // connection.
    std::string devices = world_->Command("devices");
    EXPECT_NE(devices.find("dfu1 bus 1 device"), std::string::npos) << devices;
    EXPECT_NE(devices.find("serial TOLVANESIM0001"), std::string::npos) << devices;
    auto t0 = std::chrono::steady_clock::now();
    world_->Command("wait 50");
    // Command comes back once the wait is over, so the time passes inside the call.
    EXPECT_GE(simtest::MsSince(t0), 45.0);
    std::vector<uint8_t> bytes = simtest::RandomBytes(300, 7);
    world_->SetFlash(0x08040000, bytes);
    EXPECT_EQ(world_->ReadFlash(0x08040000, bytes.size()), bytes);
}

}  // namespace
