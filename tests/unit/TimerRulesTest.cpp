// The timers' rules, driven by calling the handlers on a real window with no device
// attached: the plain route's, then the boot-loader route's and CloseTimer's.
#include "DriverInstallerThread.h"
#include "Libusbfuncs.h"
#include "Main.h"
#include "Platform.h"
#include "TThread.h"
#include "RunEvents.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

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
    EXPECT_EQ(TThread::LiveCount(), 0);  // no HID worker was started
}

}  // namespace

// ---- the boot-loader route's rules -------------------------------------------------

namespace {

// The GUI thread's events run while a worker works, so that its Synchronize calls get
// through.
using testwait::RunEventsUntil;

// A window with the timers stopped; no elevated start can succeed (no pkexec on PATH),
// and no worker outlives the test.
class RouteRulesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = testenv::PrepareProgramEnvironment();
        savedPath = platform::GetEnvironmentVariable("PATH");
        emptyBin = testenv::MakeTempDir("tolvane-nopath");
        ::setenv("PATH", emptyBin.c_str(), 1);
        platform::SetClock(platform::ClockOf::DriverInstaller, {{}, [](unsigned) {}});
        form = std::make_unique<TMainForm>(nullptr);
        form->WaitTimer->SetEnabled(false);
        form->ThreadTimer->SetEnabled(false);
        form->show();
    }
    void TearDown() override
    {
        // A worker still running would report into a window that is gone.
        EXPECT_TRUE(RunEventsUntil([] { return TThread::LiveCount() == 0; }, 20000));
        form.reset();  // may already be gone
        platform::SetClock(platform::ClockOf::DriverInstaller, {});
        ::setenv("PATH", savedPath.c_str(), 1);
    }
    // A stand-in pkexec first on PATH: it records its arguments, then acts on them by
    // the `cases` (shell case items; Accept is what the elevated side does: asks for the
    // bytes with R, takes them, and answers V once it starts the program) and otherwise
    // declines as a dismissed dialog does.
    static constexpr const char *Accept = "printf R >&0; /bin/cat >/dev/null; printf V >&0; exit 0";
    void InstallPkexec(const std::string &cases)
    {
        const auto fake = emptyBin / "pkexec";
        std::ofstream script(fake, std::ios::trunc);
        // Arguments are joined on one line; the elevated side's script text stands as
        // <script>.
        script << "#!/bin/sh\n"
                  "nl='\n'\n"
                  "line=\n"
                  "for a in \"$@\"; do case \"$a\" in *\"$nl\"*) a='<script>' ;; esac; line=\"$line $a\"; done\n"
                  "printf '%s\\n' \"$line\" >>\"${0%/*}/calls\"\n"
                  "case \"$line\" in\n"
               << cases
               << "\nesac\n"
                  "exit 126\n";
        script.close();
        std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    }
    std::vector<std::string> PkexecCalls() const
    {
        std::vector<std::string> lines;
        std::ifstream in(emptyBin / "calls");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Only the file's name goes to the elevated side, which gets the bytes themselves.
    static std::string OwnFile() { return std::filesystem::path(platform::OwnExecutablePath()).filename().string(); }
    // A recorded call starts `program` with `point` as its one and last argument.
    static bool StartsProgramAt(const std::string &call, const std::string &program, const std::string &point)
    {
        const std::string tail = " " + point;
        return call.find(" " + program + " ") != std::string::npos && call.size() > tail.size() &&
               call.compare(call.size() - tail.size(), tail.size(), tail) == 0 &&
               call.find(" -point") == call.size() - tail.size();
    }
    // Lets an erase worker through its opening second: it then resets the tick count
    // (the timers are stopped, so nothing else does).
    void PassTheWorkersOpeningPause()
    {
        form->WaitTimer->Tag = 9;
        ASSERT_TRUE(RunEventsUntil([this] { return form->WaitTimer->Tag == 0; }, 10000));
    }
    // The window at step 64 with a pass under way that has erased nothing.
    void ErasePassUnderWay(int tag)
    {
        form->ShowStep(StepErase);
        form->WorkerBusy = 1;
        form->ErasedSectors = 0;
        form->WaitTimer->Tag = tag;
    }

    std::filesystem::path folder;
    std::filesystem::path emptyBin;
    std::string savedPath;
    std::unique_ptr<TMainForm> form;
};

TEST_F(RouteRulesTest, ResumePointsPickTheFirstStep)
{
    struct Case {
        std::vector<std::string> arguments;
        int step;
    };
    const std::string program = "/usr/bin/tolvane-updater";
    const Case cases[] = {
        {{program, "-pointerase"}, StepErase},
        {{program, "-pointdriver", "-pointerase"}, StepErase},
        {{program, "-pointpressnhold", "-pointdriver"}, StepDriverInstall},
        {{program, "-pointpressnhold"}, StepPressAndHold},
        {{program, "-PointErase", "-pointDriver", "-POINTPRESSNHOLD"}, StepConnect},
        // An option counts only as an argument of its own: never inside another
        // argument, never in the program's own path.
        {{"/opt/x-pointpressnhold/tolvane-updater"}, StepConnect},
        {{"/opt/x-pointerase-tools/tolvane-updater"}, StepConnect},
        {{"/opt/-pointerase"}, StepConnect},
        {{program, "--no-pointerase"}, StepConnect},
        {{program, "-pointeraseXYZ"}, StepConnect},
        {{program, "--pointerase=no"}, StepConnect},
        {{program, " -pointerase"}, StepConnect},
        {{program, "-pointdriver -pointerase"}, StepConnect},
        {{program, "x", "-pointpressnhold"}, StepPressAndHold},
        {{program, "-point", "erase"}, StepConnect},
        {{program}, StepConnect},
        {{}, StepConnect},
    };
    // The driver point starts the driver worker: without its tool it ends at once.
    std::filesystem::remove(folder / "driver-installer.exe");
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        form->ShowStep(StepDone);
        form->WorkerBusy = 0;
        form->StartEraseRequested = false;
        form->WaitTimer->Tag = 9;
        form->CommandLineArguments = c.arguments;
        form->ChooseFirstStep();
        EXPECT_EQ(form->CurrentStep, c.step);
        const bool erase = c.step == StepErase;
        EXPECT_EQ(form->StartEraseRequested, erase);
        EXPECT_EQ(form->WorkerBusy, erase ? 1 : 0);
        if (erase) {
            EXPECT_EQ(form->WaitTimer->Tag, 0);
        }
        // Only the driver point starts a worker at once (the erase worker waits for a tick).
        EXPECT_EQ(TThread::LiveCount() != 0, c.step == StepDriverInstall);
        if (c.step == StepDriverInstall) {
            // The worker runs for real: no tool, so 0x0072 and no prompt.
            ASSERT_TRUE(RunEventsUntil([&] { return form->CurrentStep == StepRetryError; }, 10000));
            EXPECT_EQ(form->ErrorLabel->Text(), "0x0072");
            EXPECT_TRUE(RunEventsUntil([] { return TThread::LiveCount() == 0; }, 10000));
        }
    }
}

TEST_F(RouteRulesTest, EraseRequestStartsOneWorkerOnTheNextTick)
{
    form->CommandLineArguments = {"tolvane-updater", "-pointerase"};
    form->ChooseFirstStep();
    form->ErasedSectors = 7;  // left over from an earlier pass
    form->ThreadTimerTimer();
    EXPECT_FALSE(form->StartEraseRequested);
    EXPECT_EQ(form->ErasedSectors.load(), 0);
    ASSERT_NE(form->EraseThread, nullptr);
    EXPECT_EQ(TThread::LiveCount(), 1);
    form->ThreadTimerTimer();
    EXPECT_EQ(TThread::LiveCount(), 1);

    // No boot loader: the pass ends with 0x0010 once the tick count has passed 2.
    PassTheWorkersOpeningPause();
    form->WaitTimer->Tag = 3;
    ASSERT_TRUE(RunEventsUntil([&] { return form->CurrentStep == StepRetryError; }, 5000));
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0010");
    EXPECT_EQ(form->WorkerBusy, 0);
}

TEST_F(RouteRulesTest, NoApplicationDeviceAfterAPassGives0x0012)
{
    form->ShowStep(StepErase);
    form->WorkerBusy = 1;
    form->ErasedSectors = 2;
    form->EraseProgramVerifySucceeded();
    // No HID device: ThreadTimer keeps waiting at 64.
    form->ThreadTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepErase);
    EXPECT_TRUE(form->AwaitingHidDevice);
    for (int tick = 1; tick < 30; ++tick) {
        form->WaitTimerTimer();
        ASSERT_EQ(form->CurrentStep, StepErase) << "tick " << tick;
    }
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepRetryError);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0012");
    EXPECT_EQ(form->WorkerBusy, 1);

    // "Spróbuj jeszcze raz", then "Dalej >" clears the flag, and step 16 can start the
    // HID worker again.
    EXPECT_EQ(form->Button1->Text(), "Spróbuj jeszcze raz");
    form->Button1Click();
    ASSERT_EQ(form->CurrentStep, StepReconnect);
    form->Button1Click();
    EXPECT_EQ(form->WorkerBusy, 0);
    EXPECT_FALSE(form->AwaitingHidDevice);
    form->Button1Click();
    EXPECT_EQ(form->CurrentStep, StepPressAndHold);
}

TEST_F(RouteRulesTest, ReleaseStepGoesToPressAndHoldAfterTwoTicksWithoutBootLoader)
{
    form->ShowStep(StepReleaseWait);
    form->WaitTimerTimer();
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepReleaseWait);
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepPressAndHold);
    EXPECT_EQ(form->WaitTimer->Tag, 0);
}

// The boot loader on the bus, for the rules that look for one: the listing calls of the
// libusb binding answered in front of the library the window loaded, with one device
// that describes itself as 0483:DF11 while `present`. Only the probe (FindDfuDevice)
// may meet it; nothing opens it.
class BootLoaderOnTheBus {
public:
    BootLoaderOnTheBus()
    {
        present = true;
        LibusbSlots table = saved_;
        table.init = [](libusb_context **) { return 0; };
        table.exit = [](libusb_context *) {};
        table.get_device_list = [](libusb_context *, libusb_device ***list) -> ssize_t {
            static char token;
            static libusb_device *devices[2] = {reinterpret_cast<libusb_device *>(&token), nullptr};
            ++listings;
            *list = present ? devices : devices + 1;
            return present ? 1 : 0;
        };
        table.free_device_list = [](libusb_device **, int) {};
        table.get_device_descriptor = [](libusb_device *, libusb_device_descriptor *descriptor) {
            *descriptor = {};
            descriptor->idVendor = kDfuVendorId;
            descriptor->idProduct = kDfuProductId;
            return 0;
        };
        SetLibusbSlots(table);
    }
    ~BootLoaderOnTheBus() { SetLibusbSlots(saved_); }

    static inline std::atomic<bool> present{false};
    static inline std::atomic<int> listings{0};

private:
    LibusbSlots saved_ = GetLibusbSlots();
};

TEST_F(RouteRulesTest, ReleaseStepHoldsWhileTheBootLoaderIsOnTheBus)
{
    ASSERT_TRUE(GetLibusbSlots().Complete()) << "the window loads libusb";
    BootLoaderOnTheBus bus;
    ASSERT_NE(FindDfuDevice(), -1);
    form->ShowStep(StepReleaseWait);
    const int listedBefore = BootLoaderOnTheBus::listings;
    for (int tick = 1; tick <= 6; ++tick) {
        form->WaitTimerTimer();
        ASSERT_EQ(form->CurrentStep, StepReleaseWait) << "tick " << tick;
        ASSERT_EQ(form->WaitTimer->Tag, 0) << "tick " << tick;
    }
    EXPECT_GE(BootLoaderOnTheBus::listings - listedBefore, 6) << "every tick looks for the boot loader";

    // Once it has gone, the step waits its two ticks and goes on to 16.
    BootLoaderOnTheBus::present = false;
    form->WaitTimerTimer();
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepReleaseWait);
    EXPECT_EQ(form->WaitTimer->Tag, 2);
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepPressAndHold);
}

TEST_F(RouteRulesTest, StallRuleNeedsAllFourConditions)
{
    struct Case {
        int step;
        int busy;
        int erased;
        int tagBefore;
    };
    // Each case misses one condition; none may fire.
    for (Case c : {Case{StepErase, 1, 0, 4}, Case{StepErase, 0, 0, 9}, Case{StepErase, 1, 2, 9},
                   Case{StepHidUpdate, 1, 0, 9}, Case{StepDriverInstall, 1, 0, 9}}) {
        SCOPED_TRACE(testing::Message() << c.step << " busy " << c.busy << " erased " << c.erased);
        form->ShowStep(c.step);
        form->WorkerBusy = c.busy;
        form->ErasedSectors = c.erased;
        form->WaitTimer->Tag = c.tagBefore;
        form->WaitTimerTimer();
        EXPECT_EQ(form->CurrentStep, c.step);
        EXPECT_EQ(form->WaitTimer->Tag, c.tagBefore + 1);
        EXPECT_EQ(form->WorkerBusy, c.busy);
    }
}

TEST_F(RouteRulesTest, StallWithoutTheToolShows0x0072)
{
    std::filesystem::remove(folder / "driver-installer.exe");
    ErasePassUnderWay(5);
    form->WaitTimerTimer();
    EXPECT_EQ(form->CurrentStep, StepRetryError);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0072");
    EXPECT_EQ(form->WorkerBusy, 0);
    EXPECT_EQ(form->WaitTimer->Tag, 0);
    EXPECT_TRUE(form->DeleteExtractedFiles);
}

TEST_F(RouteRulesTest, StallWithAFailingPromptShows0x0071AndReplacesAPlantedTool)
{
    // A planted tool in the folder: what would start elevated is the embedded one.
    const auto tool = folder / "driver-installer.exe";
    { std::ofstream(tool, std::ios::trunc) << "#!/bin/sh\necho planted\n"; }
    ErasePassUnderWay(5);
    form->WaitTimerTimer();
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0071");
    EXPECT_EQ(form->CurrentStep, StepRetryError);
    const auto embedded = testenv::ResourceBytes("ZADIG");
    const std::string now = testenv::ReadFile(tool);
    EXPECT_TRUE(std::vector<std::uint8_t>(now.begin(), now.end()) == embedded);
}

TEST_F(RouteRulesTest, StallAsksALiveWorkerToStopAndLeavesAFreedOneAlone)
{
    // A pass that waits for a boot loader that never comes.
    form->StartEraseRequested = true;
    ErasePassUnderWay(0);
    form->ThreadTimerTimer();
    ASSERT_NE(form->EraseThread, nullptr);
    std::filesystem::remove(folder / "driver-installer.exe");
    form->WaitTimer->Tag = 5;
    form->WaitTimerTimer();
    EXPECT_EQ(form->EraseThread, nullptr);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0072");
    // A failure the worker meets before its next step at the boot loader is still
    // reported, in its own time.
    EXPECT_EQ(TThread::LiveCount(), 1);
    PassTheWorkersOpeningPause();
    form->WaitTimer->Tag = 3;
    ASSERT_TRUE(RunEventsUntil([] { return TThread::LiveCount() == 0; }, 5000));
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0010");

    // A pass that ended without clearing WorkerBusy (as after an escaped exception):
    // the rule finds its worker gone and must not touch it.
    form->StartEraseRequested = true;
    ErasePassUnderWay(0);
    form->ThreadTimerTimer();
    PassTheWorkersOpeningPause();
    form->WaitTimer->Tag = 3;
    ASSERT_TRUE(RunEventsUntil([] { return TThread::LiveCount() == 0; }, 5000));
    ASSERT_NE(form->EraseThread, nullptr);
    ErasePassUnderWay(5);
    form->WaitTimerTimer();
    EXPECT_EQ(form->EraseThread, nullptr);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0072");
}

TEST_F(RouteRulesTest, StallWithTheToolStartedSleepsThenRestartsAtTheDriverPoint)
{
    // The tool's start is accepted, the restart is declined.
    InstallPkexec(std::string("*driver-installer.exe*) ") + Accept + " ;;");
    ErasePassUnderWay(5);
    const auto start = std::chrono::steady_clock::now();
    form->WaitTimerTimer();
    const auto took = std::chrono::steady_clock::now() - start;
    const auto calls = PkexecCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_NE(calls[0].find(" install-device-rule "), std::string::npos) << calls[0];
    EXPECT_NE(calls[0].find(" driver-installer.exe "), std::string::npos) << calls[0];
    EXPECT_NE(calls[1].find(" continue-update "), std::string::npos) << calls[1];
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    // The restart names the program's own file and the driver point.
    EXPECT_TRUE(StartsProgramAt(calls[1], OwnFile(), "-pointdriver")) << calls[1];
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0080");
    EXPECT_EQ(form->CurrentStep, StepRetryError);
    EXPECT_TRUE(form->DeleteExtractedFiles);
    EXPECT_FALSE(form->CloseTimer->Enabled());
    EXPECT_TRUE(form->isVisible());
}

TEST_F(RouteRulesTest, DriverReportsOnNewerSystemsGoOnInPlace)
{
    InstallPkexec("");
    form->ShowStep(StepDriverInstall);
    form->WaitTimer->Tag = 8;
    form->DriverReady();
    EXPECT_EQ(form->CurrentStep, StepErase);
    EXPECT_EQ(form->WorkerBusy, 1);
    EXPECT_EQ(form->WaitTimer->Tag, 0);
    EXPECT_TRUE(form->StartEraseRequested);
    EXPECT_FALSE(form->AwaitingHidDevice);

    form->ShowStep(StepReleaseWait);
    form->ResumeAfterDriverInstall();
    EXPECT_EQ(form->CurrentStep, StepPressAndHold);
    EXPECT_TRUE(PkexecCalls().empty());
}

TEST_F(RouteRulesTest, DriverReportsOnOldSystemsRestartElevated)
{
    form->IsWin7OrOlder = true;
    // DriverReady restarts at the erase point: accepted.
    InstallPkexec(std::string("*-pointerase*) ") + Accept + " ;;");
    form->ShowStep(StepDriverInstall);
    form->WaitTimer->Tag = 8;
    form->DriverReady();
    EXPECT_EQ(form->CurrentStep, StepDriverInstall);
    EXPECT_EQ(form->WorkerBusy, 1);
    EXPECT_EQ(form->WaitTimer->Tag, 0);
    EXPECT_FALSE(form->StartEraseRequested);
    EXPECT_TRUE(form->CloseTimer->Enabled());
    EXPECT_EQ(form->CloseTimer->Tag, 0);
    EXPECT_FALSE(form->DeleteExtractedFiles);
    EXPECT_TRUE(form->isVisible());
    auto calls = PkexecCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(StartsProgramAt(calls[0], OwnFile(), "-pointerase")) << calls[0];

    // ResumeAfterDriverInstall restarts at the driver point: declined, so 0x0080 and
    // the window stays, the files still to be deleted at the end.
    form->CloseTimer->SetEnabled(false);
    form->DeleteExtractedFiles = true;
    form->ShowStep(StepReleaseWait);
    form->ResumeAfterDriverInstall();
    EXPECT_EQ(form->CurrentStep, StepRetryError);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0080");
    EXPECT_FALSE(form->CloseTimer->Enabled());
    EXPECT_TRUE(form->DeleteExtractedFiles);
    calls = PkexecCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(StartsProgramAt(calls[1], OwnFile(), "-pointdriver")) << calls[1];
}

TEST_F(RouteRulesTest, ExtractedFilesStayOnlyForAnAcceptedRestart)
{
    const char *files[] = {"libusb.dll", "hidapi.dll", "driver-installer.exe"};
    for (bool accepted : {false, true}) {
        SCOPED_TRACE(accepted ? "accepted" : "declined");
        if (!form) {
            folder = testenv::PrepareProgramEnvironment();
            form = std::make_unique<TMainForm>(nullptr);
            form->WaitTimer->SetEnabled(false);
            form->ThreadTimer->SetEnabled(false);
        }
        InstallPkexec(accepted ? std::string("*-pointdriver*) ") + Accept + " ;;" : "");
        form->ShowStep(StepErase);
        form->RestartElevated(1);
        EXPECT_EQ(form->CloseTimer->Enabled(), accepted);
        EXPECT_EQ(form->CurrentStep, accepted ? StepErase : StepRetryError);
        form.reset();
        for (const char *file : files)
            EXPECT_EQ(std::filesystem::exists(folder / file), accepted) << file;
        std::filesystem::remove(emptyBin / "calls");
    }
}

TEST_F(RouteRulesTest, RestartWithoutPkexecOrProgramShows0x0080)
{
    // No pkexec on PATH at all.
    form->ShowStep(StepErase);
    form->RestartElevated(1);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0080");
    EXPECT_FALSE(form->CloseTimer->Enabled());
    // An empty program path, with a pkexec that would accept anything.
    InstallPkexec(std::string("*) ") + Accept + " ;;");
    form->ProgramPath.clear();
    form->ShowStep(StepErase);
    form->RestartElevated(2);
    EXPECT_EQ(form->ErrorLabel->Text(), "0x0080");
    EXPECT_TRUE(PkexecCalls().empty());
}

TEST_F(RouteRulesTest, DriverToolRunOnlyWhenPresentAndAlwaysTheEmbeddedOne)
{
    InstallPkexec(std::string("*driver-installer.exe*) ") + Accept + " ;;");
    const auto tool = folder / "driver-installer.exe";
    { std::ofstream(tool, std::ios::trunc) << "planted"; }
    EXPECT_EQ(form->RunDriverInstaller(), 1);
    const std::string now = testenv::ReadFile(tool);
    EXPECT_TRUE(std::vector<std::uint8_t>(now.begin(), now.end()) == testenv::ResourceBytes("ZADIG"));
    ASSERT_EQ(PkexecCalls().size(), 1u);

    std::filesystem::remove(tool);
    EXPECT_EQ(form->RunDriverInstaller(), -2);
    EXPECT_EQ(PkexecCalls().size(), 1u);  // no prompt for a missing tool
}

TEST_F(RouteRulesTest, CloseTimerClosesOnTheTenthTickAndEndsTheProgramAfterFifty)
{
    ASSERT_TRUE(toolkit::Application);
    form->ShowStep(StepErase);
    form->WorkerBusy = 1;  // a worker that still runs does not keep the window
    form->CloseTimer->Tag = 0;
    for (int tick = 1; tick < 10; ++tick) {
        form->CloseTimerTimer();
        ASSERT_TRUE(form->isVisible()) << tick;
    }
    EXPECT_EQ(form->WorkerBusy, 1);
    form->CloseTimerTimer();
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(form->WorkerBusy, 0);
    for (int tick = 11; tick <= 50; ++tick) {
        form->CloseTimerTimer();
        ASSERT_FALSE(toolkit::Application->Terminated()) << tick;
    }
    form->CloseTimerTimer();
    EXPECT_TRUE(toolkit::Application->Terminated());
    // The queued quit finds no loop running.
    QCoreApplication::processEvents();
}

}  // namespace
