#include "TestEnvironment.h"

#include "Platform.h"
#include "Startup.h"
#include "Toolkit.h"
#include "Trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

namespace testenv {
namespace {

void RemoveFolder(const std::filesystem::path &path)
{
    // As root this can be a tree that a program run as another user wrote: remove_all
    // walks it through open folders and never follows a link out of it.
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error)
        std::fprintf(stderr, "test folder left behind: %s: %s\n", path.c_str(), error.message().c_str());
}

// Every folder MakeTempDir made, removed when the process that made it ends: each test
// runs as a process of its own, so that is the end of the test. A forked child that
// exits never removes its parent's folders.
class MadeFolders {
public:
    void Add(const std::filesystem::path &path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        folders_.emplace_back(::getpid(), path);
    }
    ~MadeFolders()
    {
        for (const auto &[maker, path] : folders_)
            if (maker == ::getpid())
                RemoveFolder(path);
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<pid_t, std::filesystem::path>> folders_;
};

MadeFolders &Made()
{
    static MadeFolders made;
    return made;
}

}  // namespace

std::filesystem::path MakeTempDir(const std::string &prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    Made().Add(pattern);
    return pattern;
}

TempDir::~TempDir()
{
    RemoveFolder(path_);
}

void HandOver(const std::filesystem::path &path, uid_t id)
{
    if (::lchown(path.c_str(), id, id) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot hand " + path.string() + " to user " + std::to_string(id));
}

void HandOverTree(const std::filesystem::path &top, uid_t id)
{
    // The whole list first, then the deepest entries first and `top` last: nothing is
    // the user's while root still walks through it.
    std::vector<std::filesystem::path> entries;
    if (!std::filesystem::is_symlink(top))
        for (const auto &entry : std::filesystem::recursive_directory_iterator(top))
            entries.push_back(entry.path());
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        HandOver(*entry, id);
    HandOver(top, id);
}

std::filesystem::path PrepareProgramEnvironment()
{
    return PrepareProgramEnvironment(MakeTempDir("tolvane-appdata"));
}

std::filesystem::path PrepareProgramEnvironment(const std::filesystem::path &appdata)
{
    static int argc = 1;
    static char name[] = "tolvane-tests";
    static char *argv[] = {name, nullptr};
    if (!std::getenv("DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Modal boxes close themselves in tests, after the test's own time if it gives one.
    if (!trace::On(trace::Topic::DialogAutoclose)) {
        const char *topics = std::getenv(trace::kVariable);
        const std::string given = topics && *topics ? std::string(topics) + "," : std::string();
        ::setenv(trace::kVariable, (given + "dialog-autoclose=50").c_str(), 1);
    }
    static toolkit::TApplication *application = new toolkit::TApplication(argc, argv);
    (void)application;
    ::setenv("APPDATA", appdata.c_str(), 1);
    PrepareWorkingFolder();
    return appdata / "Tolvane";
}

std::vector<std::uint8_t> ResourceBytes(const char *name)
{
    auto bytes = platform::FindEmbeddedResource(name);
    return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

std::string ReadFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace testenv
