// EraseProgramVerifyThread: the pass and the procedures that report to the window.
#include "EraseProgramVerifyThread.h"

#include "Libusbfuncs.h"
#include "Logger.h"
#include "Platform.h"

#include <string>

namespace {

constexpr unsigned kStartPauseMs = 1000;
constexpr unsigned kPresencePollMs = 100;
// The presence poll gives up on the first check after this many WaitTimer ticks.
constexpr int kPresenceTicks = 2;

}  // namespace

EraseProgramVerifyThread::EraseProgramVerifyThread(TEraseProgramVerifyHost &host) : Host(host) {}

void EraseProgramVerifyThread::ResetWaitTimer()
{
    Host.SetWaitTimerTag(0);
}

void EraseProgramVerifyThread::ReadWaitTimer()
{
    WaitTicks = Host.GetWaitTimerTag();
}

void EraseProgramVerifyThread::ShowProgress()
{
    Host.SetProgressValue(Progress);
}

void EraseProgramVerifyThread::ReportSuccess()
{
    Host.EraseProgramVerifySucceeded();
}

void EraseProgramVerifyThread::ReportFailure()
{
    Host.SetWorkerBusy(0);
    Host.ShowErrorCode(ResultCode);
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

void EraseProgramVerifyThread::Fail(int code)
{
    ResultCode = code;
    // The report is the pass's last act: the window may be gone once it has run, so the
    // engine stops counting into its counter first.
    SetErasedSectorsCounter(nullptr);
    Synchronize([this] { ReportFailure(); });
}

void EraseProgramVerifyThread::Execute()
{
    FreeOnTerminate = true;
    ResultCode = 0;
    WaitTicks = 0;
    SetErasedSectorsCounter(&Host.ErasedSectorsCounter());

    platform::Sleep(kStartPauseMs);
    Synchronize([this] { ResetWaitTimer(); });

    // The poll has no count of its own: the window's WaitTimer bounds it.
    while (FindDfuDevice() == -1) {
        platform::Sleep(kPresencePollMs);
        Synchronize([this] { ReadWaitTimer(); });
        if (WaitTicks > kPresenceTicks)
            return Fail(kCodeDeviceNotFound);
    }

    // Only a marker that was read and found absent lets the record be copied again: a
    // marker that could not be read (a negative result) may sit over a secured record
    // whose source the new firmware has already overwritten, and copying it afresh
    // would lose it for good.
    const int marker = CheckMemsMarker();
    if (marker == 0) {
        if (SaveMemsRecord() < 1)
            return Fail(kCodeMemsRecord);
    } else if (marker != 1) {
        return Fail(kCodeMemsRecord);
    }

    if (LoadHexImage("BL") <= 0)
        return Fail(kCodeBootLoaderImage);

    if (GivenUpBefore("the erase"))
        return;
    if (EraseSectors(0, 1) < 0)
        return Fail(kCodeErase);

    Progress = 5;
    Synchronize([this] { ShowProgress(); });

    if (GivenUpBefore("programming"))
        return;
    if (ProgramImage() < 0)
        return Fail(kCodeProgram);

    Progress = 10;
    Synchronize([this] { ShowProgress(); });

    if (GivenUpBefore("leaving DFU mode"))
        return;
    if (LeaveDfu() < 1)
        return Fail(kCodeLeave);

    SetErasedSectorsCounter(nullptr);
    Synchronize([this] { ReportSuccess(); });
}
