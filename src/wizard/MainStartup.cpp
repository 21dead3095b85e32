// The window's start-up sequence and its shutdown (FormDestroy).
#include "Main.h"

#include "Exception.h"
#include "FHid.h"
#include "Libusbfuncs.h"
#include "Logger.h"
#include "Platform.h"
#include "Startup.h"
#include "TThread.h"

#include <unistd.h>

int WindowsVersionCodeFor(unsigned major, unsigned minor)
{
    if (major > 6)
        return 100;
    if (major < 6)
        return 50;
    switch (minor) {
    case 0:
        return 60;
    case 1:
        return 61;
    case 2:
        return 62;
    default:
        return 63;
    }
}

void TMainForm::DetectWindowsVersion()
{
    const std::uint32_t version = platform::GetVersion();
    WindowsVersionCode = WindowsVersionCodeFor(version & 0xFFu, (version >> 8) & 0xFFu);
}

namespace {

const char *const ErrorBoxCaption = "Tolvane Aktualizator";
const char *const ErrorBoxText = "Błąd dostępu do danych aplikacji";
const char *const AlreadyRunningText = "Program Tolvane Aktualizator jest już uruchomiony.";

// Ends the program after the error box: the failure of a start-up step.
bool StartupFailed(const char *logLine)
{
    toolkit::ShowErrorBox(ErrorBoxCaption, ErrorBoxText);
    LogWrite(logLine);
    if (toolkit::Application)
        toolkit::Application->Terminate();
    return false;
}

}  // namespace

void ShowStartRefusal(StartOutcome outcome)
{
    if (outcome == StartOutcome::FolderRefused)
        toolkit::ShowErrorBox(ErrorBoxCaption, ErrorBoxText);
    else if (outcome == StartOutcome::AlreadyRunning)
        toolkit::ShowErrorBox(ErrorBoxCaption, AlreadyRunningText);
}

bool TMainForm::RunStartupSequence()
{
    LogWrite("working directory: " + platform::GetCurrentDirectory());

    LogWrite("creating HID instance");
    try {
        Hid = new TFHid();
    } catch (const Exception &) {
        LogWrite("ERROR: " + platform::FormatErrorCode(platform::GetLastError()));
        Hid = new TFHid();
    }
    LogWrite("HID instance created");

    if (platform::FindEmbeddedResource("BL"))
        toolkit::ShowMessage("WARNING: Bootloader has not been removed!");

    ProgressBar->setFixedHeight(16);

    LogWrite("reading Windows version");
    IsWin7OrOlder = false;
    DetectWindowsVersion();
    if (WindowsVersionCode <= 61) {
        IsWin7OrOlder = true;
        LogWrite("Win7 detected");
    }
    LogWrite("Win version detected: " + std::to_string(WindowsVersionCode));

    CommandLineArguments = platform::GetCommandLineArguments();
    // Linux program files carry no ".exe", so the elevated restart starts the program's
    // own file, quoted as the command-line rule would have given it.
    ProgramPath = "\"" + platform::OwnExecutablePath() + "\"";

    // The entry point has made sure there is a folder for it.
    WorkingFolder = WorkingFolderPath();
    if (!platform::DirectoryExists(WorkingFolder)) {
        if (!platform::CreateDirectory(WorkingFolder))
            return StartupFailed("failed to create appdata dir");
        LogWrite("appdata dir created");
    }

    LibusbPath = WorkingFolder + "/libusb.dll";
    HidapiPath = WorkingFolder + "/hidapi.dll";

    // A process with root rights never loads a library that the user could have put in
    // the folder: a file that differs from the embedded one is written again.
    const bool mustMatch = ::geteuid() == 0 && platform::FileExists(LibusbPath) &&
                           !FileMatchesResource("LIBUSB", LibusbPath);
    if (!platform::FileExists(LibusbPath) || mustMatch) {
        LogWrite("writing libusb to: " + LibusbPath);
        ExtractEmbeddedFile("LIBUSB", LibusbPath);
        LogWrite("libusb written");
    }

    LogWrite("loading libusb");
    // With root rights the library comes from the embedded bytes, not from the file.
    if (LoadLibusbModule(platform::LoadWorkingFolderLibrary(LibusbPath, "LIBUSB")) == 0)
        return StartupFailed("failed to load libusb");
    // The DFU erase counts its erased sectors in the window's counter.
    SetErasedSectorsCounter(&ErasedSectors);

    DriverInstallerPath = WorkingFolder + "/driver-installer.exe";
    if (!platform::FileExists(DriverInstallerPath)) {
        ExtractEmbeddedFile("ZADIG", DriverInstallerPath);
        LogWrite("driver installer written");
    }
    if (!platform::FileExists(DriverInstallerPath))
        return StartupFailed("driver installer not found");
    // The embedded copies of the three files have been written out or loaded.
    for (const char *name : {"LIBUSB", "HIDAPI", "ZADIG"})
        toolkit::ReleaseResourcePages(name);
    return true;
}

void TMainForm::FormDestroy()
{
    if (destroyed_)
        return;
    destroyed_ = true;
    if (Hid) {
        Hid->Close();
        delete Hid;
        Hid = nullptr;
    }
    try {
        // A worker that is still inside libusb must not find it unloaded: while one
        // runs, the library stays mapped until the process ends, right after this.
        if (TThread::LiveCount() == 0) {
            SetErasedSectorsCounter(nullptr);
            UnloadLibusb();
        }
        if (DeleteExtractedFiles) {
            for (const std::string *path : {&LibusbPath, &HidapiPath, &DriverInstallerPath})
                if (!path->empty() && platform::FileExists(*path))
                    platform::DeleteFile(*path);
        }
    } catch (...) {
        // Nothing that fails here may keep the program from ending.
    }
}
