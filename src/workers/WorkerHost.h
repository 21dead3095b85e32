// What the erase-program-verify and driver-installation workers need of the window.
// The window implements both; the workers call them only from procedures they run on
// the GUI thread with Synchronize, except where a member says otherwise.
#pragma once

#include <atomic>
#include <cstdint>

class TEraseProgramVerifyHost {
public:
    // The tick counter: the Tag of the window's WaitTimer.
    virtual int GetWaitTimerTag() = 0;
    virtual void SetWaitTimerTag(int tag) = 0;
    // The window's ProgressBar value (0 to 100).
    virtual void SetProgressValue(int value) = 0;
    // The window's WorkerBusy flag (0 or 1).
    virtual void SetWorkerBusy(int busy) = 0;
    // Report operations of the window.
    virtual void ShowErrorCode(int code) = 0;
    virtual void EraseProgramVerifySucceeded() = 0;
    // The window's erased-sector counter, counted by the DFU erase on the worker thread.
    virtual std::atomic<std::int32_t> &ErasedSectorsCounter() = 0;

protected:
    ~TEraseProgramVerifyHost() = default;
};

// RunDriverInstaller's results.
inline constexpr int kDriverToolStarted = 1;
inline constexpr int kDriverToolStartFailed = -1;
inline constexpr int kDriverToolMissing = -2;   // no file at the window's DriverInstallerPath

class TDriverInstallerHost {
public:
    virtual int GetWaitTimerTag() = 0;
    virtual void SetWaitTimerTag(int tag) = 0;
    virtual void SetWorkerBusy(int busy) = 0;
    // Report operations of the window.
    virtual void ShowErrorCode(int code) = 0;
    virtual void DriverReady() = 0;
    virtual void EnterReleaseStep() = 0;
    virtual void ResumeAfterDriverInstall() = 0;
    // Starts the driver tool elevated: kDriverToolStarted, kDriverToolStartFailed or
    // kDriverToolMissing. Called on the worker thread, not synchronised.
    virtual int RunDriverInstaller() = 0;

protected:
    ~TDriverInstallerHost() = default;
};
