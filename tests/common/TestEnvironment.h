// Shared ground for in-process tests of the window: a fresh working folder, the
// toolkit's application on the offscreen platform (or the display the test was given),
// and the entry point's preparation of the folder, as the program does before it
// creates its window.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testenv {

// A new empty folder under the test's temporary directory, removed with all it holds
// when the process that made it ends (each test runs as a process of its own).
std::filesystem::path MakeTempDir(const std::string &prefix);

// A new empty folder under the test's temporary directory, removed with all it holds
// when this goes: at the end of the test, passed, failed or stopped at an assertion.
// Only the folder it made is removed, never one found by its name.
class TempDir {
public:
    explicit TempDir(const std::string &prefix) : path_(MakeTempDir(prefix)) {}
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Hands `path` to the user and group `id` (the link itself for a symbolic link, never
// what it points to); HandOverTree hands over `top` and everything under it. Both throw
// std::system_error naming the entry and errno when one cannot be handed over: a set-up
// that stopped half-way proves nothing.
void HandOver(const std::filesystem::path &path, uid_t id);
void HandOverTree(const std::filesystem::path &top, uid_t id);

// Sets APPDATA to a fresh folder (or to `appdata`), creates the application object once
// per process and runs PrepareWorkingFolder, so the current directory is the working
// folder. Returns the working folder.
std::filesystem::path PrepareProgramEnvironment();
std::filesystem::path PrepareProgramEnvironment(const std::filesystem::path &appdata);

// The bytes of an embedded resource (empty when it is missing).
std::vector<std::uint8_t> ResourceBytes(const char *name);

// Reads a whole file.
std::string ReadFile(const std::filesystem::path &path);

}  // namespace testenv
