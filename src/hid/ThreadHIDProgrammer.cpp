// ThreadHIDProgrammer: the worker's run (connection, the two programming passes), its
// rules of progress and of the removal notice, and the procedures that report to the
// window on the GUI thread. The transfer protocol it speaks is
// ThreadHIDProgrammerProtocol.cpp.
#include "ThreadHIDProgrammer.h"

#include "Platform.h"

#include <algorithm>
#include <cctype>

namespace hidprog {

int32_t ProgressFor(int32_t Phase, int32_t Value, int32_t Current)
{
    switch (Phase) {
    case 0:
        return Value / 4 + 10;
    case 1:
        return std::min(Value, 5000) / 500 + 35;
    case 2:
        return Value / 4 + 45;
    case 3:
        return std::min(Value, 8000) / 267 + 70;
    default:
        return Current;
    }
}

bool IsTolvaneDeviceName(const std::string &DeviceName)
{
    std::string upper = DeviceName;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper.find("VID_7C4E") != std::string::npos && upper.find("PID_000A") != std::string::npos;
}

}  // namespace hidprog

using namespace hidprog;

namespace {
// Each failed attempt is followed by a 100 ms pause, so the pauses alone take about 10 s (100
// times 100 ms) before the run gives up.
constexpr int kConnectAttempts = 100;
}  // namespace

// Both passes run on one connection. The first asks for the status before it loads its
// image, the second after.
const ThreadHIDProgrammer::TPass ThreadHIDProgrammer::kPasses[2] = {
    {false, 0, {TStep::Status, TStep::Load, TStep::Boot, TStep::Header, TStep::Blocks, TStep::Completion}},
    {true, 2, {TStep::Load, TStep::Status, TStep::Boot, TStep::Header, TStep::Blocks, TStep::Completion}},
};

ThreadHIDProgrammer::ThreadHIDProgrammer(THidProgrammerHost &host) : Host(host) {}

ThreadHIDProgrammer::~ThreadHIDProgrammer()
{
    FreeConnection();
}

// Clearing Hid after the delete makes repeated calls harmless: ConnectDevice, the guard in Execute
// and the destructor may each call this without a double delete.
void ThreadHIDProgrammer::FreeConnection()
{
    if (!Hid)
        return;
    Hid->Close();
    delete Hid;
    Hid = nullptr;
}

int32_t ThreadHIDProgrammer::Guarded(const char *name, const std::function<int32_t()> &step)
{
    try {
        return step();
    } catch (const std::exception &e) {
        // The connection failed under the step (a device gone mid-call, a missing
        // connection): the step failed, and the worker reports it like any other.
        kLog.Failure(StepLabel(name) + ": the HID connection failed: " + e.what());
        return -1;
    }
}

// ---- Execute ----------------------------------------------------------------------------

void ThreadHIDProgrammer::Execute()
{
    FreeOnTerminate = true;
    PauseMs(500);

    bool connected = false;
    int attempts = 0;
    while (attempts < kConnectAttempts && !connected) {
        ++attempts;
        if (ConnectDevice() == 0)
            connected = true;
        else
            PauseMs(100);
    }
    if (!connected) {
        const std::string tried = "connection: none of " + std::to_string(kConnectAttempts) +
                                  " attempts succeeded (the last: " + connectFailure_ + ")";
        if (IsDevicePresent()) {
            kLog.Write(tried + "; USB device 7C4E:000A is present: asking for it to be reconnected");
            Synchronize([this] { ReportHidUnavailable(); });
        } else {
            kLog.Failure(tried + ", and no USB device 7C4E:000A is present");
            ResultCode = kCodeNoDevice;
            Synchronize([this] { ReportFailure(); });
        }
        return;
    }
    if (attempts > 1)
        kLog.Write("connection made at attempt " + std::to_string(attempts) + " of " +
                   std::to_string(kConnectAttempts) + " (the attempt before: " + connectFailure_ + ")");

    // The connection is closed after the report, whatever the outcome.
    struct CloseAtEnd {
        ThreadHIDProgrammer *self;
        ~CloseAtEnd() { self->FreeConnection(); }
    } closeAtEnd{this};

    Progress = 10;
    Synchronize([this] { ShowProgress(); });

    for (const TPass &pass : kPasses) {
        RunState.ProgressPhase = pass.phase;
        for (const TStep step : pass.steps) {
            if (const int32_t code = RunStep(step, pass)) {
                ResultCode = code;
                Synchronize([this] { ReportFailure(); });
                return;
            }
        }
    }
    Synchronize([this] { ReportSuccess(); });
}

int32_t ThreadHIDProgrammer::RunStep(TStep step, const TPass &pass)
{
    switch (step) {
    case TStep::Status:
        return Guarded("status query", [this] { return QueryStatus(); }) == 0 ? 0 : kCodeStatusOrBoot;
    case TStep::Load:
        return Guarded("firmware load", [&] { return LoadFirmware(pass.second); }) > 0 ? 0 : kCodeFirmware;
    case TStep::Boot:
        if (Guarded("boot command", [&] { return SendBootCommand(pass.second); }) != 0)
            return kCodeStatusOrBoot;
        RunState.BlockCount = BlockCountFor(RunState.FirmwareSize);
        return 0;
    case TStep::Header:
        return Guarded("image header", [this] { return SendImageHeader(); }) == 0 ? 0 : kCodeHeader;
    case TStep::Blocks:
        return Guarded("block transfer", [this] { return SendImageBlocks(); }) == 0 ? 0 : kCodeBlocks;
    case TStep::Completion:
        RunState.ProgressPhase = pass.phase + 1;
        return Guarded("completion wait", [&] { return WaitForCompletion(pass.second); }) == 0 ? 0 : kCodeCompletion;
    }
    return 0;
}

// ---- connection -------------------------------------------------------------------------

int32_t ThreadHIDProgrammer::ConnectDevice()
{
    FreeConnection();
    try {
        Hid = new TFHid();
    } catch (const EFHidError &e) {
        // Only possible when HIDAPI cannot be loaded at all; it counts as a failed
        // attempt so that the run still ends with a report.
        connectFailure_ = std::string("HIDAPI could not be started: ") + e.what();
        return kOpenFailed;
    }
    std::vector<TFHidDevice> devices = Hid->Enumerate(0, 0);
    for (const TFHidDevice &d : devices) {
        if (d.Vendor != kVendorId || d.Product != kProductId)
            continue;
        try {
            Hid->Open(d.Vendor, d.Product, d.SerialNumber);
            Hid->SetBlockingMode(false);
            // Cleared before the handler is set, so that a removal reported right afterwards is
            // not wiped out. The run state outlives a run, and a flag left set would make the next
            // block transfer stop after its first read.
            RunState.DeviceRemovedFlag = false;
            Hid->SetOnDeviceRemoved(&ThreadHIDProgrammer::HidDeviceRemoved);
            return 0;
        } catch (const std::exception &e) {
            connectFailure_ = d.DevicePath + " could not be opened: " + e.what();
            // Read before FreeConnection, since the text belongs to the object deleted there.
            if (!Hid->OpenFailure().empty())
                connectFailure_ += " (" + Hid->OpenFailure() + ")";
            FreeConnection();
            return kOpenFailed;
        }
    }
    connectFailure_ = "no HID device 7C4E:000A listed";
    FreeConnection();
    return kNoMatchingDevice;
}

bool ThreadHIDProgrammer::IsDevicePresent()
{
    return platform::IsUsbDevicePresent(kVendorId, kProductId);
}

// Static and limited to the run state, so it needs no worker object. The notice covers every HID
// device, hence the name check.
void ThreadHIDProgrammer::HidDeviceRemoved(TFHid *, const std::string &DeviceName)
{
    if (IsTolvaneDeviceName(DeviceName))
        RunState.DeviceRemovedFlag = true;
}

// ---- GUI-thread procedures --------------------------------------------------------------

void ThreadHIDProgrammer::ShowProgress()
{
    Host.SetProgressValue(Progress);
}

void ThreadHIDProgrammer::UpdateProgress()
{
    // The worker waits in Synchronize meanwhile, so the run state can be read without a lock.
    // Phase 2 with value 50 gives 50 / 4 + 45 = 57.
    Progress = ProgressFor(RunState.ProgressPhase, RunState.ProgressValue, Progress);
    ShowProgress();
}

void ThreadHIDProgrammer::ReportFailure()
{
    Host.SetWorkerBusy(0);
    Host.ShowErrorCode(ResultCode);
}

void ThreadHIDProgrammer::ReportHidUnavailable()
{
    Host.SetWorkerBusy(0);
    Host.EnterReconnectStep();
}

// Leaves the bar alone: the worker's own values end at 8000 / 267 + 70 = 99 at most.
void ThreadHIDProgrammer::ReportSuccess()
{
    Host.SetWorkerBusy(0);
    Host.HidProgrammingSucceeded();
}
