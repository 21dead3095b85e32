// EraseProgramVerifyThread: its run of the service pass (RunServicePass) and the
// procedures that report to the window.
#include "EraseProgramVerifyThread.h"

#include "Libusbfuncs.h"
#include "Logger.h"
#include "Platform.h"
#include "ServicePass.h"

#include <string>

namespace {

constexpr unsigned kStartPauseMs = 1000;
// The presence poll gives up on the first check after this many WaitTimer ticks.
constexpr int kPresenceTicks = 2;

}  // namespace

EraseProgramVerifyThread::EraseProgramVerifyThread(TEraseProgramVerifyHost &host) : host_(host) {}

void EraseProgramVerifyThread::ResetWaitTimer()
{
    host_.SetWaitTimerTag(0);
}

void EraseProgramVerifyThread::ReadWaitTimer()
{
    WaitTicks = host_.GetWaitTimerTag();
}

void EraseProgramVerifyThread::ShowProgress()
{
    host_.SetProgressValue(Progress);
}

void EraseProgramVerifyThread::ReportSuccess()
{
    host_.EraseProgramVerifySucceeded();
}

void EraseProgramVerifyThread::ReportFailure()
{
    host_.SetWorkerBusy(0);
    host_.ShowErrorCode(ResultCode);
}

bool EraseProgramVerifyThread::GivenUpBefore(const char *step)
{
    // The window gives a stalled pass up when it hands the route over to an elevated
    // restart of itself. A pass that comes unstuck afterwards must not go on at the boot
    // loader: by leaving DFU mode it would take the device away from the new instance,
    // which waits for this one to end and then resumes the route there.
    if (!Terminated())
        return false;
    SetErasedSectorsCounter(nullptr);
    LogWrite(std::string("service pass given up by the window, ended before ") + step);
    return true;
}

void EraseProgramVerifyThread::Execute()
{
    FreeOnTerminate = true;
    ResultCode = 0;
    WaitTicks = 0;
    SetErasedSectorsCounter(&host_.ErasedSectorsCounter());

    platform::Sleep(kStartPauseMs);
    Synchronize([this] { ResetWaitTimer(); });

    ServicePassHooks hooks;
    // The window's WaitTimer bounds the wait for the boot loader.
    hooks.WaitOver = [this] {
        Synchronize([this] { ReadWaitTimer(); });
        return WaitTicks > kPresenceTicks;
    };
    hooks.GivenUpBefore = [this](const char *step) { return GivenUpBefore(step); };
    hooks.Progress = [this](int percent) {
        Progress = percent;
        Synchronize([this] { ShowProgress(); });
    };
    const int code = RunServicePass(ServicePassImage::Resource("BL"), hooks);
    if (code == kServicePassGivenUp)
        return;
    // The report is the pass's last act: the window may be gone once it has run, so the
    // engine stops counting into its counter first.
    SetErasedSectorsCounter(nullptr);
    if (code == 0) {
        Synchronize([this] { ReportSuccess(); });
        return;
    }
    ResultCode = code;
    Synchronize([this] { ReportFailure(); });
}
