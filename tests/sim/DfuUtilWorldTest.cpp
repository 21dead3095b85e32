// Fidelity against a DfuSe host nobody here wrote: Debian's dfu-util lists the
// simulated boot loader with its memory layout, downloads (with erase, and with
// :leave) and uploads byte-exact, and sees the boot loader gone after the leave.
// Runs inside tolvane-sim --dfu, one world per test case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SimClient.h"
#include "SimTestSupport.h"

namespace {

const std::string kDfuUtil = TOLVANE_DFU_UTIL;
const std::string kLayout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";

class DfuUtilWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim --dfu";
        world_ = std::make_unique<sim::SimClient>();
        dir_ = simtest::TempDir("dfu-util");
        ASSERT_FALSE(dir_.empty());
    }
    simtest::RunResult DfuUtil(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {kDfuUtil};
        argv.insert(argv.end(), args.begin(), args.end());
        return simtest::Run(argv, 60000);
    }
    std::unique_ptr<sim::SimClient> world_;
    std::string dir_;
};

TEST_F(DfuUtilWorld, ListsTheBootLoaderWithItsMemoryLayout)
{
    auto r = DfuUtil({"-l"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Found DFU: [0483:df11]"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("alt=0, name=\"" + kLayout + "\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("serial=\"TOLVANESIM0001\""), std::string::npos) << r.output;
}

class DfuUtilRoundTrip : public DfuUtilWorld, public ::testing::WithParamInterface<size_t> {};

TEST_P(DfuUtilRoundTrip, DownloadWithEraseThenUploadIsByteExact)
{
    const size_t size = GetParam();
    // Old contents over the whole first 64 KB, so only a real erase lets the NOR flash
    // take the new image.
    world_->SetFlash(0x08000000, std::vector<uint8_t>(0x10000, 0x00));
    const std::vector<uint8_t> image = simtest::RandomBytes(size, static_cast<uint32_t>(size));
    const std::string in = dir_ + "/image.bin", out = dir_ + "/upload.bin";
    ASSERT_TRUE(simtest::WriteFile(in, image));

    auto down = DfuUtil({"-a", "0", "-s", "0x08000000", "-D", in});
    ASSERT_EQ(down.status, 0) << down.output;
    EXPECT_NE(down.output.find("Erase    done."), std::string::npos) << down.output;
    EXPECT_EQ(world_->ReadFlash(0x08000000, size), image);

    auto up = DfuUtil({"-a", "0", "-s", "0x08000000:" + std::to_string(size), "-U", out});
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_EQ(simtest::ReadFile(out), image);
}

// 16 KB: a whole number of 2048-byte transfers; 5000 bytes: a short last one.
INSTANTIATE_TEST_SUITE_P(Sizes, DfuUtilRoundTrip, ::testing::Values(size_t{16384}, size_t{5000}));

TEST_F(DfuUtilWorld, LeaveMakesTheBootLoaderDisappear)
{
    world_->Command("on-leave plug hid");
    const std::vector<uint8_t> image = simtest::RandomBytes(6144, 3);
    const std::string in = dir_ + "/image.bin";
    ASSERT_TRUE(simtest::WriteFile(in, image));
    world_->Mark();
    auto r = DfuUtil({"-a", "0", "-s", "0x08000000:leave", "-D", in});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Submitting leave request"), std::string::npos) << r.output;

    EXPECT_TRUE(simtest::WaitUntil([&] { return world_->Command("devices").find("dfu1") == std::string::npos; }, 3000));
    auto list = DfuUtil({"-l"});
    EXPECT_EQ(list.output.find("Found DFU"), std::string::npos) << list.output;
    EXPECT_EQ(world_->ReadFlash(0x08000000, image.size()), image);

    std::vector<std::string> events;
    for (auto &e : world_->TranscriptSinceMark())
        if (e.kind != "control") events.push_back(e.dev + " " + e.kind);
        else if (e.req == "LEAVE") events.push_back(e.dev + " LEAVE");
    EXPECT_EQ(events, (std::vector<std::string>{"dfu1 LEAVE", "dfu1 leave", "dfu1 unplug", "hid plug"}));
}

}  // namespace
