// ThreadHIDProgrammer: the worker thread that programs the device in application mode
// (HID 7C4E:000A) with the two embedded firmware images, and the device's firmware
// transfer protocol that it speaks. The pure rules of the protocol (checksum, block
// layout, progress) are free functions here so that they can be checked on their own.
#pragma once

#include "FHid.h"
#include "HidProgrammerHost.h"
#include "Identity.h"
#include "Logger.h"
#include "ResultCodes.h"
#include "TThread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace hidprog {

constexpr uint16_t kVendorId = kDeviceVendorId;
constexpr uint16_t kProductId = kDeviceProductId;
constexpr int kReportSize = 65;   // report ID 0, then 64 payload bytes
constexpr int kReplySize = 64;
constexpr uint32_t kBlockBytes = 60;

// Reasons of a failed exchange (only their sign is acted on).
constexpr int kNoReply = -6;
constexpr int kShortReply = -7;
constexpr int kWrongReply = -8;
constexpr int kResourceMissing = -12;
constexpr int kBlockUndeliverable = -13;
constexpr int kLastBlockRejected = -14;
constexpr int kDeviceRemoved = -30;

// The words that begin every log line of the worker and its protocol.
inline constexpr LogPrefix kLog("HID ");

// Results of ConnectDevice.
constexpr int kNoMatchingDevice = -5;
constexpr int kOpenFailed = -9;

// The checksum of the image header: CRC-32/MPEG-2 (polynomial 0x04C11DB7, initial
// 0xFFFFFFFF, no reflection, no final XOR) over `Words` little-endian 32-bit words.
uint32_t FirmwareCrc32(const uint8_t *Data, uint32_t Words);

// Number of 60-byte blocks for an image of `Size` bytes (rounded up).
uint32_t BlockCountFor(uint32_t Size);

// The 65-byte report of block `Index`: report ID 0, DA, the index (3 bytes, low byte
// first, modulo 2^24), then 60 image bytes from `Offset` on; bytes at or past `Size`
// are 0.
void BuildBlockReport(uint8_t *Report, const uint8_t *Image, uint32_t Size, uint32_t Index, uint32_t Offset);

// ProgressValue after the acknowledgement of block `Index`: 100 / (BlockCount + 1) times
// Index, rounded to single precision, then rounded up to a whole number.
int32_t BlockProgressValue(uint32_t Index, uint32_t BlockCount);

// The progress bar value for `Phase` (0 to 3) and `Value`; any other phase gives
// `Current` unchanged.
int32_t ProgressFor(int32_t Phase, int32_t Value, int32_t Current);

// True when a removed device's name holds both "VID_7C4E" and "PID_000A", in any case.
bool IsTolvaneDeviceName(const std::string &DeviceName);

// `Count` bytes as upper-case hexadecimal pairs separated by blanks ("AC AC 00"), as the
// log quotes replies.
std::string HexBytes(const uint8_t *Data, int Count);

// The protocol's time limits and the worker's pauses run on the HID clock, which tests
// may replace.
uint64_t ClockMs();
void PauseMs(unsigned ms);

// The run state: one per process, as only one programming run is under way at a time.
// It lives on after a run; the next run overwrites it.
struct TRunState {
    std::vector<uint8_t> FirmwareImage;  // the current image, replaced by each load
    uint32_t FirmwareSize = 0;
    uint32_t BlockCount = 0;
    int32_t ProgressValue = 0;
    int32_t ProgressPhase = 0;
    uint8_t DeviceStatus = 0;            // byte 7 of the last status reply
    // Set on the GUI thread by the removal notice, read by the worker.
    std::atomic<bool> DeviceRemovedFlag{false};
};
extern TRunState RunState;

}  // namespace hidprog

class ThreadHIDProgrammer : public TThread {
public:
    // Reaches the window only through `host`, and only inside Synchronize.
    // WARNING: started with CreateRunning, the worker frees itself when Execute returns;
    // nobody may touch it afterwards. One run at a time: the run state is shared.
    explicit ThreadHIDProgrammer(THidProgrammerHost &host);
    ~ThreadHIDProgrammer() override;

    int32_t Progress = 0;
    int32_t ResultCode = 0;
    TFHid *Hid = nullptr;  // the worker's own connection, null when there is none

    // ---- steps, run on the worker thread (public so that a test can take them one
    // at a time on a worker that was not started) ----
    // 0 connected; -5 no matching device; -9 the device could not be opened.
    int32_t ConnectDevice();
    // A present USB device 7C4E:000A (the device-instance list's stand-in).
    static bool IsDevicePresent();

    // The firmware transfer protocol. Each returns 0 or a negative reason.
    int32_t QueryStatus();
    // FirmwareSize on success, 0 for an empty resource, -12 for a missing one.
    int32_t LoadFirmware(bool second);
    int32_t SendBootCommand(bool second);
    int32_t SendImageHeader();
    int32_t SendImageBlocks();
    int32_t WaitForCompletion(bool second);

    // The connection's removal handler (GUI thread): sets the run state's removal flag
    // when the removed device is this device.
    static void HidDeviceRemoved(TFHid *Sender, const std::string &DeviceName);

    // ---- procedures run on the GUI thread through Synchronize ----
    void ShowProgress();
    void UpdateProgress();
    void ReportFailure();
    void ReportHidUnavailable();
    void ReportSuccess();

protected:
    void Execute() override;

private:
    // The steps of a programming pass, and one row of the table of the two passes: its
    // image and boot target, the progress phase of its steps up to the blocks (its
    // completion wait's is the next), and the order of its steps.
    enum class TStep { Status, Load, Boot, Header, Blocks, Completion };
    struct TPass {
        bool second;  // FWWF, BOOTW and D0 EA; otherwise FWCLEARED, BOOTM and D1 EA
        int32_t phase;
        TStep steps[6];
    };
    static const TPass kPasses[2];
    // Runs one step of `pass`: 0, or the result code that its failure reports.
    int32_t RunStep(TStep step, const TPass &pass);

    // The shared exchange of the status query, boot command and header (`step` names it
    // in the log): `checked` reply bytes must equal `expected`; an accepted reply is
    // copied to `accepted`.
    int32_t CommandExchange(const char *step, const uint8_t *payload, int payloadSize, const uint8_t *expected,
                            int checked, uint8_t *accepted = nullptr);
    // The open connection; raises EFHidError when there is none.
    TFHid &Connection();
    // Runs a protocol step; an exception from the connection counts as its failure.
    int32_t Guarded(const char *name, const std::function<int32_t()> &step);
    void FreeConnection();
    // How the log names a step after its prefix: "pass 1 (FWCLEARED), status query", the
    // pass taken from the run state's phase; and block `index` (from 0) of `count`.
    std::string StepLabel(const std::string &step) const;
    std::string BlockLabel(uint32_t index, uint32_t count) const;

    THidProgrammerHost &Host;
    // Why the last connection attempt failed, for the log's line when all of them do.
    std::string connectFailure_;
};
