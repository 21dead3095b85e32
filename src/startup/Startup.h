// The working folder and the rule by which an embedded resource becomes a file there.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

// "APPDATA" (or its Linux stand-in) followed by "/Tolvane".
std::string WorkingFolderPath();

// Writes the embedded resource `resourceName` to `targetPath`, through a temporary file
// renamed into place, then pauses 100 ms. Raises EResNotFound for a missing resource
// and EFCreateError when the file cannot be written.
void ExtractEmbeddedFile(const std::string &resourceName, const std::string &targetPath);

// True when the file at `path` holds exactly the embedded resource's bytes. Used before
// a file from the working folder is started elevated or loaded by a root process.
bool FileMatchesResource(const std::string &resourceName, const std::string &path);

// How the entry point's preparation of the working folder ended.
enum class StartOutcome {
    Ready,           // the folder open and this instance's, "hidapi.dll" there, the current directory
    FolderRefused,   // with root rights: a folder whose path a link or another user could redirect
    AlreadyRunning,  // another instance of the program works with the device
};

// The entry point's first step: the instance lock of the device
// (platform::LockDeviceInstance), one instance a device for its whole life, whatever the
// working folder or the user: two instances would meet at the device (each other's
// commands in the image, two passes at the boot loader). False when another instance
// holds it: a plain start gives up at once; a start at a resume point of an elevated
// restart first waits up to kClosingInstanceWaitMs for the instance that restarted it
// to end. Taken before the working folder is touched, so a second instance touches
// nothing, whichever folder it has.
bool TakeInstanceLock();

// The steps of the entry point before the application runs, after the instance lock:
// the working folder (with root rights opened without following a link, see
// platform::OpenWorkingFolder), the log, "hidapi.dll", the current directory. Ready or
// FolderRefused; only Ready has touched a file of the folder. Raises as
// ExtractEmbeddedFile does, and EFCreateError (errno: the creation's own error) when
// the folder cannot be created without root rights; the refusals with root rights are
// logged with their error.
StartOutcome PrepareWorkingFolder();

// The resume point a command line asks for, in the order the options are looked for:
// "-pointerase", then "-pointdriver", then "-pointpressnhold".
enum class ResumePoint { None, Erase, Driver, PressAndHold };

// Which resume point `arguments` (program path first, as GetCommandLineArguments gives
// them) asks for. Only an argument exactly equal to an option counts, case-sensitive;
// the program's own path never does, nor an option inside another argument
// ("--no-pointerase", "-pointeraseXYZ", a folder named "x-pointerase-tools").
ResumePoint ResumePointOf(const std::vector<std::string> &arguments);

// True for a start at a resume point that an elevated restart hands over
// ("-pointerase", "-pointdriver").
bool IsResumeAfterRestart(const std::vector<std::string> &arguments);

// How long an instance started at such a point waits for the one that restarted it:
// that window closes about 1 s after the restart and asks to terminate after about
// 5 s; twice that leaves room for a loaded machine or a sanitizer's slower end.
inline constexpr unsigned kClosingInstanceWaitMs = 10000;

// The entry point's top-level handler for what was thrown during start-up and the event
// loop: reads the last error code first and logs "ERROR: 0x" with it, then hands the
// exception to `show` (the application's exception display). An exception of the
// standard library, the program's own included, is shown with its text; any other
// thrown object as an Exception with empty text.
void HandleTopLevelException(std::exception_ptr thrown, const std::function<void(const std::exception &)> &show);
