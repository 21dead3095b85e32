// EraseProgramVerifyThread: the worker that runs one service pass over the boot loader
// in DFU mode: it waits briefly for the boot loader, makes sure the MEMS record is
// secured, loads the embedded boot-loader image "BL", erases the first two flash
// sectors, programs and verifies the image and makes the boot loader start it.
#pragma once

#include "ResultCodes.h"
#include "TThread.h"
#include "WorkerHost.h"

#include <cstdint>

class EraseProgramVerifyThread : public TThread {
public:
    // Reaches the window only through `host`: inside Synchronize, and through the
    // erased-sector counter, which the DFU erase counts into from this thread.
    // WARNING: started with CreateRunning, the worker frees itself when Execute returns;
    // nobody may touch it afterwards. One pass at a time: the DFU engine's image record
    // and erase counter are shared by the process.
    explicit EraseProgramVerifyThread(TEraseProgramVerifyHost &host);

    std::int32_t Progress = 0;
    std::int32_t ResultCode = 0;
    std::int32_t WaitTicks = 0;

    // ---- procedures run on the GUI thread through Synchronize ----
    void ResetWaitTimer();
    void ReadWaitTimer();
    void ShowProgress();
    void ReportSuccess();
    void ReportFailure();

protected:
    void Execute() override;

private:
    // True when the window has given the pass up (Terminate) before `step`: the pass
    // then ends without changing the boot loader further and without a report.
    bool GivenUpBefore(const char *step);

    TEraseProgramVerifyHost &host_;
};
