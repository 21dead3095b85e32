// A firmware resource that is missing or empty ends the run with 0x0016 at the pass
// that needs it. Built twice: once carrying a small first image and an empty second
// one (TEST_EMPTY_SECOND_IMAGE), once carrying no images at all.
#include "HidTestSupport.h"
#include "Platform.h"
#include "HidSimSupport.h"
#include "ThreadHIDProgrammer.h"

#include <gtest/gtest.h>

#include <memory>

using namespace hidprog;

namespace {

class FirmwareResource : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim --hid";
        folder = std::make_unique<hidtest::WorkingFolder>();
        world = std::make_unique<sim::SimClient>();
        hidtest::ResetWorld(*world);
        imagesBefore = std::atoi(world->Command("hid-images").c_str());
        world->Mark();
    }

    int Count(const std::string &req)
    {
        int n = 0;
        for (const auto &e : transcript)
            if (e.dev == "hid" && e.kind == "out" && e.req == req)
                ++n;
        return n;
    }

    std::unique_ptr<hidtest::WorkingFolder> folder;
    std::unique_ptr<sim::SimClient> world;
    std::vector<sim::TranscriptEntry> transcript;
    int imagesBefore = 0;
};

#ifdef TEST_EMPTY_SECOND_IMAGE

TEST_F(FirmwareResource, LoadGivesTheSizeOrZero)
{
    hidtest::TestHost host;
    ThreadHIDProgrammer worker(host);
    EXPECT_EQ(worker.LoadFirmware(false), 150);
    EXPECT_EQ(RunState.FirmwareSize, 150u);
    EXPECT_EQ(RunState.FirmwareImage.size(), 150u);
    EXPECT_EQ(worker.LoadFirmware(true), 0);
    EXPECT_EQ(RunState.FirmwareSize, 0u);
    EXPECT_TRUE(RunState.FirmwareImage.empty());
}

TEST_F(FirmwareResource, EmptySecondImageEndsTheSecondPass)
{
    hidtest::TestHost host;
    ASSERT_TRUE(hidtest::RunWorker(host, 30000));
    ASSERT_EQ(host.codes, std::vector<int>{kCodeFirmware});
    EXPECT_EQ(host.calls.back(), "code=0x0016");
    EXPECT_EQ(host.calls[host.calls.size() - 2], "busy=0");

    // The first pass went through with the small image; the second loads its image
    // before its status query, so it stopped before sending anything.
    auto images = world->HidImages();
    ASSERT_EQ(images.size(), size_t(imagesBefore) + 1);
    auto small = platform::FindEmbeddedResource("FWCLEARED");
    ASSERT_TRUE(small);
    EXPECT_TRUE(images.back() == std::vector<uint8_t>(small->begin(), small->end()));
    transcript = world->TranscriptSinceMark();
    EXPECT_EQ(Count("status"), 1);
    EXPECT_EQ(Count("boot"), 1);
    EXPECT_EQ(Count("header"), 1);
    EXPECT_EQ(Count("completion"), 1);
}

#else

TEST_F(FirmwareResource, MissingFirstImageEndsTheFirstPass)
{
    hidtest::TestHost host;
    ASSERT_TRUE(hidtest::RunWorker(host, 30000));
    ASSERT_EQ(host.codes, std::vector<int>{kCodeFirmware});
    EXPECT_EQ(host.progress, std::vector<int>{10});
    // The first pass queries the status before loading: that went out, nothing else.
    transcript = world->TranscriptSinceMark();
    EXPECT_EQ(Count("status"), 1);
    EXPECT_EQ(Count("boot"), 0);
    EXPECT_EQ(Count("header"), 0);
}

#endif

}  // namespace
