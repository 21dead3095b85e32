// Shared ground for in-process tests of the window: a fresh working folder, the
// toolkit's application on the offscreen platform (or the display the test was given),
// and the entry point's preparation of the folder, as the program does before it
// creates its window.
#pragma once

#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

namespace testenv {

// A new empty folder under the test's temporary directory.
std::filesystem::path MakeTempDir(const std::string &prefix);

// Sets APPDATA to a fresh folder, creates the application object once per process
// and runs PrepareWorkingFolder, so the current directory is the working folder.
// Returns the working folder.
std::filesystem::path PrepareProgramEnvironment();

// The bytes of an embedded resource (empty when it is missing).
std::vector<std::uint8_t> ResourceBytes(const char *name);

// Reads a whole file.
std::string ReadFile(const std::filesystem::path &path);

}  // namespace testenv
