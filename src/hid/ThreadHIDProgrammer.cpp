// ThreadHIDProgrammer: the worker's run (connection, the two programming passes) and
// the procedures that report to the window on the GUI thread. The transfer protocol it
// speaks is ThreadHIDProgrammerProtocol.cpp.
#include "ThreadHIDProgrammer.h"

#include "Logger.h"
#include "Platform.h"

using namespace hidprog;

namespace {
// Each failed attempt is followed by a 100 ms pause, so the pauses alone take about 10 s (100
// times 100 ms) before the run gives up.
constexpr int kConnectAttempts = 100;
}  // namespace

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

// Turns an exception into -1, which both kinds of test in Execute (!= 0 and <= 0) take as a
// failure, so a lost connection ends in a normal report.
int32_t ThreadHIDProgrammer::Guarded(const char *name, const std::function<int32_t()> &step)
{
    try {
        return step();
    } catch (const std::exception &e) {
        // The connection failed under the step (a device gone mid-call, a missing
        // connection): the step failed, and the worker reports it like any other.
        LogFailure(StepLabel(name) + ": the HID connection failed: " + e.what());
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
    // A successful attempt leaves connectFailure_ as the previous attempt set it, which is what
    // the log line after the loop quotes.
    while (attempts < kConnectAttempts && !connected) {
        ++attempts;
        if (ConnectDevice() == 0)
            connected = true;
        else
            PauseMs(100);
    }
    if (!connected) {
        const std::string tried = "HID connection: none of " + std::to_string(kConnectAttempts) +
                                  " attempts succeeded (the last: " + connectFailure_ + ")";
        // ConnectDevice frees its object on every failure, so neither branch has a connection to
        // close. The reconnect branch sets no ResultCode, because its report shows none.
        if (IsDevicePresent()) {
            LogWrite(tried + "; USB device 7C4E:000A is present: asking for it to be reconnected");
            Synchronize([this] { ReportHidUnavailable(); });
        } else {
            LogFailure(tried + ", and no USB device 7C4E:000A is present");
            ResultCode = kCodeNoDevice;
            Synchronize([this] { ReportFailure(); });
        }
        return;
    }
    if (attempts > 1)
        LogWrite("HID connection made at attempt " + std::to_string(attempts) + " of " +
                 std::to_string(kConnectAttempts) + " (the attempt before: " + connectFailure_ + ")");

    // The connection is closed after the report, whatever the outcome.
    struct CloseAtEnd {
        // In "return failed(...)" the call finishes before the locals are destroyed, so the window
        // has its report before this destructor closes the device.
        ThreadHIDProgrammer *self;
        ~CloseAtEnd() { self->FreeConnection(); }
    } closeAtEnd{this};

    // Matches ProgressFor(0, 0) = 0 / 4 + 10, so the bar does not jump when the first blocks are
    // acknowledged.
    Progress = 10;
    Synchronize([this] { ShowProgress(); });

    auto failed = [this](int code) {
        ResultCode = code;
        Synchronize([this] { ReportFailure(); });
    };

    // First pass: status, then the image.
    RunState.ProgressPhase = 0;
    if (Guarded("status query", [this] { return QueryStatus(); }) != 0)
        return failed(kCodeStatusOrBoot);
    // LoadFirmware returns the image size, so success is positive here; 0 means an empty resource
    // and a negative value a missing one.
    if (Guarded("firmware load", [this] { return LoadFirmware(false); }) <= 0)
        return failed(kCodeFirmware);
    if (Guarded("boot command", [this] { return SendBootCommand(false); }) != 0)
        return failed(kCodeStatusOrBoot);
    // Must follow the load and precede SendImageBlocks, which takes its block count from here: 61
    // bytes give 2 blocks.
    RunState.BlockCount = BlockCountFor(RunState.FirmwareSize);
    if (Guarded("image header", [this] { return SendImageHeader(); }) != 0)
        return failed(kCodeHeader);
    if (Guarded("block transfer", [this] { return SendImageBlocks(); }) != 0)
        return failed(kCodeBlocks);
    // From here ProgressValue holds elapsed milliseconds instead of a percentage. Left in phase 0,
    // 5000 ms would give 5000 / 4 + 10 = 1260; phase 1 caps it at 5000 / 500 + 35 = 45.
    RunState.ProgressPhase = 1;
    if (Guarded("completion wait", [this] { return WaitForCompletion(false); }) != 0)
        return failed(kCodeCompletion);

    // Second pass on the same connection: the image, then status.
    RunState.ProgressPhase = 2;
    // The phase is already 2 here because StepLabel derives the pass from it. The load replaces
    // the first image, so it has to wait until that transfer is complete.
    if (Guarded("firmware load", [this] { return LoadFirmware(true); }) <= 0)
        return failed(kCodeFirmware);
    if (Guarded("status query", [this] { return QueryStatus(); }) != 0)
        return failed(kCodeStatusOrBoot);
    if (Guarded("boot command", [this] { return SendBootCommand(true); }) != 0)
        return failed(kCodeStatusOrBoot);
    RunState.BlockCount = BlockCountFor(RunState.FirmwareSize);
    if (Guarded("image header", [this] { return SendImageHeader(); }) != 0)
        return failed(kCodeHeader);
    if (Guarded("block transfer", [this] { return SendImageBlocks(); }) != 0)
        return failed(kCodeBlocks);
    RunState.ProgressPhase = 3;
    if (Guarded("completion wait", [this] { return WaitForCompletion(true); }) != 0)
        return failed(kCodeCompletion);

    Synchronize([this] { ReportSuccess(); });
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
