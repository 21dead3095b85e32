// The timers' rules: ThreadTimer watches for the device and the workers' flags,
// WaitTimer counts the ticks by which every time limit is measured, CloseTimer ends the
// window after an elevated restart. The boot-loader route's rules come first in
// ThreadTimer and after the step-16 time-out in WaitTimer.
#include "Main.h"

#include "Libusbfuncs.h"
#include "Logger.h"
#include "Platform.h"
#include "TThread.h"
#include "ThreadHIDProgrammer.h"

namespace {
constexpr int kStepTimeoutTicks = 30;
constexpr int kHidArrivalTicks = 30;
constexpr int kReleaseWaitTicks = 2;
constexpr int kStallTicks = 5;
// The pause between the driver tool's start and the restart at the driver point.
constexpr unsigned kStallRestartDelayMs = 2000;
constexpr int kCloseTick = 10;
constexpr int kTerminateAfterTicks = 50;
}  // namespace

bool TMainForm::IsDevicePresent()
{
    // The same test as the HID worker's.
    return ThreadHIDProgrammer::IsDevicePresent();
}

void TMainForm::StartHidWorker()
{
    // What was logged before this run is no cause of the code it may end with.
    TakeLoggedFailure();
    TThread::CreateRunning<ThreadHIDProgrammer>(static_cast<THidProgrammerHost &>(*this));
}

void TMainForm::ThreadTimerTimer()
{
    if (StartEraseRequested) {
        StartEraseRequested = false;
        ErasedSectors = 0;
        StartEraseWorker();
        return;
    }
    if (AwaitingHidDevice && CurrentStep == StepErase && IsHidDevicePresent()) {
        AwaitingHidDevice = false;
        ShowStep(StepHidUpdate);
        WorkerBusy = 1;
        StartHidWorker();
        return;
    }

    if (CurrentStep == StepPressAndHold && WorkerBusy == 0) {
        if (IsDevicePresent()) {
            ShowStep(StepHidUpdate);
            WorkerBusy = 1;
            StartHidWorker();
            return;
        }
        if (FindDfuDevice() != -1) {
            ShowStep(StepFatalError);
            return;
        }
    }
    if (HidProgrammingDone && CurrentStep == StepHidUpdate) {
        HidProgrammingDone = false;
        ShowStep(StepDone);
    }
}

void TMainForm::WaitTimerTimer()
{
    WaitTimer->Tag = WaitTimer->Tag + 1;
    if (CurrentStep == StepPressAndHold && WaitTimer->Tag >= kStepTimeoutTicks) {
        ShowErrorCode(kCodeDeviceNotFound);
        return;
    }
    if (AwaitingHidDevice && CurrentStep == StepErase && WaitTimer->Tag >= kHidArrivalTicks) {
        ShowErrorCode(kCodeNoHidAfterBootLoader);
        return;
    }
    if (CurrentStep == StepReleaseWait) {
        // Held while the boot loader is still on the bus.
        if (FindDfuDevice() != -1)
            WaitTimer->Tag = 0;
        else if (WaitTimer->Tag > kReleaseWaitTicks)
            ShowStep(StepPressAndHold);
    }
    StallRule();
}

void TMainForm::StallRule()
{
    // An erase pass that has run for more than five ticks without erasing anything is
    // taken as a boot loader without a usable driver.
    if (!(WaitTimer->Tag > kStallTicks && WorkerBusy != 0 && ErasedSectors.load() == 0 && CurrentStep == StepErase))
        return;
    LogWrite("erase stalled: starting the driver installer");
    WorkerBusy = 0;
    if (EraseThread) {
        RequestEraseThreadTermination();
        EraseThread = nullptr;
    }
    WaitTimer->Tag = 0;
    const int r = RunDriverInstaller();
    if (r >= 0) {
        platform::Sleep(kStallRestartDelayMs);
        RestartElevated(PointDriver);
    } else if (r == kDriverToolMissing) {
        ShowErrorCode(kCodeDriverToolMissing);
    } else {
        ShowErrorCode(kCodeDriverToolNotStarted);
    }
}

void TMainForm::CloseTimerTimer()
{
    CloseTimer->Tag = CloseTimer->Tag + 1;
    if (CloseTimer->Tag == kCloseTick) {
        WorkerBusy = 0;
        Close();
    }
    if (CloseTimer->Tag > kTerminateAfterTicks && toolkit::Application)
        toolkit::Application->Terminate();
}
