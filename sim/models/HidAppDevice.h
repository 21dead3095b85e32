// Model of the Tolvane device in application mode (USB 7C4E:000A): a HID device with
// 64-byte input and output reports on a vendor usage page, speaking the firmware
// transfer protocol from the device's side; optionally with a second top-level
// collection, so that HIDAPI lists it twice. It never sleeps: each reply carries the
// time at which the device sends it, and the world delivers it then.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Fault.h"
#include "ModelClock.h"

namespace sim {

// CRC-32/MPEG-2 over the bytes with each 4-byte group taken in reverse order, no
// final XOR, over `words` whole 32-bit words: what the image header carries.
uint32_t ImageCrc32(std::span<const uint8_t> bytes, size_t words);

// Timing profiles: "fast" sends each reply at once; "full-speed" is a real full-speed
// device: the report reaches it in the next 1 ms frame and its reply leaves one frame
// after that (2 ms per block). "stm32f4" (the boot loader's profile name) means the
// real device here too.
class HidAppDevice {
public:
    static constexpr uint16_t kVendorId = 0x7C4E;
    static constexpr uint16_t kProductId = 0x000A;
    static constexpr size_t kReportSize = 64;
    static constexpr size_t kBlockBytes = 60;
    // Largest image the device takes; a larger header gets no reply.
    static constexpr uint32_t kMaxImageSize = 16 * 1024 * 1024;

    // Throws std::invalid_argument for an unknown profile name.
    explicit HidAppDevice(std::string profile = "fast", std::string serial = "TOLVANE0001");

    // The report descriptor. Collection 1: usage page 0xFF00, usage 1, the protocol's
    // 64-byte input and output reports. With two collections a second top-level
    // application collection follows: usage page 0xFF01, usage 1, an 8-byte feature
    // report. Neither uses report IDs, so the protocol's reports stay report 0 and keep
    // their 64 bytes.
    std::vector<uint8_t> ReportDescriptor() const;
    static constexpr unsigned kMaxCollections = 2;
    // 1 (the default) or 2 top-level collections; throws std::invalid_argument for any
    // other number. Takes effect in the descriptor at once: the world sets it before a
    // plug. A restart keeps it.
    void SetCollections(unsigned count);
    unsigned Collections() const;
    std::string Serial() const { return serial_; }

    // One output report as hidraw write() delivers it: report ID 0 then 64 payload
    // bytes (65 bytes); 64 bytes without the report ID are taken too.
    //
    // The device's side of the protocol: a status query (FA FE) is answered in any
    // state and gives up an image still under way; a boot command (DA 00 00 00
    // "BOOT?") selects the target; the header (DA 00 00 00, length, CRC) starts an
    // image; while it comes in, every DA report is a block, stored by its index (a
    // repeat overwrites) and acknowledged; the last block's arrival completes the
    // image, checks its CRC and keeps it; the last block sent again overwrites that
    // image. A completion request (AF AF ..) is answered after the completion delay.
    // Irregular reports are noted in Errors(); those it cannot place get no reply.
    //
    // Faults: "no-reply" (the report is still taken), "short-reply" (value 1-7 bytes,
    // 4 when 0), "wrong-bytes" (bytes 0-5 inverted), "delay" (value ms) apply to any
    // request; "stale-index" to blocks (the previous block's acknowledgement; value 1:
    // the right one follows it); "last-byte6" to the last block; "completion-wrong"
    // (byte 5 = value, never BC) and "completion-short" to completion requests.
    void OnOutputReport(std::span<const uint8_t> report);

    // Input reports the device wants to send: 64 bytes each (fewer for an injected
    // short reply), with the time at which each is due, in due order.
    struct InputReport {
        std::vector<uint8_t> bytes;
        std::chrono::steady_clock::time_point due;
    };
    std::vector<InputReport> TakeDueInputs(std::chrono::steady_clock::time_point now);
    std::optional<std::chrono::steady_clock::time_point> NextDue() const;
    size_t PendingInputs() const;

    void AddFault(const FaultRule &rule);
    void ClearFaults();
    void SetCompletionDelayMs(uint32_t ms);  // delay before answering a completion request
    void SetStatusValue(uint8_t value);      // byte 7 of the status reply

    // One image as the device received it.
    struct Image {
        std::string target;          // the boot command's text, "BOOTM" or "BOOTW"; "" when none came
        std::vector<uint8_t> bytes;  // exactly the header's length
        uint32_t headerCrc = 0;
        uint32_t computedCrc = 0;
        uint32_t missingBlocks = 0;  // blocks that never arrived (their bytes read 0)
        bool Good() const { return missingBlocks == 0 && headerCrc == computedCrc; }
    };
    std::vector<std::vector<uint8_t>> ReceivedImages() const;  // each image fully received, in order
    std::vector<Image> ReceivedImageRecords() const;
    std::string LastError() const;            // e.g. a CRC mismatch the device noticed
    std::vector<std::string> Errors() const;  // every error, oldest first
    // The completion codes (bytes 2-3 of each completion request, e.g. 0xEAD1), in order.
    std::vector<uint16_t> Completions() const;

    // A replug: the protocol starts over and queued replies are dropped; received
    // images, errors and fault rules stay.
    void Restart();

    // The request kinds a report would belong to in the device's present state
    // ("status", {"block", "last-block"}, ...); empty for a report it does not know.
    std::vector<std::string> KindsOf(std::span<const uint8_t> report) const;
    static bool HandlesFault(const std::string &what);

    // Tests: a manual clock in place of the steady clock.
    void SetClock(std::shared_ptr<ModelClock> clock);

private:
    enum class Phase { Idle, Booted, Receiving, Received };
    enum class Request { Unknown, Status, Boot, Header, Block, Completion };
    struct Classified {
        Request request = Request::Unknown;
        uint32_t index = 0;
        bool last = false;
    };

    Classified ClassifyLocked(std::span<const uint8_t, kReportSize> payload) const;
    static std::vector<std::string> KindNames(const Classified &c);
    void Queue(std::vector<uint8_t> reply, std::chrono::steady_clock::time_point due);
    void NoteError(std::string text);
    void FinishImage();
    void AbandonImage(const char *why);

    mutable std::mutex mutex_;
    std::shared_ptr<ModelClock> clock_;
    std::chrono::microseconds latency_{0};
    std::string serial_;
    FaultSet faults_;
    uint32_t completionDelayMs_ = 5;
    uint8_t statusValue_ = 0x01;
    unsigned collections_ = 1;

    Phase phase_ = Phase::Idle;
    std::string target_;
    uint32_t length_ = 0;
    uint32_t headerCrc_ = 0;
    uint32_t blockCount_ = 0;
    std::vector<uint8_t> image_;
    std::vector<bool> have_;

    std::vector<InputReport> queue_;  // kept in due order
    std::vector<Image> images_;
    std::vector<std::string> errors_;
    std::vector<uint16_t> completions_;
};

}  // namespace sim
