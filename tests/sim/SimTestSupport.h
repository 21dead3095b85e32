// Helpers of the simulated world's own tests: running a program and collecting its
// output and status, waiting for a condition with a deadline, and talking DFU to the
// boot loader through the real libusb.
#pragma once

#include "TestTime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace simtest {

struct RunResult {
    int status = -1;         // exit status; 128 + signal when killed
    std::string output;      // standard output and standard error together
    double ms = 0;           // wall time
};

// Runs argv[0] (looked up on PATH) with the rest as arguments; `timeoutMs`, stretched
// by the test time factor (TestTime.h), kills it.
RunResult Run(const std::vector<std::string> &argv, int timeoutMs = 60000,
              const std::vector<std::string> &extraEnv = {});

// Polls `done` every 5 ms until it is true or `timeoutMs`, stretched, has passed.
bool WaitUntil(const std::function<bool()> &done, int timeoutMs);

double MsSince(std::chrono::steady_clock::time_point t0);

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed);
bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> ReadFile(const std::string &path);

// A fresh folder under $TMPDIR (or /tmp).
std::string TempDir(const std::string &prefix);

}  // namespace simtest
