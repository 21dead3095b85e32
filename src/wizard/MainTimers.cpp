// The timers' rules: ThreadTimer watches for the device and the workers' flags,
// WaitTimer counts the ticks by which every time limit is measured.
#include "Main.h"

#include "Libusbfuncs.h"
#include "TThread.h"
#include "ThreadHIDProgrammer.h"

namespace {
constexpr int StepTimeoutTicks = 30;
}  // namespace

bool TMainForm::IsDevicePresent()
{
    // The same test as the HID worker's.
    return ThreadHIDProgrammer::IsDevicePresent();
}

void TMainForm::ThreadTimerTimer()
{
    // The boot-loader route's rules come first here once that route is built.

    if (CurrentStep == StepPressAndHold && WorkerBusy == 0) {
        if (IsDevicePresent()) {
            ShowStep(StepHidUpdate);
            WorkerBusy = 1;
            HidProgrammer = TThread::CreateRunning<ThreadHIDProgrammer>(*this);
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
    if (CurrentStep == StepPressAndHold && WaitTimer->Tag >= StepTimeoutTicks) {
        ErrorLabel->SetText(FormatResultCode(16));
        ShowStep(StepRetryError);
        return;
    }
    // The boot-loader route's rules follow here in the same tick once that route is built.
}

void TMainForm::CloseTimerTimer()
{
    // Enabled only by the elevated restart of the boot-loader route.
}
