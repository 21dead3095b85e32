// Step 16 while WorkerBusy is still 1, with the device present in both identities: the
// timer runs no presence test and starts no worker until the flag is 0. The real window
// on the offscreen platform, inside the simulated world.
#include "Main.h"
#include "SimClient.h"
#include "TThread.h"
#include "TestEnvironment.h"
#include "RunEvents.h"
#include "WorldReset.h"

#include <gtest/gtest.h>


#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

namespace {

using testwait::RunEventsFor;
using testwait::RunEventsUntil;

int HidOpens(sim::SimClient &world)
{
    return std::atoi(world.Command("hid-opens").c_str());
}

TEST(PressAndHoldBusy, NoPresenceTestAndNoWorkerWhileTheFlagIsSet)
{
    ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim";
    const testenv::TempDir appdata("tolvane-appdata");
    testenv::PrepareProgramEnvironment(appdata.Path());
    sim::SimClient world;
    e2e::ResetWorld(world);
    auto form = std::make_unique<TMainForm>(nullptr);
    form->show();
    form->Button1Click();
    ASSERT_EQ(form->CurrentStep, StepPressAndHold);
    form->WorkerBusy = 1;
    // Both identities: a presence test would start the worker (step 80) or, for the
    // boot loader alone, show step 32.
    world.Command("plug hid");
    world.Command("plug dfu");
    const int livingBefore = TThread::LiveCount();

    RunEventsFor(1500);   // fifteen ticks of the 100 ms timer at least
    EXPECT_EQ(form->CurrentStep, StepPressAndHold);
    EXPECT_EQ(form->WorkerBusy, 1);
    EXPECT_EQ(TThread::LiveCount(), livingBefore) << "a worker was started";
    EXPECT_EQ(HidOpens(world), 0) << "the device was opened";

    // The same window, the flag cleared: the next tick finds the device and starts the
    // worker, which opens it.
    form->WorkerBusy = 0;
    ASSERT_TRUE(RunEventsUntil([&] { return form->CurrentStep == StepHidUpdate; }, 3000)) << form->CurrentStep;
    EXPECT_EQ(form->WorkerBusy, 1);
    EXPECT_TRUE(RunEventsUntil([&] { return HidOpens(world) > 0; }, 5000));
    // End the worker's run quickly and let it report before the window goes.
    world.Command("unplug hid");
    EXPECT_TRUE(RunEventsUntil([&] { return form->WorkerBusy == 0 && TThread::LiveCount() == livingBefore; }, 60000));
    form->hide();
    form.reset();
}

}  // namespace
