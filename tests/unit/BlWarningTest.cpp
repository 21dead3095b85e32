// The "BL" warning of the window's start-up, on a real TMainForm (offscreen). Built
// twice: with the program's resources, which carry no "BL", and with a stand-in "BL"
// (TEST_WITH_BL).
#include "Main.h"
#include "Platform.h"
#include "RunProgram.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

const char *const kWarning = "WARNING: Bootloader has not been removed!";

TEST(BlWarning, ShownBeforeTheFirstStepOnlyWhenTheProgramCarriesBl)
{
    testenv::PrepareProgramEnvironment();
    ::testing::internal::CaptureStderr();
    auto form = std::make_unique<TMainForm>(nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(form->CurrentStep, StepConnect);
    const int created = testenv::LineIndexOf(log, "HID instance created");
    const int warning = testenv::LineIndexOf(log, std::string("dialog: Tolvane Aktualizator: ") + kWarning);
    const int firstStep = testenv::LineIndexOf(log, "step 0 entered");
    ASSERT_GE(created, 0) << log;
    ASSERT_GE(firstStep, 0) << "TOLVANE_TRACE must name steps:\n" << log;
#ifdef TEST_WITH_BL
    ASSERT_TRUE(platform::FindEmbeddedResource("BL"));
    EXPECT_GT(warning, created) << log;
    EXPECT_LT(warning, firstStep) << log;
    EXPECT_EQ(testenv::LinesWith(log, "dialog: ").size(), 1u) << log;
#else
    ASSERT_FALSE(platform::FindEmbeddedResource("BL"));
    EXPECT_EQ(warning, -1) << log;
    EXPECT_TRUE(testenv::LinesWith(log, "dialog: ").empty()) << log;
#endif
    form.reset();
}

}  // namespace
