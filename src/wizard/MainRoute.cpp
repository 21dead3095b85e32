// The boot-loader route of the window: the first step from the resume points, the
// elevated restart, the driver tool's launch, the driver worker's two report
// operations, and the presence test over HID.
#include "Main.h"

#include "DriverInstallerThread.h"
#include "EraseProgramVerifyThread.h"
#include "FHid.h"
#include "Identity.h"
#include "Logger.h"
#include "Platform.h"
#include "TThread.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

// Whether the window's erase worker still exists. The worker deletes itself on its own
// thread when its pass ends; the lock keeps it whole while the window asks it to stop.
struct TWorkerLifetime {
    std::mutex lock;
    TThread *thread = nullptr;
};

namespace {

// The erase-program-verify worker, watched so that the window knows when it is gone.
class TWatchedEraseThread final : public EraseProgramVerifyThread {
public:
    TWatchedEraseThread(TEraseProgramVerifyHost &host, std::shared_ptr<TWorkerLifetime> lifetime)
        : EraseProgramVerifyThread(host), lifetime_(std::move(lifetime))
    {
        std::lock_guard<std::mutex> guard(lifetime_->lock);
        lifetime_->thread = this;
    }
    ~TWatchedEraseThread() override
    {
        std::lock_guard<std::mutex> guard(lifetime_->lock);
        if (lifetime_->thread == this)
            lifetime_->thread = nullptr;
    }

private:
    std::shared_ptr<TWorkerLifetime> lifetime_;
};

// The command-line parameter of a resume point.
const char *PointParameter(int point)
{
    switch (point) {
    case PointDriver:
        return "-pointdriver";
    case PointErase:
        return "-pointerase";
    default:
        return nullptr;
    }
}

// The bytes of the running program's image. /proc/self/exe opens the file the process
// was started from even when its path has since been replaced, so an elevated copy is
// checked against what runs now, not against what the path holds.
std::optional<std::vector<std::uint8_t>> RunningImage()
{
    std::ifstream in("/proc/self/exe", std::ios::binary);
    if (!in)
        return std::nullopt;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.empty())
        return std::nullopt;
    return bytes;
}

std::string Unquoted(const std::string &path)
{
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        return path.substr(1, path.size() - 2);
    return path;
}

}  // namespace

void TMainForm::ChooseFirstStep()
{
    const ResumePoint point = ResumePointOf(CommandLineArguments);
    if (point == ResumePoint::Erase) {
        ShowStep(StepErase);
        WorkerBusy = 1;
        WaitTimer->Tag = 0;
        StartEraseRequested = true;
        AwaitingHidDevice = false;
    } else if (point == ResumePoint::Driver) {
        ShowStep(StepDriverInstall);
        TakeLoggedFailure();  // what was logged before this run is no cause of its code
        TThread::CreateRunning<DriverInstaller>(static_cast<TDriverInstallerHost &>(*this));
    } else if (point == ResumePoint::PressAndHold) {
        ShowStep(StepPressAndHold);
    } else {
        ShowStep(StepConnect);
    }
}

void TMainForm::StartEraseWorker()
{
    if (!eraseLifetime_)
        eraseLifetime_ = std::make_shared<TWorkerLifetime>();
    TakeLoggedFailure();  // what was logged before this pass is no cause of its code
    EraseThread = TThread::CreateRunning<TWatchedEraseThread>(static_cast<TEraseProgramVerifyHost &>(*this),
                                                              eraseLifetime_);
}

void TMainForm::RequestEraseThreadTermination()
{
    if (!eraseLifetime_)
        return;
    std::lock_guard<std::mutex> guard(eraseLifetime_->lock);
    if (eraseLifetime_->thread && eraseLifetime_->thread == static_cast<TThread *>(EraseThread))
        EraseThread->Terminate();
}

void TMainForm::RestartElevated(int point)
{
    bool started = false;
    const std::string program = Unquoted(ProgramPath);
    // Each way the start can fail is logged once: here, or by the elevated start itself
    // when it returns false.
    if (program.empty()) {
        LogFailure("elevated restart: the program's own path is not known");
    } else {
        std::vector<std::string> arguments;
        if (const char *parameter = PointParameter(point))
            arguments.emplace_back(parameter);
        if (auto image = RunningImage()) {
            try {
                started =
                    platform::StartElevated(platform::ElevatedTask::ContinueUpdate, program, arguments, *image);
            } catch (const std::exception &e) {
                LogFailure(std::string("elevated start failed: ") + e.what());
            }
        } else {
            LogFailure("cannot read the running program's image");
        }
    }
    if (started) {
        LogWrite("restarting elevated at point " + std::to_string(point));
        CloseTimer->Tag = 0;
        CloseTimer->SetEnabled(true);
        // The new instance goes on with the extracted files.
        DeleteExtractedFiles = false;
    } else {
        LogWrite("elevated restart failed");
        ShowErrorCode(kCodeElevationFailed);
    }
}

int TMainForm::RunDriverInstaller()
{
    // Each failure is logged once: here, or by the elevated start when it returns false.
    try {
        if (!platform::FileExists(DriverInstallerPath)) {
            LogFailure("driver tool: no file at " + DriverInstallerPath);
            return kDriverToolMissing;
        }
        auto tool = platform::FindEmbeddedResource("ZADIG");
        if (!tool || tool->empty()) {
            LogFailure("driver tool: the program carries no driver tool to start");
            return kDriverToolStartFailed;
        }
        // What starts elevated is the program's own tool, whatever the folder held.
        if (!platform::FileHasContent(DriverInstallerPath, *tool)) {
            LogWrite("driver installer differs from the embedded one, writing it again");
            if (!platform::WriteFileAtomically(DriverInstallerPath, *tool, true)) {
                LogFailure("driver tool: " + DriverInstallerPath + " could not be written again (" +
                           platform::FormatErrorCode(platform::GetLastError()) + ")");
                return kDriverToolStartFailed;
            }
        }
        const bool started =
            platform::StartElevated(platform::ElevatedTask::InstallDeviceRule, DriverInstallerPath, {}, *tool);
        return started ? kDriverToolStarted : kDriverToolStartFailed;
    } catch (const std::exception &e) {
        LogFailure(std::string("driver tool: its start failed: ") + e.what());
        return kDriverToolStartFailed;
    }
}

void TMainForm::DriverReady()
{
    WorkerBusy = 1;
    WaitTimer->Tag = 0;
    if (IsWin7OrOlder) {
        RestartElevated(PointErase);
        return;
    }
    StartEraseRequested = true;
    AwaitingHidDevice = false;
    ShowStep(StepErase);
}

void TMainForm::ResumeAfterDriverInstall()
{
    if (IsWin7OrOlder)
        RestartElevated(PointDriver);
    else
        ShowStep(StepPressAndHold);
}

bool TMainForm::IsHidDevicePresent()
{
    if (!Hid)
        return false;
    for (const TFHidDevice &device : Hid->Enumerate(0, 0))
        if (device.Vendor == kDeviceVendorId && device.Product == kDeviceProductId)
            return true;
    return false;
}

int TMainForm::GetWaitTimerTag()
{
    return WaitTimer->Tag;
}

void TMainForm::SetWaitTimerTag(int tag)
{
    WaitTimer->Tag = tag;
}

std::atomic<std::int32_t> &TMainForm::ErasedSectorsCounter()
{
    return ErasedSectors;
}
