// Client of the simulated device world's control socket, for tests that run as the
// COMMAND of tolvane-sim: sends action lines, reads flash, the transcript and the
// images the application device received. No Qt.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// One transcript line (see sim/README.md). Numbers absent from a line are -1.
struct TranscriptEntry {
    double tMs = 0;
    std::string dev, kind, outcome;
    int bmRequestType = -1, bRequest = -1, wValue = -1, wIndex = -1, wLength = -1, len = -1;
    std::vector<uint8_t> data;
    std::string req;   // the request's kind ("GETSTATUS", "block", ...); "" when none
};

// Parses one transcript JSON line; throws std::runtime_error on a malformed line.
TranscriptEntry ParseTranscriptLine(const std::string &line);

class SimClient {
public:
    // True when TOLVANE_SIM_CONTROL is set (the process runs inside tolvane-sim).
    static bool Available();

    // "" takes the socket from TOLVANE_SIM_CONTROL. Connects on the first command.
    explicit SimClient(const std::string &socketPath = "");
    ~SimClient();
    SimClient(const SimClient &) = delete;
    SimClient &operator=(const SimClient &) = delete;

    // Sends one action line and returns the answer's data lines joined by '\n'.
    // Throws std::runtime_error on an error answer or a broken connection.
    std::string Command(const std::string &line);

    void Mark();
    std::vector<TranscriptEntry> TranscriptSinceMark();
    std::vector<uint8_t> ReadFlash(uint32_t address, size_t length);
    void SetFlash(uint32_t address, const std::vector<uint8_t> &bytes);
    std::vector<std::vector<uint8_t>> HidImages();

private:
    void ConnectLocked();
    std::string socketPath_;
    int fd_ = -1;
    std::string buffer_;   // bytes read past the last answer
    std::mutex mutex_;
};

// Hex helpers shared with the world.
std::string ToHex(const uint8_t *bytes, size_t n);
std::vector<uint8_t> FromHex(const std::string &hex);   // throws std::runtime_error

}  // namespace sim
