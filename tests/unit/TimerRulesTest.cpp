// The timers' rules of the plain route, driven by calling the handlers on a real window
// with no device attached.
#include "Main.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class TimerRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testenv::PrepareProgramEnvironment();
        form = std::make_unique<TMainForm>(nullptr);
        form->WaitTimer->SetEnabled(false);
        form->ThreadTimer->SetEnabled(false);
    }
    std::unique_ptr<TMainForm> form;
};

TEST_F(TimerRulesTest, PressAndHoldTimesOutAtThirtyTicks)
{
    form->ShowStep(StepPressAndHold);
    for (int tick = 1; tick < 30; ++tick) {
        form->WaitTimerTimer();
        form->ThreadTimerTimer();
        ASSERT_EQ(form->CurrentStep, StepPressAndHold) << "tick " << tick;
    }
    EXPECT_EQ(form->WaitTimer->Tag, 29);
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepRetryError);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0010");

    // Through 160 and 0 back to 16: the count starts afresh.
    form->Button1Click();
    form->Button1Click();
    form->Button1Click();
    ASSERT_EQ(form->CurrentStep, StepPressAndHold);
    EXPECT_EQ(form->WaitTimer->Tag, 0);
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepPressAndHold);
}

TEST_F(TimerRulesTest, TicksElsewhereOnlyCount)
{
    for (int step : {StepConnect, StepHidUpdate, StepReconnect, StepDone}) {
        form->ShowStep(step);
        form->WaitTimer->Tag = 40;
        form->WaitTimerTimer();
        EXPECT_EQ(form->WaitTimer->Tag, 41);
        EXPECT_EQ(form->CurrentStep, step);
    }
}

TEST_F(TimerRulesTest, SuccessShowsTheFinalStepOnTheNextTick)
{
    form->ShowStep(StepHidUpdate);
    form->HidProgrammingSucceeded();
    EXPECT_EQ(form->CurrentStep, StepHidUpdate);
    form->ThreadTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepDone);
    EXPECT_FALSE(form->HidProgrammingDone);

    // The flag moves nothing at another step.
    form->ShowStep(StepConnect);
    form->HidProgrammingDone = true;
    form->ThreadTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepConnect);
    EXPECT_TRUE(form->HidProgrammingDone);
}

TEST_F(TimerRulesTest, NoDeviceLeavesPressAndHoldWaiting)
{
    form->ShowStep(StepPressAndHold);
    for (int i = 0; i < 5; ++i)
        form->ThreadTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepPressAndHold);
    EXPECT_EQ(form->WorkerBusy, 0);
    EXPECT_EQ(form->HidProgrammer, nullptr);
}

}  // namespace
