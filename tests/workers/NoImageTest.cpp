// EraseProgramVerifyThread in a program that carries no "BL" (the program's own
// resources, as the default build has them): the pass secures the record first, then
// ends with 0x0091 without erasing or writing anything else.
#include "EraseProgramVerifyThread.h"
#include "Libusbfuncs.h"
#include "Platform.h"
#include "WorkerTestSupport.h"

#include <gtest/gtest.h>

using namespace workertest;

namespace {

TEST(NoImage, SavesTheRecordThenEndsWith0091)
{
    if (!sim::SimClient::Available())
        GTEST_SKIP() << "runs inside tolvane-sim only";
    ASSERT_FALSE(platform::FindEmbeddedResource("BL"));
#ifdef TOLVANE_TEST_PROGRAM_RESOURCES
    ASSERT_TRUE(platform::FindEmbeddedResource("FWCLEARED")) << "not the program's resources";
#endif
    ResetWorld();
    const auto record = PrepareFlash(false);
    PassHost host;
    host.erased = -1;
    ASSERT_TRUE(RunPass(host, 30000));

    EXPECT_EQ(host.codes, std::vector<int>{0x0091});
    EXPECT_EQ(host.Reports(), 1);
    auto calls = host.log.Calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"tag=0", "busy=0", "code=0x0091"}));
    // The loader logs nothing: the pass's own line is the code's cause.
    EXPECT_EQ(host.causes, std::vector<std::string>{"service pass: LoadHexImage of \"BL\": -1 (no text: the resource "
                                                    "is missing or the file is empty); ends with 0x0091 (the DFU "
                                                    "firmware image could not be loaded)"});
    EXPECT_EQ(host.erased.load(), -1);
    EXPECT_EQ(World().ReadFlash(kMemsMarkerAddress, 4), (std::vector<std::uint8_t>{'M', 'E', 'M', 'S'}));
    EXPECT_EQ(World().ReadFlash(kMemsRecordAddress, kMemsRecordSize), record);
    EXPECT_EQ(World().ReadFlash(kFlashStart, kProgramRegionSize),
              std::vector<std::uint8_t>(kProgramRegionSize, kOldImageByte));
}

}  // namespace
