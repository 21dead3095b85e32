// A device world of the test's own for the programs it starts. The program keeps one
// instance a device, keyed on the /sys it sees: every program started outside a
// simulated world shares the machine's, so tests that run side by side would take each
// other for a second instance. Each test process therefore gives the programs it starts
// an empty simulated world (umockdev's preload with a folder of this process's own as
// its root): no device in it, and a /sys of its own. Programs started by one process
// share that world, and so meet as instances on one device do.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

namespace testworld {

// The variables that put a program into this process's world, to add to its
// environment.
inline std::map<std::string, std::string> DeviceWorld()
{
    // Made once, removed when the process ends.
    struct Root {
        std::string path;
        Root()
        {
            path = "/tmp/tolvane-world-XXXXXX";
            if (!::mkdtemp(path.data()) || ::mkdir((path + "/sys").c_str(), 0755) != 0)
                throw std::runtime_error("no folder for the test's device world");
            // A program run as another user reads it too.
            ::chmod(path.c_str(), 0755);
        }
        ~Root()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Root root;
    std::string preload = "libumockdev-preload.so.0";
    if (const char *more = std::getenv("LD_PRELOAD"); more && *more)
        preload += std::string(":") + more;
    std::string asan = "verify_asan_link_order=0";
    if (const char *more = std::getenv("ASAN_OPTIONS"); more && *more)
        asan = std::string(more) + ":" + asan;
    return {{"LD_PRELOAD", preload}, {"UMOCKDEV_DIR", root.path}, {"ASAN_OPTIONS", asan}};
}

// `env` with this process's world added.
inline std::map<std::string, std::string> InDeviceWorld(std::map<std::string, std::string> env)
{
    for (const auto &[name, value] : DeviceWorld())
        env.emplace(name, value);
    return env;
}

}  // namespace testworld
