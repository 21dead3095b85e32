// TFHid against the simulated application device, through the real HIDAPI (hidraw):
// the device list (also of a device with two collections), open, write and read, a
// read with nothing waiting, and the removal notice on the GUI thread (once per USB
// device, also for one with two collections or two interfaces).
#include "FHid.h"
#include "HidTestSupport.h"
#include "HidSimSupport.h"
#include "TThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <unistd.h>
#include <memory>

using Clock = std::chrono::steady_clock;

namespace {

class FHidDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim --hid";
        folder = std::make_unique<hidtest::WorkingFolder>();
        world = std::make_unique<sim::SimClient>();
        hidtest::ResetWorld(*world);
    }

    std::vector<TFHidDevice> Ours(TFHid &hid)
    {
        std::vector<TFHidDevice> ours;
        for (const TFHidDevice &d : hid.Enumerate(0, 0))
            if (d.Vendor == 0x7C4E && d.Product == 0x000A)
                ours.push_back(d);
        return ours;
    }

    std::unique_ptr<hidtest::WorkingFolder> folder;
    std::unique_ptr<sim::SimClient> world;
};

TEST_F(FHidDevice, EnumerateGivesTheDeviceRecord)
{
    TFHid hid;
    auto ours = Ours(hid);
    ASSERT_EQ(ours.size(), 1u);
    const TFHidDevice &d = ours[0];
    EXPECT_EQ(d.DevicePath.rfind("/dev/hidraw", 0), 0u) << d.DevicePath;
    EXPECT_EQ(d.SerialNumber, "TOLVANE0001");
    EXPECT_EQ(d.UsagePage, 0xFF00);
    EXPECT_FALSE(d.ProductName.empty());

    // Filtering by IDs gives the same record; other IDs give nothing.
    auto filtered = hid.Enumerate(0x7C4E, 0x000A);
    ASSERT_EQ(filtered.size(), 1u);
    EXPECT_EQ(filtered[0].DevicePath, d.DevicePath);
    EXPECT_TRUE(hid.Enumerate(0x7C4E, 0x7FFF).empty());

    world->Command("unplug hid");
    EXPECT_TRUE(Ours(hid).empty());
    world->Command("plug hid");
    auto again = Ours(hid);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].DevicePath, d.DevicePath) << "each plug is a new hidraw node";
}

TEST_F(FHidDevice, TwoCollectionsAreListedTwiceWithTheSameIdsAndPath)
{
    world->Command("unplug hid");
    world->Command("plug hid collections=2");
    TFHid hid;
    for (const auto &list : {Ours(hid), hid.Enumerate(0x7C4E, 0x000A)}) {
        ASSERT_EQ(list.size(), 2u) << "one record per top-level collection";
        const TFHidDevice &a = list[0], &b = list[1];
        EXPECT_EQ(a.DevicePath.rfind("/dev/hidraw", 0), 0u) << a.DevicePath;
        EXPECT_EQ(b.DevicePath, a.DevicePath);
        EXPECT_EQ(b.Vendor, a.Vendor);
        EXPECT_EQ(b.Product, a.Product);
        EXPECT_EQ(a.SerialNumber, "TOLVANE0001");
        EXPECT_EQ(b.SerialNumber, a.SerialNumber);
        EXPECT_EQ(b.Manufacturer, a.Manufacturer);
        EXPECT_EQ(b.ProductName, a.ProductName);
        // The collections tell them apart, the protocol's first.
        EXPECT_EQ(a.UsagePage, 0xFF00);
        EXPECT_EQ(b.UsagePage, 0xFF01);
    }

    // Opening by IDs and serial takes the device once; the protocol's reports work.
    ASSERT_NO_THROW(hid.Open(0x7C4E, 0x000A, "TOLVANE0001"));
    EXPECT_EQ(world->Command("hid-opens"), "1 1");
    uint8_t status[65] = {0x00, 0xFA, 0xFE};
    EXPECT_EQ(hid.Write(status, 65), 65);
    uint8_t reply[64];
    ASSERT_EQ(hid.ReadTimeout(reply, 64, testtime::Ms(2000)), 64);
    EXPECT_EQ(reply[5], 0xBC);
}

TEST_F(FHidDevice, RemovalOfATwoCollectionDeviceIsNoticedOnce)
{
    world->Command("unplug hid");
    world->Command("plug hid collections=2");
    TFHid hid;
    ASSERT_EQ(Ours(hid).size(), 2u);
    std::vector<std::string> names;
    hid.SetOnDeviceRemoved([&](TFHid *, const std::string &name) { names.push_back(name); });
    hidtest::RunEventsUntil([] { return false; }, 150);
    world->Command("unplug hid");
    ASSERT_TRUE(hidtest::RunEventsUntil([&] { return !names.empty(); }, 2000));
    // Two records left the list, but one device: one notice.
    hidtest::RunEventsUntil([] { return false; }, 350);
    EXPECT_EQ(names.size(), 1u);
    EXPECT_NE(names[0].find("VID_7C4E"), std::string::npos) << names[0];
}

// Two interfaces are two hidraw nodes of one USB device: their removal is one notice,
// named by the first interface's node; each later removal of the device is one more.
TEST_F(FHidDevice, RemovalOfATwoInterfaceDeviceIsNoticedOnce)
{
    world->Command("unplug hid");
    std::string answer = world->Command("plug hid interfaces=2");
    TFHid hid;
    auto ours = Ours(hid);
    ASSERT_EQ(ours.size(), 2u) << answer;
    ASSERT_NE(ours[0].DevicePath, ours[1].DevicePath) << "one node per interface";
    std::vector<std::string> names;
    hid.SetOnDeviceRemoved([&](TFHid *, const std::string &name) { names.push_back(name); });
    hidtest::RunEventsUntil([] { return false; }, 150);

    for (int round = 1; round <= 2; ++round) {
        world->Command("unplug hid");
        ASSERT_TRUE(hidtest::RunEventsUntil([&] { return names.size() >= static_cast<size_t>(round); }, 2000));
        hidtest::RunEventsUntil([] { return false; }, 350);
        ASSERT_EQ(names.size(), static_cast<size_t>(round)) << "one notice per removed device";
        EXPECT_EQ(names.back(), ours[0].DevicePath + " USB\\VID_7C4E&PID_000A");
        if (round == 1) {
            answer = world->Command("plug hid interfaces=2");
            ours = Ours(hid);
            ASSERT_EQ(ours.size(), 2u) << answer;
            hidtest::RunEventsUntil([] { return false; }, 250);
        }
    }
}

TEST_F(FHidDevice, OpenWriteAndRead)
{
    TFHid hid;
    EXPECT_THROW(hid.Open(0x7C4E, 0x000A, "NOTTHISONE"), EFHidError);
    ASSERT_NO_THROW(hid.Open(0x7C4E, 0x000A, "TOLVANE0001"));
    ASSERT_TRUE(hid.IsOpen());
    hid.SetBlockingMode(false);

    // Nothing waits: Read returns 0 at once.
    uint8_t reply[64];
    auto before = Clock::now();
    EXPECT_EQ(hid.Read(reply, 64), 0);
    EXPECT_EQ(hid.ReadTimeout(reply, 64, 0), 0);
    EXPECT_LT(Clock::now() - before, testtime::Scaled(std::chrono::milliseconds(50)));

    world->Mark();
    uint8_t status[65] = {0x00, 0xFA, 0xFE};
    EXPECT_EQ(hid.Write(status, 65), 65);
    int n = hid.ReadTimeout(reply, 64, testtime::Ms(2000));
    ASSERT_EQ(n, 64);
    const uint8_t ack[6] = {0xAC, 0xAC, 0x00, 0x00, 0x00, 0xBC};
    EXPECT_EQ(std::memcmp(reply, ack, 6), 0);

    // The device saw exactly the 65 bytes, report ID first.
    bool seen = false;
    for (const auto &e : world->TranscriptSinceMark()) {
        if (e.dev == "hid" && e.kind == "out") {
            ASSERT_EQ(e.data.size(), 65u);
            EXPECT_EQ(e.data[0], 0x00);
            EXPECT_EQ(e.data[1], 0xFA);
            EXPECT_EQ(e.data[2], 0xFE);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);

    // Blocking mode: Read waits for the reply.
    hid.SetBlockingMode(true);
    EXPECT_EQ(hid.Write(status, 65), 65);
    EXPECT_EQ(hid.Read(reply, 64), 64);
    hid.SetBlockingMode(false);
    EXPECT_EQ(hid.Read(reply, 64), 0);

    hid.Close();
    EXPECT_FALSE(hid.IsOpen());
    EXPECT_THROW(hid.Read(reply, 64), EFHidError);
}

TEST_F(FHidDevice, OpenOfADeniedNodeRaises)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens a denied node; this case runs with tolvane-sim --as-user";
    world->Command("deny hid");
    TFHid hid;
    // Listed, but not to be opened; many attempts, as the worker makes, stay harmless.
    EXPECT_EQ(Ours(hid).size(), 1u);
    for (int attempt = 0; attempt < 120; ++attempt) {
        try {
            hid.Open(0x7C4E, 0x000A, "");
            FAIL() << "opened a denied node";
        } catch (const EFHidError &e) {
            ASSERT_STREQ(e.what(), "Can't open HID device");
        }
    }
    world->Command("grant hid");
    EXPECT_NO_THROW(hid.Open(0x7C4E, 0x000A, ""));
}

TEST_F(FHidDevice, ReadAfterUnplugIsAnError)
{
    TFHid hid;
    hid.Open(0x7C4E, 0x000A, "");
    hid.SetBlockingMode(false);
    world->Command("unplug hid");
    uint8_t reply[64];
    // The node is gone: an error, not "nothing yet", and no crash.
    int n = hid.ReadTimeout(reply, 64, testtime::Ms(200));
    EXPECT_EQ(n, -1);
}

TEST_F(FHidDevice, RemovalNoticeRunsOnTheGuiThreadOncePerDevice)
{
    TFHid hid;
    std::vector<std::string> names;
    bool offGuiThread = false;
    Clock::time_point noticed{};
    hid.SetOnDeviceRemoved([&](TFHid *sender, const std::string &name) {
        EXPECT_EQ(sender, &hid);
        if (!TThread::IsMainThread())
            offGuiThread = true;
        names.push_back(name);
        noticed = Clock::now();
    });
    hidtest::RunEventsUntil([] { return false; }, 150);
    ASSERT_TRUE(names.empty());

    auto removed = Clock::now();
    world->Command("unplug hid");
    ASSERT_TRUE(hidtest::RunEventsUntil([&] { return !names.empty(); }, 2000));
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(noticed - removed);
    std::printf("removal noticed after %lld ms\n", static_cast<long long>(latency.count()));
    // The list is looked at every 200 ms at most; the GUI thread's turn comes on top.
    EXPECT_LE(latency, std::chrono::milliseconds(200) + testtime::Scaled(std::chrono::milliseconds(50)));
    EXPECT_FALSE(offGuiThread);
    EXPECT_NE(names[0].find("VID_7C4E"), std::string::npos) << names[0];
    EXPECT_NE(names[0].find("PID_000A"), std::string::npos) << names[0];
    EXPECT_EQ(names[0].rfind("/dev/hidraw", 0), 0u) << names[0];

    // Once: nothing more while the device stays away, one more after a replug and
    // another removal.
    hidtest::RunEventsUntil([] { return false; }, 350);
    EXPECT_EQ(names.size(), 1u);
    world->Command("plug hid");
    hidtest::RunEventsUntil([] { return false; }, 250);
    world->Command("unplug hid");
    ASSERT_TRUE(hidtest::RunEventsUntil([&] { return names.size() == 2; }, 2000));
    EXPECT_NE(names[1], names[0]);
}

TEST_F(FHidDevice, RemovalNoticeStopsWhenTheInstanceIsFreed)
{
    int calls = 0;
    auto hid = std::make_unique<TFHid>();
    hid->SetOnDeviceRemoved([&](TFHid *, const std::string &) { ++calls; });
    hidtest::RunEventsUntil([] { return false; }, 150);
    world->Command("unplug hid");
    // Freed while its notice waits in the GUI thread's queue.
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(250)));
    hid.reset();
    hidtest::RunEventsUntil([] { return false; }, 300);
    EXPECT_EQ(calls, 0);
}

}  // namespace
