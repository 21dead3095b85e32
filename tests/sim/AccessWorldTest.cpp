// A program that is not root is denied the device nodes and then granted them, which is
// what a missing and then installed driver (udev rule) looks like on Linux: libusb_open
// fails with LIBUSB_ERROR_ACCESS, hid_open fails, and both work after "grant".
// Runs inside tolvane-sim --dfu --hid --as-user nobody when the tests run as root.
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <libusb-1.0/libusb.h>

#include <unistd.h>

#include "SimClient.h"
#include "TestTime.h"

namespace {

class AccessWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim --dfu --hid";
        ASSERT_NE(geteuid(), 0u) << "these checks mean something only for a program that is not root";
        world_ = std::make_unique<sim::SimClient>();
    }
    std::unique_ptr<sim::SimClient> world_;
};

TEST_F(AccessWorld, BootLoaderDeniedThenGranted)
{
    libusb_context *ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0) << "the testbed must be usable by this user";
    auto openFirst = [&](libusb_device_handle **h) {
        libusb_device **list = nullptr;
        ssize_t n = libusb_get_device_list(ctx, &list);
        int r = LIBUSB_ERROR_NOT_FOUND;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor == 0x0483 && d.idProduct == 0xDF11) {
                r = libusb_open(list[i], h);
                break;
            }
        }
        libusb_free_device_list(list, 1);
        return r;
    };
    libusb_device_handle *h = nullptr;
    world_->Command("deny dfu");
    EXPECT_EQ(openFirst(&h), LIBUSB_ERROR_ACCESS);
    world_->Command("grant dfu");
    ASSERT_EQ(openFirst(&h), 0);
    uint8_t status[6];
    EXPECT_EQ(libusb_control_transfer(h, 0xA1, 3, 0, 0, status, 6, 1000), 6);
    libusb_close(h);
    libusb_exit(ctx);
}

TEST_F(AccessWorld, ApplicationDeviceDeniedThenGranted)
{
    ASSERT_EQ(hid_init(), 0);
    hid_device_info *list = hid_enumerate(0x7C4E, 0x000A);
    ASSERT_NE(list, nullptr) << "enumeration works for this user";
    hid_free_enumeration(list);
    world_->Command("deny hid");
    EXPECT_EQ(hid_open(0x7C4E, 0x000A, nullptr), nullptr);
    world_->Command("grant hid");
    hid_device *d = hid_open(0x7C4E, 0x000A, nullptr);
    ASSERT_NE(d, nullptr);
    unsigned char report[65] = {0x00, 0xFA, 0xFE};
    EXPECT_EQ(hid_write(d, report, sizeof(report)), 65);
    unsigned char reply[64];
    EXPECT_EQ(hid_read_timeout(d, reply, sizeof(reply), testtime::Ms(2000)), 64);
    hid_close(d);
    hid_exit();
}

}  // namespace
