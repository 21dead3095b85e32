// The plain route through the real window, the real HIDAPI and libusb and the
// simulated device: this test runs inside tolvane-sim as an ordinary user, builds the
// real TMainForm on the offscreen platform, clicks its buttons and watches steps, codes
// and the progress bar.
#include "Main.h"
#include "Platform.h"
#include "SimClient.h"
#include "TThread.h"
#include "RunEvents.h"
#include "WorldReset.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

using testwait::RunEventsFor;
using testwait::RunEventsUntil;

class RouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim";
        testenv::PrepareProgramEnvironment(appdata.Path());
        world = std::make_unique<sim::SimClient>();
        e2e::ResetWorld(*world);
        form = std::make_unique<TMainForm>(nullptr);
        QObject::connect(form->ProgressBar, &QProgressBar::valueChanged,
                         [this](int value) { progress.push_back(value); });
        form->show();
    }

    void TearDown() override
    {
        // A worker still running would report into a window that is gone; one that has
        // reported may still be releasing its device and libraries, which must not meet
        // the end of the test's process (each case is a process of its own).
        RunEventsUntil([this] { return form->WorkerBusy == 0 && TThread::LiveCount() == 0; }, 90000);
        form->hide();
        form.reset();
    }


    bool ReachStep(int step, int timeoutMs) { return RunEventsUntil([&] { return form->CurrentStep == step; }, timeoutMs); }

    // From step 0 to step 16, and the device shows up while the button is held.
    void PressNextAndPlug(const char *device = "plug hid")
    {
        ASSERT_EQ(form->CurrentStep, StepConnect);
        form->Button1Click();
        ASSERT_EQ(form->CurrentStep, StepPressAndHold);
        if (device) {
            RunEventsFor(300);
            world->Command(device);
        }
    }

    // From the error step back to step 16 as the user does it.
    void RetryToPressAndHold()
    {
        ASSERT_EQ(form->CurrentStep, StepRetryError);
        EXPECT_EQ(form->Button1->Text(), "Spróbuj jeszcze raz");
        form->Button1Click();
        ASSERT_EQ(form->CurrentStep, StepReconnect);
        EXPECT_EQ(form->Button1->Text(), "Dalej >");
        form->Button1Click();
        ASSERT_EQ(form->CurrentStep, StepConnect);
        form->Button1Click();
        ASSERT_EQ(form->CurrentStep, StepPressAndHold);
    }

    testenv::TempDir appdata{"tolvane-appdata"};  // first, so that it goes after the window
    std::unique_ptr<sim::SimClient> world;
    std::unique_ptr<TMainForm> form;
    std::vector<int> progress;
};

TEST_F(RouteTest, PlainStartUpdatesTheDevice)
{
    // Completion answered after 8.1 s, so that both waits run their bars to the end.
    world->Command("completion-delay 8100");
    PressNextAndPlug();
    ASSERT_TRUE(ReachStep(StepHidUpdate, 2000));
    EXPECT_EQ(form->WorkerBusy, 1);
    EXPECT_TRUE(form->ProgressBar->isVisible());
    ASSERT_TRUE(ReachStep(StepDone, 120000)) << "stuck at step " << form->CurrentStep << " code "
                                              << form->ErrorLabel->Text();
    EXPECT_EQ(form->WorkerBusy, 0);

    // Both images arrived whole and in order.
    auto images = world->HidImages();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(images[0] == testenv::ResourceBytes("FWCLEARED"));
    EXPECT_TRUE(images[1] == testenv::ResourceBytes("FWWF"));

    // The bar passed every phase boundary and ended at 99, never going back.
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    for (int mark : {10, 35, 45, 70})
        EXPECT_NE(std::find(progress.begin(), progress.end(), mark), progress.end()) << mark;
    EXPECT_EQ(progress.back(), 99);

    form->Button1Click();
    EXPECT_FALSE(form->isVisible());
}

TEST_F(RouteTest, BootLoaderAtPressAndHoldIsFatal)
{
    PressNextAndPlug("plug dfu");
    ASSERT_TRUE(ReachStep(StepFatalError, 2000));
    EXPECT_EQ(form->ErrorLabel->Text(), "0x001F");
    EXPECT_TRUE(form->ErrorLabel->isVisible());
    EXPECT_EQ(form->Button1->Text(), "Zakończ");
    EXPECT_FALSE(form->Button2->isVisible());
}

TEST_F(RouteTest, DeviceTakesPrecedenceOverBootLoader)
{
    // Both identities present when the user starts holding the button.
    world->Command("plug dfu");
    world->Command("plug hid");
    // Stop the transfer early so the test stays short: the point is the step taken.
    world->Command("fault hid no-reply match=status count=always");
    PressNextAndPlug(nullptr);
    ASSERT_TRUE(ReachStep(StepHidUpdate, 2000));
    ASSERT_TRUE(ReachStep(StepRetryError, 20000));
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0014");
}

TEST_F(RouteTest, BlockFailureShowsItsCodeAndARetrySucceeds)
{
    world->Command("fault hid no-reply match=block after=20 count=always");
    PressNextAndPlug();
    ASSERT_TRUE(ReachStep(StepRetryError, 20000)) << "at step " << form->CurrentStep;
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0018");
    EXPECT_EQ(form->WorkerBusy, 0);
    EXPECT_FALSE(form->ProgressBar->isVisible());

    // The user unplugs, tries again and holds the button once more.
    world->Command("unplug hid");
    world->Command("clear-faults hid");
    RetryToPressAndHold();
    EXPECT_EQ(form->ProgressBar->Value(), 0);
    RunEventsFor(300);
    world->Command("plug hid");
    ASSERT_TRUE(ReachStep(StepDone, 120000)) << "stuck at step " << form->CurrentStep << " code "
                                              << form->ErrorLabel->Text();
}

TEST_F(RouteTest, DevicePresentButUnreachableAsksToReconnect)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens any node; the test runs as an ordinary user";
    world->Command("deny hid");
    PressNextAndPlug();
    ASSERT_TRUE(ReachStep(StepHidUpdate, 2000));
    // A hundred connection attempts, 100 ms apart.
    ASSERT_TRUE(ReachStep(StepReconnect, 20000)) << "at step " << form->CurrentStep;
    EXPECT_EQ(form->WorkerBusy, 0);
    EXPECT_EQ(form->Button1->Text(), "Dalej >");
    EXPECT_FALSE(form->ErrorLabel->isVisible());
}

TEST_F(RouteTest, DeviceGoneBeforeConnectingGivesNoDeviceCode)
{
    PressNextAndPlug();
    ASSERT_TRUE(ReachStep(StepHidUpdate, 2000));
    // Gone within the worker's first half second.
    world->Command("unplug hid");
    ASSERT_TRUE(ReachStep(StepRetryError, 20000)) << "at step " << form->CurrentStep;
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0013");
}

TEST_F(RouteTest, ServicePassWithoutBootLoaderImageEndsWith0x0091AfterSecuringTheRecord)
{
    // The program as shipped carries no "BL": the pass secures the record and stops.
    ASSERT_TRUE(testenv::ResourceBytes("BL").empty());
    world->Command("clear-faults dfu");
    world->Command("grant dfu");
    world->Command("plug dfu");
    std::vector<std::uint8_t> record(64);
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<std::uint8_t>(i * 3 + 1);
    world->SetFlash(0x08020004, record);
    const auto programRegion = world->ReadFlash(0x08000000, 0x8000);

    form->CommandLineArguments = {"tolvane-updater", "-pointerase"};
    form->ChooseFirstStep();
    ASSERT_EQ(form->CurrentStep, StepErase);
    ASSERT_TRUE(ReachStep(StepRetryError, 30000)) << "at step " << form->CurrentStep;
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0091");
    EXPECT_EQ(form->WorkerBusy, 0);
    EXPECT_TRUE(world->ReadFlash(0x08008000, 4) == (std::vector<std::uint8_t>{'M', 'E', 'M', 'S'}));
    EXPECT_TRUE(world->ReadFlash(0x08008004, 64) == record);
    EXPECT_TRUE(world->ReadFlash(0x08000000, 0x8000) == programRegion) << "nothing erased or written";
    EXPECT_EQ(form->ErasedSectors.load(), 0);
    world->Command("unplug dfu");
}

}  // namespace
