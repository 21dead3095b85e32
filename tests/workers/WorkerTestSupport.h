// Ground shared by the workers' tests: window stand-ins that record what a worker
// reports (and whether each call came on the GUI thread), the simulated world's reset
// between tests, and running the GUI thread's events while a worker works. The tests'
// main creates the Qt application object that Synchronize needs.
#pragma once

#include "RunEvents.h"
#include "SimClient.h"
#include "WorkerHost.h"

#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace workertest {

// "0x" and four upper-case hexadecimal digits, as the window shows a code.
std::string CodeText(int code);

// The GUI thread's event loop, until a condition holds or for a while (bounds
// stretched by the test time factor).
using testwait::RunEventsFor;
using testwait::RunEventsUntil;

// The calls a host received, in order, as short texts ("tag=0", "busy=0",
// "code=0x0010", ...), and whether one came off the GUI thread.
class CallLog {
public:
    void Add(const std::string &call);
    // A call that belongs on the worker thread: not counted as off the GUI thread.
    void AddFromWorker(const std::string &call);
    std::vector<std::string> Calls() const;
    bool OffGuiThread() const { return offGui_; }

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::atomic<bool> offGui_{false};
};

// The erase-program-verify worker's window. Its tick counter advances once a second
// while `ticking` is set, as the window's WaitTimer does.
class PassHost : public TEraseProgramVerifyHost {
public:
    PassHost();
    int GetWaitTimerTag() override;
    void SetWaitTimerTag(int tag) override;
    void SetProgressValue(int value) override;
    void SetWorkerBusy(int busy) override;
    void ShowErrorCode(int code) override;
    void EraseProgramVerifySucceeded() override;
    std::atomic<std::int32_t> &ErasedSectorsCounter() override { return erased; }

    int Reports() const { return reports; }
    void StartTicking();

    CallLog log;
    // Called on the GUI thread with the number of tick reads so far, from 1.
    std::function<void(int reads)> onRead;
    int reads = 0;
    int tagAtReport = -1;
    std::vector<int> progress;
    std::vector<int> codes;
    // The failure logged last before each code, taken as the window takes its cause.
    std::vector<std::string> causes;
    int successes = 0;
    int reports = 0;
    int tag = 0;
    std::atomic<std::int32_t> erased{0};
    std::chrono::steady_clock::time_point resetAt{};
    std::chrono::steady_clock::time_point reportAt{};

private:
    std::unique_ptr<QTimer> timer_;
};

// The driver-installation worker's window. The test decides what its tick counter
// reads (`onRead` gets the number of reads so far, from 1) and what starting the driver
// tool does (`onRun` runs on the worker thread and gives RunDriverInstaller's result).
class InstallerHost : public TDriverInstallerHost {
public:
    int GetWaitTimerTag() override;
    void SetWaitTimerTag(int tag) override;
    void SetWorkerBusy(int busy) override;
    void ShowErrorCode(int code) override;
    void DriverReady() override;
    void EnterReleaseStep() override;
    void ResumeAfterDriverInstall() override;
    int RunDriverInstaller() override;

    // Reports: failures, DriverReady, and the pair EnterReleaseStep + Resume as one.
    int Reports() const { return reports; }
    int Runs() const { return runs; }

    CallLog log;
    std::function<int(int reads)> onRead;
    std::function<int(int run)> onRun;
    // Called on the GUI thread in EnterReleaseStep.
    std::function<void()> onRelease;
    int tag = 0;
    int reads = 0;
    std::atomic<int> runs{0};
    int reports = 0;
    std::vector<int> codes;
    // With each code, the failure logged as its cause, taken as the window takes it.
    std::vector<std::string> causes;
    std::chrono::steady_clock::time_point startedAt{};
    std::chrono::steady_clock::time_point reportAt{};
};

// Starts a worker for `host` as the window does and runs events until it has reported
// and freed itself. False when that took longer than `timeoutMs`.
bool RunPass(PassHost &host, int timeoutMs);
bool RunInstaller(InstallerHost &host, int timeoutMs);

// The simulated world the test binary runs in, shared by its tests.
sim::SimClient &World();
// The starting state of a test: no faults, only dfu1 plugged, its node granted, dfuIDLE,
// and libusb seeing it.
void ResetWorld();
bool Present(const std::string &dev);
// Waits until libusb lists a boot loader (true) or none (false) as asked.
bool WaitForBootLoader(bool present);

// Flash as a pass finds it: the old image (0x00) in sectors 0 and 1, the record's
// source at 0x08020004, and at 0x08008000 either nothing (erased) or the marker "MEMS"
// with a secured record of 0xAB bytes. Returns the source record.
std::vector<std::uint8_t> PrepareFlash(bool markerInPlace);
constexpr std::uint8_t kOldImageByte = 0x00;
constexpr std::uint8_t kSecuredRecordByte = 0xAB;

// The requests the boot loaders saw since the world's mark, as "SETADDR 08008000",
// "ERASE 08000000", "DATA w2 l2048", "UPLOAD w2 l4", "LEAVE", "GETSTATUS", ...
std::vector<std::string> DeviceRequests(const std::string &dev = "dfu1");

// The bytes of an embedded Intel HEX resource laid at its records' own addresses
// (base, bytes), read here independently of the updater's loader.
struct HexImage {
    std::uint32_t base = 0;
    std::vector<std::uint8_t> bytes;
};
HexImage ParseHexResource(const char *name);

}  // namespace workertest
