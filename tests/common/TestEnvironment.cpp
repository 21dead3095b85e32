#include "TestEnvironment.h"

#include "Platform.h"
#include "Startup.h"
#include "Toolkit.h"
#include "Trace.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace testenv {

std::filesystem::path MakeTempDir(const std::string &prefix)
{
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

std::filesystem::path PrepareProgramEnvironment()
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
    auto appdata = MakeTempDir("tolvane-appdata");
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
