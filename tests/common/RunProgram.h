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
// `timeoutMs`, stretched by the test time factor (TestTime.h), as are the waits below.
ProgramResult RunProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                         int timeoutMs = 30000, const std::string &workDir = "");

// The lines of `text` that contain `needle`, in order.
std::vector<std::string> LinesWith(const std::string &text, const std::string &needle);
// The index of the first line containing `needle`, or -1.
int LineIndexOf(const std::string &text, const std::string &needle);

}  // namespace testenv

namespace testenv {

// A program running beside the test, whose standard error is collected as it comes.
class RunningProgram {
public:
    RunningProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env);
    ~RunningProgram();  // kills it if still running
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;

    // Waits until a line containing `needle` has appeared (true) or the time is up. With
    // `unless`, also false as soon as a line containing it appears after the wait began
    // (a program that went to its error step will not reach the one waited for).
    bool WaitForLine(const std::string &needle, int timeoutMs, const std::string &unless = {});
    // Waits for the exit; the exit code, or -1 after a signal, or -2 on time-out.
    int WaitForExit(int timeoutMs);
    std::string Output() const;
    int Pid() const { return pid_; }

private:
    bool Pump(int timeoutMs);
    int pid_ = -1;
    int fd_ = -1;
    std::string output_;
    int exitCode_ = -3;
};

}  // namespace testenv
