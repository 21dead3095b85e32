// The application device as the real HIDAPI (hidraw) sees it through the world:
// enumeration, open and strings, a device with two top-level collections listed twice,
// a device with two interfaces listed once per interface node,
// a write and its reply with the transcript, reads that really wait, torn and late
// replies, and unplugs seen as errors with a new node after the replug. Runs inside
// tolvane-sim --hid, one world per test case.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include <chrono>
#include <string>
#include <vector>

#include "SimClient.h"
#include "SimTestSupport.h"

namespace {

// Runs HIDAPI calls against a simulated device while text commands sent through world_ plug it,
// unplug it or make it misbehave. The fixture gives each test a fresh client and HIDAPI session,
// and dev_ holds the handle on which the effects show. The usual probe is the status query, a
// 65-byte write answered by a 64-byte report unless a fault changes that. A plug option or fault
// has to be in place before the enumeration or write it should affect. The fixed node names rely
// on each test starting in a new world, where the first node is /dev/hidraw0.
constexpr uint16_t kVid = 0x7C4E, kPid = 0x000A;

class HidapiWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here skips the test body, but gtest still runs TearDown, so TearDown has
        // to cope with members that were not set.
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim --hid";
        world_ = std::make_unique<sim::SimClient>();
        ASSERT_EQ(hid_init(), 0);
    }
    void TearDown() override
    {
        // Closes whatever the test left open, before the library shuts down. A test that closes
        // dev_ itself must set it back to null, or the handle is closed twice.
        if (dev_ != nullptr) hid_close(dev_);
        hid_exit();
    }

    // Gives one entry per enumeration record, not per node, so a node with two collections would
    // appear twice. Nothing plugged gives a null list and an empty vector.
    std::vector<std::string> Paths()
    {
        std::vector<std::string> out;
        hid_device_info *list = hid_enumerate(kVid, kPid);
        // The path is copied into a string because the record that owns it is freed before the
        // return.
        for (auto *d = list; d != nullptr; d = d->next) out.emplace_back(d->path);
        hid_free_enumeration(list);
        return out;
    }

    // Sends the status query (report ID 0, FA FE) and returns the write's result.
    static int SendStatusQuery(hid_device *d)
    {
        // HIDAPI takes the report ID as the first byte, 0 for a device without numbered reports.
        // One ID byte and 64 bytes of payload make 65; the 62 bytes not listed are zero.
        unsigned char report[65] = {0x00, 0xFA, 0xFE};
        return hid_write(d, report, sizeof(report));
    }

    std::unique_ptr<sim::SimClient> world_;
    hid_device *dev_ = nullptr;
};

TEST_F(HidapiWorld, EnumeratesWithIdsSerialStringsAndUsagePage)
{
    // Zero for both IDs matches any HID device, so the check on next also shows that nothing else
    // is plugged in this world.
    hid_device_info *list = hid_enumerate(0, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr) << "one collection";
    EXPECT_EQ(list->vendor_id, kVid);
    EXPECT_EQ(list->product_id, kPid);
    EXPECT_EQ(std::string(list->path), "/dev/hidraw0");
    EXPECT_EQ(std::wstring(list->serial_number), L"TOLVANE0001");
    EXPECT_EQ(std::wstring(list->manufacturer_string), L"Tolvane");
    EXPECT_EQ(list->usage_page, 0xFF00);
    EXPECT_EQ(list->interface_number, 0);
    hid_free_enumeration(list);

    dev_ = hid_open(kVid, kPid, L"TOLVANE0001");
    ASSERT_NE(dev_, nullptr) << "open by serial";
    wchar_t text[64] = {0};
    // Found through the node's device number: this is what fstat() on the handle gives.
    ASSERT_EQ(hid_get_serial_number_string(dev_, text, 64), 0);
    EXPECT_EQ(std::wstring(text), L"TOLVANE0001");
}

TEST_F(HidapiWorld, TwoCollectionsAreTwoRecordsOfOneNode)
{
    // The device plugged at the start has one collection, so it must go before the variant is
    // plugged. The new plug takes the next node number, hence hidraw1.
    world_->Command("unplug hid");
    const std::string answer = world_->Command("plug hid collections=2");
    EXPECT_NE(answer.find("node /dev/hidraw1"), std::string::npos) << answer;

    struct Record {
        std::string path;
        uint16_t vid, pid, page, usage;
        std::wstring serial;
        int interface;
    };
    // Copying the strings lets the list be freed before the assertions, which may leave the test
    // early.
    std::vector<Record> records;
    hid_device_info *list = hid_enumerate(0, 0);
    // A record may come without a serial number, and building a wstring from null is undefined, so
    // null becomes an empty string.
    for (auto *d = list; d != nullptr; d = d->next)
        records.push_back({d->path, d->vendor_id, d->product_id, d->usage_page, d->usage,
                           d->serial_number ? d->serial_number : L"", d->interface_number});
    hid_free_enumeration(list);
    ASSERT_EQ(records.size(), 2u) << "one record per top-level collection";
    for (const Record &r : records) {
        EXPECT_EQ(r.path, "/dev/hidraw1");
        EXPECT_EQ(r.vid, kVid);
        EXPECT_EQ(r.pid, kPid);
        EXPECT_EQ(r.serial, L"TOLVANE0001");
        EXPECT_EQ(r.interface, 0);
        EXPECT_EQ(r.usage, 1);
    }
    // In the descriptor's order: the protocol's collection first.
    EXPECT_EQ(records[0].page, 0xFF00);
    EXPECT_EQ(records[1].page, 0xFF01);

    // hid_open takes the first: the protocol works through it, on one handle.
    EXPECT_EQ(world_->Command("hid-opens"), "0 0");
    dev_ = hid_open(kVid, kPid, L"TOLVANE0001");
    ASSERT_NE(dev_, nullptr);
    // Read with the values before and after: "0 0" despite the enumeration, "1 1" while open, "1
    // 0" once closed. The first number counts opens so far, the second the handles open now.
    EXPECT_EQ(world_->Command("hid-opens"), "1 1");
    ASSERT_EQ(SendStatusQuery(dev_), 65);
    unsigned char reply[64] = {0};
    ASSERT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(2000)), 64);
    EXPECT_EQ(reply[5], 0xBC);
    hid_close(dev_);
    // Keeps TearDown from closing the same handle again.
    dev_ = nullptr;
    EXPECT_TRUE(simtest::WaitUntil([&] { return world_->Command("hid-opens") == "1 0"; }, 2000))
        << world_->Command("hid-opens");

    // The count belongs to the plug: a plain replug has one collection again.
    world_->Command("unplug hid");
    world_->Command("plug hid");
    list = hid_enumerate(kVid, kPid);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->next, nullptr);
    EXPECT_EQ(list->usage_page, 0xFF00);
    hid_free_enumeration(list);
}

TEST_F(HidapiWorld, TwoInterfacesAreTwoNodesOfOneDevice)
{
    world_->Command("unplug hid");
    const std::string answer = world_->Command("plug hid interfaces=2");

    struct Record {
        std::string path;
        uint16_t vid, pid, page;
        std::wstring serial;
        int interface;
    };
    std::vector<Record> records;
    hid_device_info *list = hid_enumerate(0, 0);
    for (auto *d = list; d != nullptr; d = d->next)
        records.push_back({d->path, d->vendor_id, d->product_id, d->usage_page,
                           d->serial_number ? d->serial_number : L"", d->interface_number});
    hid_free_enumeration(list);
    // Fatal, because the checks below index records[0] and records[1].
    ASSERT_EQ(records.size(), 2u) << answer;
    // The plug's answer names both nodes, the first interface's first.
    EXPECT_NE(answer.find("node " + records[0].path + " node " + records[1].path), std::string::npos) << answer;
    EXPECT_NE(records[0].path, records[1].path);
    for (const Record &r : records) {
        EXPECT_EQ(r.vid, kVid);
        EXPECT_EQ(r.pid, kPid);
        EXPECT_EQ(r.serial, L"TOLVANE0001");
    }
    // The first interface, listed first, is the protocol's.
    EXPECT_EQ(records[0].interface, 0);
    EXPECT_EQ(records[1].interface, 1);
    EXPECT_EQ(records[0].page, 0xFF00);
    EXPECT_EQ(records[1].page, 0xFF02);

    dev_ = hid_open(kVid, kPid, L"TOLVANE0001");
    ASSERT_NE(dev_, nullptr);
    ASSERT_EQ(SendStatusQuery(dev_), 65);
    unsigned char reply[64] = {0};
    ASSERT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(2000)), 64);
    EXPECT_EQ(reply[5], 0xBC);
    // The second interface has its own node, which takes no output reports.
    hid_device *second = hid_open_path(records[1].path.c_str());
    ASSERT_NE(second, nullptr);
    // The handle itself opened, so the negative result comes from the write being refused. This
    // handle is not in dev_, so the test closes it itself.
    EXPECT_LT(SendStatusQuery(second), 0);
    hid_close(second);

    // Unplugged, both nodes go; the count belongs to the plug: a plain replug has one.
    world_->Command("unplug hid");
    // dev_ is still open on the first node here. An open handle does not keep the device in the
    // enumeration.
    EXPECT_TRUE(Paths().empty());
    world_->Command("plug hid");
    const auto paths = Paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_NE(paths[0], records[0].path);
    EXPECT_NE(paths[0], records[1].path);
}

TEST_F(HidapiWorld, WriteGetsItsReplyAndBothAreInTheTranscript)
{
    dev_ = hid_open(kVid, kPid, nullptr);
    ASSERT_NE(dev_, nullptr);
    // Marked after the open, so the transcript below holds just the query and its reply.
    world_->Mark();
    ASSERT_EQ(SendStatusQuery(dev_), 65);
    unsigned char reply[64] = {0};
    ASSERT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(2000)), 64);
    const unsigned char ack[6] = {0xAC, 0xAC, 0x00, 0x00, 0x00, 0xBC};
    EXPECT_EQ(std::vector<uint8_t>(reply, reply + 6), std::vector<uint8_t>(ack, ack + 6));
    // A read that times out returns 0 and leaves the buffer alone. The last check depends on that,
    // as it compares the same buffer with the transcript.
    EXPECT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(50)), 0) << "one reply only";

    auto t = world_->TranscriptSinceMark();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].kind, "out");
    EXPECT_EQ(t[0].req, "status");
    EXPECT_EQ(t[0].len, 65);
    // The logged write includes the report ID at index 0, so the first payload byte is at index 1
    // and the length is 65. The reply has no ID byte and is logged as 64.
    EXPECT_EQ(t[0].data.at(1), 0xFA);
    EXPECT_EQ(t[1].kind, "in");
    EXPECT_EQ(t[1].len, 64);
    EXPECT_EQ(t[1].data, std::vector<uint8_t>(reply, reply + 64));
}

TEST_F(HidapiWorld, ReadsWaitForReportsAndNonBlockingReadsDoNot)
{
    dev_ = hid_open(kVid, kPid, nullptr);
    ASSERT_NE(dev_, nullptr);
    unsigned char reply[64];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(200)), 0);
    EXPECT_GE(simtest::MsSince(t0), 190.0) << "poll() on the node must really wait";
    // This mode governs hid_read; hid_read_timeout goes by its own argument, which is why the wait
    // above is measured with it.
    ASSERT_EQ(hid_set_nonblocking(dev_, 1), 0);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hid_read(dev_, reply, sizeof(reply)), 0);
    EXPECT_LT(simtest::MsSince(t0), 150.0) << "a non-blocking read with nothing waiting returns at once";
    ASSERT_EQ(SendStatusQuery(dev_), 65);
    // Without blocking, hid_read gives 0 until the reply has arrived, so it is repeated until a
    // whole report comes.
    EXPECT_TRUE(simtest::WaitUntil([&] { return hid_read(dev_, reply, sizeof(reply)) == 64; }, 2000));
}

TEST_F(HidapiWorld, TornAndLateRepliesAsTheFaultsSay)
{
    dev_ = hid_open(kVid, kPid, nullptr);
    ASSERT_NE(dev_, nullptr);
    unsigned char reply[64];
    // The fault cuts the reply to 3 bytes and is then used up: the next query, under the delay
    // fault, gets all 64 bytes again.
    world_->Command("fault hid short-reply match=status value=3");
    ASSERT_EQ(SendStatusQuery(dev_), 65);
    EXPECT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(2000)), 3) << "report boundaries are kept";

    world_->Command("fault hid delay match=status value=150");
    // The clock starts before the write, so the 150 ms delay lies wholly inside the measured time;
    // 140 leaves a 10 ms margin.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(SendStatusQuery(dev_), 65);
    EXPECT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(5000)), 64);
    EXPECT_GE(simtest::MsSince(t0), 140.0);

    // The write still succeeds and just the answer is missing, so the read ends with 0 for a
    // timeout and not with -1 for a lost device.
    world_->Command("fault hid no-reply match=status");
    ASSERT_EQ(SendStatusQuery(dev_), 65);
    EXPECT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(100)), 0);
}

TEST_F(HidapiWorld, UnplugIsAnErrorAndTheReplugIsANewNode)
{
    dev_ = hid_open(kVid, kPid, nullptr);
    ASSERT_NE(dev_, nullptr);
    // The command schedules the unplug for 100 ms later and returns, so the read below is already
    // waiting when the node goes. The 2500 ms bound lies under the read's own 3000 ms timeout.
    world_->Command("at 100 unplug hid");
    unsigned char reply[64];
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(3000)), -1) << "a waiting read wakes with an error";
    EXPECT_LT(simtest::MsSince(t0), 2500.0);
    EXPECT_EQ(SendStatusQuery(dev_), -1);
    // As in the kernel, the node dies first and the sysfs entries go right after.
    EXPECT_TRUE(simtest::WaitUntil([&] { return Paths().empty(); }, 3000));

    world_->Command("plug hid");
    // The number 0 is not used again, although the old handle is still open. Fatal, since the open
    // below uses this path.
    ASSERT_EQ(Paths(), (std::vector<std::string>{"/dev/hidraw1"}));
    EXPECT_EQ(SendStatusQuery(dev_), -1) << "the old handle stays dead";
    hid_device *fresh = hid_open_path("/dev/hidraw1");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(SendStatusQuery(fresh), 65);
    EXPECT_EQ(hid_read_timeout(fresh, reply, sizeof(reply), testtime::Ms(2000)), 64);
    hid_close(fresh);
}

TEST_F(HidapiWorld, UnplugFaultAtTheSecondStatusQuery)
{
    dev_ = hid_open(kVid, kPid, nullptr);
    ASSERT_NE(dev_, nullptr);
    // after=1 lets one matching query pass, so the first gets its reply and the second meets the
    // unplug.
    world_->Command("fault hid unplug match=status after=1");
    unsigned char reply[64];
    ASSERT_EQ(SendStatusQuery(dev_), 65);
    EXPECT_EQ(hid_read_timeout(dev_, reply, sizeof(reply), testtime::Ms(2000)), 64);
    EXPECT_EQ(SendStatusQuery(dev_), -1) << "the device vanished at this write";
    EXPECT_TRUE(simtest::WaitUntil([&] { return Paths().empty(); }, 3000));
}

}  // namespace
