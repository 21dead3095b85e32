#include "Startup.h"

#include "Exception.h"
#include "Logger.h"
#include "Platform.h"

#include <cstring>
#include <unistd.h>

std::string WorkingFolderPath()
{
    return platform::AppDataFolder() + "/Tolvane";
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

void PrepareWorkingFolder()
{
    const std::string folder = WorkingFolderPath();
    if (!platform::DirectoryExists(folder))
        platform::CreateDirectory(folder);  // the outcome shows at the write below
    LogOpen(folder + "/log.txt");
    const std::string hidapi = folder + "/hidapi.dll";
    // With root rights, a library the user could have replaced is never loaded: a file
    // that differs from the embedded one is written again.
    const bool mustMatch = ::geteuid() == 0 && platform::FileExists(hidapi) && !FileMatchesResource("HIDAPI", hidapi);
    if (platform::FileExists(hidapi) && !mustMatch) {
        LogWrite("hidapi present");
    } else {
        ExtractEmbeddedFile("HIDAPI", hidapi);
        LogWrite("hidapi written");
    }
    platform::SetCurrentDirectory(folder);
    LogWrite("working directory set");
}
