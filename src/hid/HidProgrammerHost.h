// What the HID programming worker needs of the window. The window implements it; the
// worker calls it only from procedures it runs on the GUI thread with Synchronize.
#pragma once

class THidProgrammerHost {
public:
    // The window's ProgressBar value (0 to 100).
    virtual void SetProgressValue(int value) = 0;
    // The window's WorkerBusy flag (0 or 1).
    virtual void SetWorkerBusy(int busy) = 0;
    // Report operations of the window.
    virtual void ShowErrorCode(int code) = 0;
    virtual void EnterReconnectStep() = 0;
    virtual void HidProgrammingSucceeded() = 0;

protected:
    ~THidProgrammerHost() = default;
};
