// The main window: the wizard's steps, pictures and buttons, the report operations the
// workers call, the timers, and the window's start-up and shutdown.
#pragma once

#include "HidProgrammerHost.h"
#include "ResultCodes.h"
#include "Startup.h"
#include "Toolkit.h"
#include "WorkerHost.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TFHid;
class EraseProgramVerifyThread;
struct TWorkerLifetime;

// Steps of the wizard.
enum : int {
    StepConnect = 0,
    StepPressAndHold = 16,
    StepReleaseWait = 17,
    StepFatalError = 32,
    StepDriverInstall = 48,
    StepErase = 64,
    StepHidUpdate = 80,
    StepReconnect = 160,
    StepDone = 224,
    StepRetryError = 240,
};

// The resume points of an elevated restart (RestartElevated's argument).
enum : int {
    PointDriver = 1,  // "-pointdriver"
    PointErase = 2,   // "-pointerase"
};

class TMainForm : public toolkit::TForm,
                  public THidProgrammerHost,
                  public TEraseProgramVerifyHost,
                  public TDriverInstallerHost {
public:
    explicit TMainForm(QWidget *owner);
    ~TMainForm() override;

    // ---- controls ----
    toolkit::TImage *UIImage;
    toolkit::TProgressBar *ProgressBar;
    toolkit::TLabel *ErrorLabel;
    toolkit::TButton *Button2;
    toolkit::TButton *Button1;
    toolkit::TImage *Spinner;
    toolkit::TBitmapListAnimation *BitmapListAnimation;
    toolkit::TTimer *WaitTimer;
    toolkit::TTimer *ThreadTimer;
    toolkit::TTimer *CloseTimer;

    // ---- state shared by the window's parts and the workers ----
    int CurrentStep = 0;
    int WorkerBusy = 0;
    bool StartEraseRequested = false;
    bool AwaitingHidDevice = false;
    bool HidProgrammingDone = false;
    bool DeleteExtractedFiles = true;
    // Written by the DFU erase on a worker thread, read by the timers.
    std::atomic<std::int32_t> ErasedSectors{0};

    // ---- set by the start-up sequence ----
    std::string ProgramPath;
    std::string WorkingFolder;
    std::string LibusbPath;
    std::string HidapiPath;
    std::string DriverInstallerPath;
    TFHid *Hid = nullptr;
    int WindowsVersionCode = 0;
    bool IsWin7OrOlder = false;
    std::vector<std::string> CommandLineArguments;  // the command line's arguments, program path first

    // The HID and driver-installation workers are not kept: they free themselves and
    // the window never reaches them after their start.
    // The last erase-program-verify worker started. It frees itself: only the stall
    // rule uses it, and only while the worker is known to be alive.
    EraseProgramVerifyThread *EraseThread = nullptr;

    // ---- steps and display ----
    void ShowStep(int step);
    void LoadScreenPicture(const std::string &name);
    // What the picture of `name` tells the user, in the build's language.
    static std::string PictureDescription(const std::string &name);

    // ---- report operations (GUI thread only) ----
    void ShowErrorCode(int code) override;
    void EnterReleaseStep() override;
    void EraseProgramVerifySucceeded() override;
    void EnterReconnectStep() override;
    void HidProgrammingSucceeded() override;
    void DriverReady() override;
    void ResumeAfterDriverInstall() override;

    // ---- the boot-loader route ----
    // The first step from the resume points of the command-line copy; step 0 without one.
    void ChooseFirstStep();
    // Starts this program's own file elevated at a resume point (PointDriver, PointErase);
    // success closes the window through CloseTimer, failure shows 0x0080.
    // WARNING: like the driver tool's start from the stall rule, it waits on the GUI
    // thread until the consent prompt's outcome is known (the elevated start bounds it).
    void RestartElevated(int point);
    // Starts the driver tool elevated: kDriverToolStarted, kDriverToolStartFailed, or
    // kDriverToolMissing when its file is missing. Safe on a worker thread.
    int RunDriverInstaller() override;
    // The device in application mode among the HID devices of the window's Hid.
    bool IsHidDevicePresent();

    // ---- event handlers ----
    void Button1Click();
    void Button2Click();
    void WaitTimerTimer();
    void ThreadTimerTimer();
    void CloseTimerTimer();
    void FormClose();
    void FormDestroy();

    // A present device instance of the device in application mode.
    bool IsDevicePresent();

    // ---- the workers' hosts ----
    void SetProgressValue(int value) override;
    void SetWorkerBusy(int busy) override;
    int GetWaitTimerTag() override;
    void SetWaitTimerTag(int tag) override;
    std::atomic<std::int32_t> &ErasedSectorsCounter() override;

private:
    // The log's line for a code the window shows, with the failure logged as its cause;
    // with the trace topic "steps" also the trace line "code 0x.... shown".
    void NoteCodeShown(int code);
    // Tells whether EraseThread still exists, so a termination request never reaches a
    // worker that has already freed itself.
    std::shared_ptr<TWorkerLifetime> eraseLifetime_;
    // The stall rule of step 64, part of WaitTimerTimer.
    void StallRule();
    // Creates the HID programming worker running; it frees itself.
    void StartHidWorker();
    // Creates the erase-program-verify worker running and keeps it in EraseThread.
    void StartEraseWorker();
    // Asks EraseThread to terminate when it still exists: the pass goes no further at the
    // boot loader, but a failure it meets before its next step is still reported.
    void RequestEraseThreadTermination();

    // The start-up sequence of construction; false when it reported a failure.
    bool RunStartupSequence();
    void DetectWindowsVersion();
    bool destroyed_ = false;
};

// "code 0x0090 shown: the MEMS record could not be secured", followed by
// "; cause: " and `cause` when one was logged: the log's one line for a shown code.
std::string CodeShownLine(int code, const std::string &cause);

// The version code of a Windows-style major.minor version: 100 above 6; for 6, 60, 61,
// 62, or 63 for minor 3 and up; 50 below 6.
int WindowsVersionCodeFor(unsigned major, unsigned minor);

// The box of a start that ends before the window is made (PrepareWorkingFolder's
// outcome): the error box of an unusable working folder when root refused it, or the
// notice that the program is already running. Nothing for Ready.
void ShowStartRefusal(StartOutcome outcome);

// The one main window.
extern TMainForm *MainForm;
