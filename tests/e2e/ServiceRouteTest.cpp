// The service route through the real window, with the stand-in boot-loader image "BL"
// embedded, against the simulated boot loader and application device: the real libusb
// and HIDAPI, as an ordinary user. The window starts at a resume point, its timers run
// the erase-program-verify worker and then the HID worker, and the test compares what
// the devices hold afterwards with what was embedded.
#include "Main.h"
#include "Platform.h"
#include "SimClient.h"
#include "TThread.h"
#include "TestEnvironment.h"
#include "ServiceFlash.h"
#include "RunEvents.h"
#include "WorldReset.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using testwait::RunEventsFor;
using testwait::RunEventsUntil;

using namespace e2e;

class ServiceRouteTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim";
        ASSERT_FALSE(testenv::ResourceBytes("BL").empty()) << "built without the stand-in BL";
        folder = testenv::PrepareProgramEnvironment(appdata.Path());
        world = std::make_unique<sim::SimClient>();
        e2e::ResetWorld(*world);
        world->Command("clear-faults dfu");
        world->Command("grant dfu");
        world->Command("on-leave none");
        imagesBefore = world->HidImages().size();
        form = std::make_unique<TMainForm>(nullptr);
        QObject::connect(form->ProgressBar, &QProgressBar::valueChanged,
                         [this](int value) { progress.push_back(value); });
        form->show();
    }

    void TearDown() override
    {
        // A worker still running would report into a window that is gone.
        RunEventsUntil([] { return TThread::LiveCount() == 0; }, 90000);
        form->hide();
        form.reset();
    }

    bool ReachStep(int step, int timeoutMs) { return RunEventsUntil([&] { return form->CurrentStep == step; }, timeoutMs); }
    std::string Where() const
    {
        return "at step " + std::to_string(form->CurrentStep) + " code " + form->ErrorLabel->Text();
    }

    // A boot loader with a record to secure at its source and no marker yet (the world
    // keeps the flash of earlier tests).
    std::vector<std::uint8_t> PlugBootLoaderWithRecord()
    {
        world->Command("plug dfu");
        world->SetFlash(kMarkerAddress, std::vector<std::uint8_t>(68, 0xFF));
        std::vector<std::uint8_t> record(64);
        for (std::size_t i = 0; i < record.size(); ++i)
            record[i] = static_cast<std::uint8_t>(0xA0 ^ (i * 7));
        world->SetFlash(kSourceAddress, record);
        return record;
    }

    // The flash after a whole pass: the stand-in image and nothing else in the region,
    // the record secured under its marker, its source untouched.
    void ExpectFlashServiced(const std::vector<std::uint8_t> &record)
    {
        const auto expected = ImageFromHex(testenv::ResourceBytes("BL"), kRegionSize);
        EXPECT_TRUE(world->ReadFlash(kFlashBase, kRegionSize) == expected) << "programmed region differs";
        EXPECT_TRUE(world->ReadFlash(kMarkerAddress, 4) == (std::vector<std::uint8_t>{'M', 'E', 'M', 'S'}));
        EXPECT_TRUE(world->ReadFlash(kRecordAddress, 64) == record);
        EXPECT_TRUE(world->ReadFlash(kSourceAddress, 64) == record);
    }

    // The device keeps what it received over earlier tests: only the images since
    // the test began count.
    void ExpectBothImagesArrived()
    {
        auto images = world->HidImages();
        ASSERT_EQ(images.size(), imagesBefore + 2);
        EXPECT_TRUE(images[imagesBefore] == testenv::ResourceBytes("FWCLEARED"));
        EXPECT_TRUE(images[imagesBefore + 1] == testenv::ResourceBytes("FWWF"));
    }

    void StartAt(const char *point)
    {
        form->CommandLineArguments = {TOLVANE_TEST_PROGRAM, point};
        form->ChooseFirstStep();
    }

    testenv::TempDir appdata{"tolvane-appdata"};  // first, so that it goes after the window
    std::filesystem::path folder;
    std::unique_ptr<sim::SimClient> world;
    std::unique_ptr<TMainForm> form;
    std::vector<int> progress;
    std::size_t imagesBefore = 0;
};

TEST_F(ServiceRouteTest, ErasePointServicesTheBootLoaderThenUpdatesOverHid)
{
    const auto record = PlugBootLoaderWithRecord();
    world->Command("on-leave plug hid");
    const auto started = std::chrono::steady_clock::now();
    StartAt("-pointerase");
    ASSERT_EQ(form->CurrentStep, StepErase);
    EXPECT_TRUE(form->ProgressBar->isVisible());

    ASSERT_TRUE(ReachStep(StepHidUpdate, 60000)) << Where();
    const auto atHid = std::chrono::steady_clock::now();
    EXPECT_FALSE(form->AwaitingHidDevice);
    EXPECT_EQ(form->ErasedSectors.load(), 2);
    ASSERT_TRUE(ReachStep(StepDone, 120000)) << Where();
    const auto done = std::chrono::steady_clock::now();
    EXPECT_EQ(form->WorkerBusy, 0);

    // The pass's bar marks came first: 5 after the erase, 10 after programming.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress[0], 5);
    EXPECT_EQ(progress[1], 10);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.back(), 70);  // the HID worker's bar went on from there
    ExpectFlashServiced(record);
    ExpectBothImagesArrived();

    using ms = std::chrono::milliseconds;
    std::printf("service route from 64: boot-loader pass %lld ms, HID update %lld ms, whole %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<ms>(atHid - started).count()),
                static_cast<long long>(std::chrono::duration_cast<ms>(done - atHid).count()),
                static_cast<long long>(std::chrono::duration_cast<ms>(done - started).count()));
}

// From the driver point with a driver in place already: the driver worker finds the boot
// loader usable, and the route goes on as from the erase point.
TEST_F(ServiceRouteTest, DriverPointWithTheDriverInPlaceServicesTheBootLoader)
{
    // With real timing this route is the strict tier's (busy-silent,underreport): a
    // second run with the timing alone would prove nothing more for its 40 s.
    if (const char *profile = std::getenv("TOLVANE_SIM_PROFILE");
        profile && std::string(profile) == "stm32f4" && world->Command("dfu-strict") == "none")
        GTEST_SKIP() << "run under real timing by the strict tier";
    const auto record = PlugBootLoaderWithRecord();
    world->Command("on-leave plug hid");
    const auto started = std::chrono::steady_clock::now();
    StartAt("-pointdriver");
    ASSERT_EQ(form->CurrentStep, StepDriverInstall);
    ASSERT_TRUE(ReachStep(StepErase, 30000)) << Where();
    ASSERT_TRUE(ReachStep(StepHidUpdate, 60000)) << Where();
    ASSERT_TRUE(ReachStep(StepDone, 120000)) << Where();
    EXPECT_EQ(form->ErasedSectors.load(), 2);
    ExpectFlashServiced(record);
    ExpectBothImagesArrived();
    std::printf("service route from 48: whole %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
}

// A marker read that tore (two of its four bytes) over a secured record whose source has
// changed since, as after an update: no proof that the marker is missing, so the pass
// ends with its MEMS code and the secured record, the marker and the old image stay.
TEST_F(ServiceRouteTest, TornMarkerReadKeepsTheSecuredRecord)
{
    world->Command("plug dfu");
    std::vector<std::uint8_t> secured(64), changed(64);
    for (std::size_t i = 0; i < secured.size(); ++i) {
        secured[i] = static_cast<std::uint8_t>(0x30 + i);
        changed[i] = static_cast<std::uint8_t>(0xC3 ^ i);
    }
    world->SetFlash(kFlashBase, std::vector<std::uint8_t>(kRegionSize, 0x11));   // an old image
    world->SetFlash(kMarkerAddress, {'M', 'E', 'M', 'S'});
    world->SetFlash(kRecordAddress, secured);
    world->SetFlash(kSourceAddress, changed);
    const auto before = world->ReadFlash(kFlashBase, 0x40000);
    world->Command("fault dfu short-upload match=UPLOAD count=1 value=2");
    StartAt("-pointerase");
    ASSERT_TRUE(ReachStep(StepRetryError, 60000)) << Where();
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0090");
    EXPECT_EQ(form->ErasedSectors.load(), 0);
    EXPECT_TRUE(world->ReadFlash(kFlashBase, 0x40000) == before) << "the flash changed";
    EXPECT_TRUE(world->ReadFlash(kRecordAddress, 64) == secured);
    world->Command("clear-faults dfu");
}

TEST_F(ServiceRouteTest, NoApplicationDeviceAfterThePassGives0x0012AndAPlainRetryWorks)
{
    const auto record = PlugBootLoaderWithRecord();
    StartAt("-pointerase");
    ASSERT_TRUE(RunEventsUntil([&] { return form->AwaitingHidDevice; }, 60000)) << Where();
    EXPECT_EQ(form->CurrentStep, StepErase);
    EXPECT_EQ(form->WorkerBusy, 1);
    ExpectFlashServiced(record);

    // The 30 ticks are driven here rather than waited for.
    form->WaitTimer->SetEnabled(false);
    form->WaitTimer->Tag = 28;
    form->WaitTimerTimer();
    RunEventsFor(300);
    EXPECT_EQ(form->CurrentStep, StepErase);
    form->WaitTimerTimer();
    ASSERT_EQ(form->CurrentStep, StepRetryError);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0012");
    form->WaitTimer->SetEnabled(true);

    // "Spróbuj jeszcze raz", "Dalej >" (WorkerBusy cleared at 160), "Dalej >", and the
    // plain route takes over.
    form->Button1Click();
    ASSERT_EQ(form->CurrentStep, StepReconnect);
    form->Button1Click();
    EXPECT_EQ(form->WorkerBusy, 0);
    form->Button1Click();
    ASSERT_EQ(form->CurrentStep, StepPressAndHold);
    RunEventsFor(300);
    world->Command("plug hid");
    ASSERT_TRUE(ReachStep(StepHidUpdate, 3000)) << Where();
    ASSERT_TRUE(ReachStep(StepDone, 120000)) << Where();
    ExpectBothImagesArrived();
}

TEST_F(ServiceRouteTest, ReleaseStepIsHeldWhileTheBootLoaderIsThere)
{
    form->WaitTimer->SetEnabled(false);
    form->ThreadTimer->SetEnabled(false);
    world->Command("plug dfu");
    form->ShowStep(StepReleaseWait);
    for (int tick = 0; tick < 6; ++tick) {
        form->WaitTimerTimer();
        ASSERT_EQ(form->CurrentStep, StepReleaseWait) << tick;
        ASSERT_EQ(form->WaitTimer->Tag, 0) << tick;
    }
    world->Command("unplug dfu");
    form->WaitTimerTimer();
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepReleaseWait);
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepPressAndHold);
}

TEST_F(ServiceRouteTest, StalledPassStartsTheToolThenRestartsAtTheDriverPoint)
{
    // A boot loader that asks for long pauses at the pass's first requests: nothing is
    // erased for well over five ticks.
    const auto record = PlugBootLoaderWithRecord();
    world->Command("fault dfu poll-timeout match=GETSTATUS count=4 value=2500");
    // A pkexec that takes the tool's start (the elevated side asks for the bytes with R,
    // takes them, and says V) and declines the restart.
    const testenv::TempDir binDir("tolvane-pkexec");
    const auto &bin = binDir.Path();
    {
        std::ofstream script(bin / "pkexec");
        script << "#!/bin/sh\n"
                  "for a in \"$@\"; do case \"$a\" in\n"
                  "  driver-installer.exe) echo tool >>\"${0%/*}/calls\"; printf R >&0; cat >/dev/null; printf V >&0;"
                  " exit 0 ;;\n"
                  "  -pointdriver) echo restart >>\"${0%/*}/calls\"; exit 126 ;;\n"
                  "esac; done\n"
                  "exit 127\n";
    }
    std::filesystem::permissions(bin / "pkexec", std::filesystem::perms::owner_all);
    const std::string path = platform::GetEnvironmentVariable("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    const auto regionBefore = world->ReadFlash(kFlashBase, kRegionSize);

    StartAt("-pointerase");
    ASSERT_TRUE(ReachStep(StepRetryError, 30000)) << Where();
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0080");
    EXPECT_EQ(testenv::ReadFile(bin / "calls"), "tool\nrestart\n");
    EXPECT_EQ(form->ErasedSectors.load(), 0);
    EXPECT_EQ(form->EraseThread, nullptr);
    EXPECT_TRUE(form->DeleteExtractedFiles);
    EXPECT_TRUE(form->isVisible());
    // The pass, given up, comes unstuck and ends before its next step at the boot loader:
    // nothing erased or programmed, the boot loader left in DFU mode for whoever resumes
    // the route, and the window left on its code.
    EXPECT_TRUE(RunEventsUntil([] { return TThread::LiveCount() == 0; }, 60000));
    EXPECT_EQ(form->CurrentStep, StepRetryError);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0080");
    EXPECT_TRUE(world->ReadFlash(kFlashBase, kRegionSize) == regionBefore) << "the region was changed";
    EXPECT_TRUE(world->ReadFlash(kSourceAddress, 64) == record);
    EXPECT_NE(world->Command("devices").find("dfu1 bus"), std::string::npos) << "the boot loader left";
}

TEST_F(ServiceRouteTest, EachFailureOfThePassShowsItsCodeOnTheRetryStep)
{
    struct Case {
        const char *what;
        bool plug;
        bool markerInPlace;
        const char *fault;  // null: none
        const char *code;
        int bar;            // the bar's value left by the pass
    };
    const Case cases[] = {
        {"no boot loader", false, false, nullptr, "0x0010", 0},
        {"record cannot be saved", true, false, "fault dfu stall match=ERASE count=always", "0x0090", 0},
        {"erase fails", true, true, "fault dfu stall match=ERASE count=always", "0x0020", 0},
        {"read-back differs", true, true, "fault dfu corrupt-upload match=UPLOAD after=2 count=always", "0x0031", 5},
        {"leave fails", true, true, "fault dfu reset-fails", "0x0032", 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        world->Command("clear-faults dfu");
        try {
            world->Command("unplug dfu");
        } catch (const std::exception &) {
        }
        if (c.plug) {
            PlugBootLoaderWithRecord();
            if (c.markerInPlace)
                world->SetFlash(kMarkerAddress, {'M', 'E', 'M', 'S'});
        }
        if (c.fault)
            world->Command(c.fault);
        form->ProgressBar->SetValue(0);
        StartAt("-pointerase");
        ASSERT_TRUE(ReachStep(StepRetryError, 60000)) << Where();
        EXPECT_EQ(form->ErrorLabel->Text(), c.code);
        EXPECT_TRUE(form->ErrorLabel->isVisible());
        EXPECT_EQ(form->Button1->Text(), "Spróbuj jeszcze raz");
        EXPECT_EQ(form->Button2->Text(), "Zakończ");
        EXPECT_EQ(form->WorkerBusy, 0);
        EXPECT_EQ(form->ProgressBar->Value(), c.bar);
        EXPECT_FALSE(form->ProgressBar->isVisible());
        ASSERT_TRUE(RunEventsUntil([] { return TThread::LiveCount() == 0; }, 10000));
    }
    world->Command("clear-faults dfu");
}

}  // namespace
