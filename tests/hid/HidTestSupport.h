// Ground shared by the HID tests: a window stand-in that records what the worker
// reports, a working folder holding "hidapi.dll" as the program prepares it, and a
// way to run the GUI thread's event loop until something has happened.
#pragma once

#include "HidProgrammerHost.h"
#include "RunEvents.h"

#include <QTemporaryDir>

#include <functional>
#include <string>
#include <vector>

namespace hidtest {

// Records every call of the worker, and whether each came on the GUI thread.
class TestHost : public THidProgrammerHost {
public:
    void SetProgressValue(int value) override;
    void SetWorkerBusy(int busy) override;
    void ShowErrorCode(int code) override;
    void EnterReconnectStep() override;
    void HidProgrammingSucceeded() override;

    // Reports: failures, reconnect requests and successes together.
    int Reports() const { return static_cast<int>(codes.size()) + reconnects + successes; }

    std::vector<int> progress;
    std::vector<int> busy;
    std::vector<int> codes;
    // With each code, the failure logged as its cause, taken as the window takes it.
    std::vector<std::string> causes;
    int reconnects = 0;
    int successes = 0;
    // Each call in order: "progress", "busy=0", "code=0x0018", "reconnect", "success".
    std::vector<std::string> calls;
    bool offGuiThread = false;   // a call came from another thread
    // Called with each progress value, on the GUI thread, while the worker waits.
    std::function<void(int)> onProgress;
};

// The GUI thread's event loop, until a condition holds or for a while (bounds
// stretched by the test time factor).
using testwait::RunEventsFor;
using testwait::RunEventsUntil;

// Starts a ThreadHIDProgrammer for `host`, as the window does, and runs events until
// it has reported and freed itself. False when that took longer than `timeoutMs`
// (stretched).
bool RunWorker(TestHost &host, int timeoutMs);

// A fresh working folder that is the current directory while it lives, holding
// "hidapi.dll": the embedded HIDAPI resource when the test carries it, otherwise the
// system's library.
class WorkingFolder {
public:
    explicit WorkingFolder(bool withLibrary = true);
    ~WorkingFolder();
    std::string Path() const;
    std::string LibraryPath() const { return Path() + "/hidapi.dll"; }

private:
    QTemporaryDir dir;
    std::string previous;
};

// "0x" and four upper-case hexadecimal digits, as the window shows a code.
std::string CodeText(int code);

}  // namespace hidtest
