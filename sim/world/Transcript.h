// The world's transcript: one JSON object per line for every request a device saw and
// every plug event, written to a file as it happens and kept in memory since the last
// mark for the control socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "DfuseBootloader.h"   // SetupPacket

namespace sim {

class Transcript {
public:
    Transcript();
    ~Transcript();

    // Writes every later entry to `path` too; false when it cannot be created.
    bool OpenFile(const std::string &path);

    // Milliseconds since the world started.
    double NowMs() const;

    // A control transfer on endpoint 0; `data` is the host's data for OUT, the device's for IN.
    void Control(const std::string &dev, double tMs, const SetupPacket &setup, const std::string &req,
                 const std::string &outcome, long len, std::span<const uint8_t> data);
    // A HID report: kind "out" (host to device) or "in".
    void Report(const std::string &dev, double tMs, const std::string &kind, const std::string &req,
                const std::string &outcome, std::span<const uint8_t> data);
    // An event without data: "plug", "unplug", "leave", "deny", "grant", "reset" (with outcome).
    void Event(const std::string &dev, const std::string &kind, const std::string &outcome = "");
    // A free note, e.g. a scenario line that failed.
    void Note(const std::string &text);

    void Mark();
    std::vector<std::string> SinceMark() const;

private:
    void Add(std::string line);

    std::chrono::steady_clock::time_point start_;
    mutable std::mutex mutex_;
    FILE *file_ = nullptr;
    std::vector<std::string> sinceMark_;
    size_t keptBytes_ = 0;   // of the lines in sinceMark_
};

// JSON string escaping for the transcript's texts.
std::string JsonString(const std::string &text);

}  // namespace sim
