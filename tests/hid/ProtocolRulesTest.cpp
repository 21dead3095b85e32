// The pure rules of the firmware transfer: checksum, blocks, progress, the removal
// markers, and loading an image that the program does not carry.
#include "ThreadHIDProgrammer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

using namespace hidprog;

namespace {

// Checks the transfer rules on fixed inputs, with no device attached. Tables of cases are fed to
// single functions and the results compared with worked values. The removal and loading tests work
// through RunState, the state they share with the worker code, so each sets the fields it later
// reads. Bytes makes input for the checksum tests, and NoHost lets a worker be built without a
// real host.
std::vector<uint8_t> Bytes(const char *text)
{
    // strlen leaves out the terminating zero, so "1234567" gives 7 bytes, not 8.
    return std::vector<uint8_t>(text, text + std::strlen(text));
}

TEST(FirmwareCrc32, KnownValues)
{
    // The header's checksum is CRC-32/MPEG-2 of the bytes with each 4-byte group taken
    // in reverse order: "43218765" read that way is "12345678".
    EXPECT_EQ(FirmwareCrc32(Bytes("12345678").data(), 2), 0xFEFC54F9u);
    EXPECT_EQ(FirmwareCrc32(Bytes("43218765").data(), 2), 0x49E3C2FBu);  // MPEG-2 of "12345678"
    // The second argument counts 4-byte words. With none, the start value comes back unchanged,
    // and the pointer must not be read, since data() of an empty vector may be null.
    EXPECT_EQ(FirmwareCrc32(Bytes("").data(), 0), 0xFFFFFFFFu);
    EXPECT_EQ(FirmwareCrc32(std::vector<uint8_t>(8, 0).data(), 2), 0x6904BB59u);
}

TEST(FirmwareCrc32, CoversWholeWordsOnly)
{
    // An image of 7 bytes: the header's checksum covers one word, the rest is left out.
    auto seven = Bytes("1234567");
    auto four = Bytes("1234");
    EXPECT_EQ(FirmwareCrc32(seven.data(), static_cast<uint32_t>(seven.size()) / 4),
              FirmwareCrc32(four.data(), 1));
    EXPECT_EQ(FirmwareCrc32(four.data(), 1), 0xC2091428u);
}

TEST(Blocks, CountsRoundUp)
{
    // 212960 / 60 is 3549.33, so 3550 blocks; 60 and 61 sit on either side of the first boundary,
    // and size 0 needs no block.
    struct Case { uint32_t size, blocks; } cases[] = {
        {212960, 3550}, {413616, 6894}, {60, 1}, {61, 2}, {119, 2}, {120, 2}, {1, 1}, {0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BlockCountFor(c.size), c.blocks) << c.size;
}

TEST(Blocks, LastBlockIsPaddedWithZeros)
{
    // 3549 full blocks hold 212940 bytes, which leaves 20 of 212960 for the last one. 120 divides
    // evenly, so its last block is full and has no padding.
    struct Case { uint32_t size, imageBytesInLast; } cases[] = {{212960, 20}, {413616, 36}, {120, 60}};
    for (const auto &c : cases) {
        std::vector<uint8_t> image(c.size);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i * 7 + 1) | 1;  // never 0
        // The size must not be 0 here: a count of 0 minus 1 would wrap around in the unsigned
        // type.
        uint32_t last = BlockCountFor(c.size) - 1;
        uint8_t report[kReportSize];
        // The 0x55 fill exposes a byte that BuildBlockReport leaves unwritten, which a zeroed
        // buffer would pass off as padding.
        std::memset(report, 0x55, sizeof report);
        BuildBlockReport(report, image.data(), c.size, last, last * kBlockBytes);
        EXPECT_EQ(report[0], 0x00);
        EXPECT_EQ(report[1], 0xDA);
        // Index 3549 is 0x0DDD, so the three bytes are DD, 0D, 00.
        EXPECT_EQ(report[2] | report[3] << 8 | report[4] << 16, static_cast<int>(last));
        for (uint32_t i = 0; i < kBlockBytes; ++i) {
            if (i < c.imageBytesInLast)
                EXPECT_EQ(report[5 + i], image[last * kBlockBytes + i]) << c.size << " byte " << i;
            else
                EXPECT_EQ(report[5 + i], 0) << c.size << " byte " << i;
        }
    }
}

TEST(Blocks, IndexIsThreeBytesLowFirst)
{
    // No image byte is 0, so a zero in the payload can only be padding.
    std::vector<uint8_t> image(60, 0xEE);
    uint8_t report[kReportSize];
    // The index has four significant bytes but the report has room for three, so the top 0x01 is
    // dropped. The image offset is a separate argument and is not derived from the index.
    BuildBlockReport(report, image.data(), 60, 0x01234567, 0);
    EXPECT_EQ(report[2], 0x67);
    EXPECT_EQ(report[3], 0x45);
    EXPECT_EQ(report[4], 0x23);
    // Offset past the image: all padding.
    BuildBlockReport(report, image.data(), 60, 1, 60);
    for (uint32_t i = 0; i < kBlockBytes; ++i)
        EXPECT_EQ(report[5 + i], 0);
}

TEST(Progress, BlockValue)
{
    // The expected value is 100 / (blocks + 1) * index, rounded up. Index 3 of 3 gives 100 / 4 * 3
    // = 75, while 3549 of 3550 gives 99.94 and so 100.
    struct Case { uint32_t index, blocks; int32_t value; } cases[] = {
        {0, 3550, 0},
        {1, 3550, 1},       // 0.028... rounds up
        {3549, 3550, 100},  // the last block of the first image
        {6893, 6894, 100},
        {3, 3, 75},
        {2, 3, 50},
        // 100/22*11 is 50.00000000000001 in double precision but exactly 50 in single:
        // the value is rounded to single precision before it is rounded up.
        {11, 21, 50},
        {11, 43, 25},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BlockProgressValue(c.index, c.blocks), c.value) << c.index << "/" << c.blocks;
}

TEST(Progress, PhaseFormula)
{
    // Each phase starts where the one before it ends: 10, 35, 45, 70. Phase 0 adds a quarter of
    // the value, so 99 gives 10 + 24 = 34; phase 1 adds one per 500 and stops at 45; phase 3 stops
    // at 99. A phase outside 0 to 3 returns the current progress.
    struct Case { int32_t phase, value, current, progress; } cases[] = {
        {0, 0, 0, 10},     {0, 99, 0, 34},     {0, 100, 0, 35},
        {1, 0, 0, 35},     {1, 499, 0, 35},    {1, 500, 0, 36},  {1, 5000, 0, 45}, {1, 60001, 0, 45},
        {2, 0, 0, 45},     {2, 100, 0, 70},
        {3, 0, 0, 70},     {3, 266, 0, 70}, {3, 267, 0, 71},  {3, 8000, 0, 99}, {3, 60001, 0, 99},
        {4, 100, 42, 42},  {-1, 100, 17, 17},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ProgressFor(c.phase, c.value, c.current), c.progress) << "phase " << c.phase << " value " << c.value;
}

TEST(RemovalNotice, MarkersInAnyCase)
{
    // The near misses change only the PID or only the VID, so both markers must match.
    struct Case { const char *name; bool ours; } cases[] = {
        {"/dev/hidraw3 USB\\VID_7C4E&PID_000A", true},
        {"\\\\?\\hid#vid_7c4e&pid_000a#7&1a2b3c&0&0000#{4d1e55b2}", true},
        {"/dev/hidraw0 USB\\Vid_7c4E&Pid_000a", true},
        {"/dev/hidraw1 USB\\VID_7C4E&PID_000B", false},
        {"/dev/hidraw1 USB\\VID_046D&PID_000A", false},
        {"/dev/hidraw1 USB\\VID_046D&PID_C52B", false},
        {"", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(IsTolvaneDeviceName(c.name), c.ours) << c.name;
        // Cleared for each name, because the handler leaves the flag alone when the name is not
        // ours and an earlier match would show through.
        RunState.DeviceRemovedFlag = false;
        ThreadHIDProgrammer::HidDeviceRemoved(nullptr, c.name);
        EXPECT_EQ(RunState.DeviceRemovedFlag.load(), c.ours) << c.name;
    }
    // Another device's removal leaves a set flag set.
    RunState.DeviceRemovedFlag = true;
    ThreadHIDProgrammer::HidDeviceRemoved(nullptr, "/dev/hidraw1 USB\\VID_046D&PID_C52B");
    EXPECT_TRUE(RunState.DeviceRemovedFlag.load());
}

class NoHost : public THidProgrammerHost {
public:
    void SetProgressValue(int) override {}
    void SetWorkerBusy(int) override {}
    void ShowErrorCode(int) override {}
    void EnterReconnectStep() override {}
    void HidProgrammingSucceeded() override {}
};

TEST(LoadFirmware, MissingResourceKeepsThePreviousImage)
{
    // This test program carries no firmware images.
    NoHost host;
    ThreadHIDProgrammer worker(host);
    // A recognisable image is put in place first, so that a failed load which cleared or replaced
    // it would be seen.
    RunState.FirmwareImage = {1, 2, 3};
    RunState.FirmwareSize = 3;
    EXPECT_EQ(worker.LoadFirmware(false), kResourceMissing);
    EXPECT_EQ(worker.LoadFirmware(true), kResourceMissing);
    EXPECT_EQ(RunState.FirmwareSize, 3u);
    EXPECT_EQ(RunState.FirmwareImage, (std::vector<uint8_t>{1, 2, 3}));
}

// The worker is freshly built and never connected. Each step must report that as EFHidError;
// another exception type, or a normal return, fails the test.
TEST(Protocol, StepsWithoutConnectionFailWithoutCrashing)
{
    NoHost host;
    ThreadHIDProgrammer worker(host);
    EXPECT_THROW(worker.QueryStatus(), EFHidError);
    EXPECT_THROW(worker.SendImageBlocks(), EFHidError);
    EXPECT_THROW(worker.WaitForCompletion(false), EFHidError);
}

}  // namespace
