#include "Startup.h"

#include "Exception.h"
#include "Identity.h"
#include "Logger.h"
#include "Platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unistd.h>

std::string WorkingFolderPath()
{
    const std::string appdata = platform::AppDataFolder();
    // Never a folder at the file system's root in place of the user's own.
    if (appdata.empty()) {
        errno = ENOENT;
        throw EFCreateError("No folder for the program's data: APPDATA, XDG_DATA_HOME and HOME are unset and the "
                            "account has no home folder.");
    }
    return appdata + "/" + kWorkingFolderName;
}

void ExtractEmbeddedFile(const std::string &resourceName, const std::string &targetPath)
{
    auto bytes = platform::FindEmbeddedResource(resourceName);
    if (!bytes)
        throw EResNotFound(resourceName);
    // Libraries and programs are written whole or not at all: a crash mid-write must
    // not leave a truncated file that a later start would take as present.
    bool executable = targetPath.size() > 4 && targetPath.compare(targetPath.size() - 4, 4, ".exe") == 0;
    if (!platform::WriteFileAtomically(targetPath, *bytes, executable))
        throw EFCreateError("Cannot create file \"" + targetPath + "\". " + std::strerror(errno));
    platform::Sleep(100);
}

bool FileMatchesResource(const std::string &resourceName, const std::string &path)
{
    auto bytes = platform::FindEmbeddedResource(resourceName);
    return bytes && platform::FileHasContent(path, *bytes);
}

namespace {

// A folder that cannot be created is reported with the error of its creation; the write
// into it would only add a misleading "No such file or directory".
void CreateWorkingFolder(const std::string &folder)
{
    if (platform::CreateAppDataFolderParents() && platform::CreateDirectory(folder))
        return;
    const int error = errno;
    if (platform::DirectoryExists(folder))
        return;  // made by another start in the meantime
    const std::string message = "Cannot create folder \"" + folder + "\". " + std::strerror(error);
    errno = error;
    throw EFCreateError(message);
}

// Opens the folder for the run; false when root refuses it.
bool OpenFolder(const std::string &folder)
{
    if (::geteuid() == 0) {
        // Never created or entered through a path that a link or another user leads
        // elsewhere: the walk makes and checks each level itself.
        if (platform::OpenWorkingFolder(folder))
            return true;
        const int error = errno;
        LogWrite("ERROR: " + platform::FormatErrorCode(static_cast<std::uint32_t>(error)));
        LogWrite("working folder refused: " + folder + ": " + std::strerror(error));
        errno = error;
        return false;
    }
    if (!platform::DirectoryExists(folder))
        CreateWorkingFolder(folder);
    if (!platform::OpenWorkingFolder(folder)) {
        const int error = errno;
        const std::string message = "Cannot open folder \"" + folder + "\". " + std::strerror(error);
        errno = error;
        throw EFCreateError(message);
    }
    return true;
}

}  // namespace

ResumePoint ResumePointOf(const std::vector<std::string> &arguments)
{
    const auto given = [&](std::string_view option) {
        return arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(), option) != arguments.end();
    };
    if (given("-pointerase"))
        return ResumePoint::Erase;
    if (given("-pointdriver"))
        return ResumePoint::Driver;
    if (given("-pointpressnhold"))
        return ResumePoint::PressAndHold;
    return ResumePoint::None;
}

bool IsResumeAfterRestart(const std::vector<std::string> &arguments)
{
    const ResumePoint point = ResumePointOf(arguments);
    return point == ResumePoint::Erase || point == ResumePoint::Driver;
}

bool TakeInstanceLock()
{
    if (platform::LockDeviceInstance(0))
        return true;
    if (errno != EWOULDBLOCK) {
        // No socket for the lock: the program works as it always did.
        LogWrite(std::string("instance lock unavailable: ") + std::strerror(errno));
        return true;
    }
    if (!IsResumeAfterRestart(platform::GetCommandLineArguments())) {
        LogWrite("another instance is running on this device");
        return false;
    }
    // The instance that restarted this one closes about a second later; its pass
    // ends with its process.
    LogWrite("waiting for the closing instance");
    const std::uint64_t from = platform::TickCountMs();
    if (platform::LockDeviceInstance(kClosingInstanceWaitMs)) {
        LogWrite("closing instance ended after " + std::to_string(platform::TickCountMs() - from) + " ms");
        return true;
    }
    LogWrite("another instance is still running on this device");
    return false;
}

StartOutcome PrepareWorkingFolder()
{
    const std::string folder = WorkingFolderPath();
    if (!OpenFolder(folder))
        return StartOutcome::FolderRefused;
    LogOpen(folder + "/log.txt");
    const std::string hidapi = folder + "/hidapi.dll";
    // With root rights the library is loaded from the embedded bytes themselves, never
    // from this file; a file that differs is still written again, so that the folder
    // holds what the program carries.
    const bool mustMatch = ::geteuid() == 0 && platform::FileExists(hidapi) && !FileMatchesResource("HIDAPI", hidapi);
    if (platform::FileExists(hidapi) && !mustMatch) {
        LogWrite("hidapi present");
    } else {
        ExtractEmbeddedFile("HIDAPI", hidapi);
        LogWrite("hidapi written");
    }
    platform::SetCurrentDirectory(folder);
    LogWrite("working directory set");
    return StartOutcome::Ready;
}

void HandleTopLevelException(std::exception_ptr thrown, const std::function<void(const std::exception &)> &show)
{
    const std::uint32_t error = platform::GetLastError();
    LogWrite("ERROR: " + platform::FormatErrorCode(error));
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception &e) {
        show(e);
    } catch (...) {
        Exception empty("");
        show(empty);
    }
}
