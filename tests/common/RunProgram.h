// Runs a program as a separate process with a chosen environment and collects its
// exit status and standard error, for tests of the real binary.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testenv {

struct ProgramResult {
    int exitCode = -1;       // -1 when it did not exit normally
    bool timedOut = false;
    std::string errorOutput;  // standard error
};

// Runs argv[0] with argv, in `workDir` when not empty. The environment is this
// process's, with `env` entries set (an empty value unsets). Kills it after
// `timeoutMs`.
ProgramResult RunProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                         int timeoutMs = 30000, const std::string &workDir = "");

// The lines of `text` that contain `needle`, in order.
std::vector<std::string> LinesWith(const std::string &text, const std::string &needle);
// The index of the first line containing `needle`, or -1.
int LineIndexOf(const std::string &text, const std::string &needle);

}  // namespace testenv
