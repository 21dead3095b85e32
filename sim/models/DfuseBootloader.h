// Model of the STM32 DfuSe boot loader (USB 0483:DF11): its descriptors, the DFU 1.1
// state machine with the DfuSe commands, a 1 MB NOR flash, a timing profile and
// injectable faults. It answers control transfers on endpoint 0; the emulated USB
// world around it delivers them.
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
#include "NorFlash.h"

namespace sim {

struct SetupPacket {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

struct ControlResult {
    enum class Kind { Ok, Stall, NoAnswer };  // NoAnswer: the transfer never completes (host times out)
    Kind kind = Kind::Ok;
    std::vector<uint8_t> data;  // IN data (at most wLength bytes)
    uint32_t actualOut = 0;     // OUT bytes accepted
};

// DFU 1.1 state numbers.
namespace dfu_state {
constexpr uint8_t kAppIdle = 0, kAppDetach = 1, kIdle = 2, kDnloadSync = 3, kDnBusy = 4, kDnloadIdle = 5,
                  kManifestSync = 6, kManifest = 7, kManifestWaitReset = 8, kUploadIdle = 9, kError = 10;
}
// DFU 1.1 bStatus values used here.
namespace dfu_status {
constexpr uint8_t kOk = 0x00, kErrTarget = 0x01, kErrWrite = 0x03, kErrErase = 0x04, kErrProg = 0x06, kErrVerify = 0x07,
                  kErrAddress = 0x08, kErrUnknown = 0x0E, kErrStalledPkt = 0x0F;
}
// Strict behaviours of real ROM boot loaders that the default model hides (sim/README.md
// says what each stands for). Each is a flag of its own and combines with any profile;
// the first two only matter where the device has busy time (the "stm32f4" profile).
namespace dfu_strict {
constexpr unsigned kBusySilent = 1;     // nothing is answered while an erase or a write runs
constexpr unsigned kUnderreport = 2;    // every GETSTATUS during the work reports 100 ms
constexpr unsigned kUnerasedWrite = 4;  // a write over flash that is not erased fails with errPROG
constexpr unsigned kAll = kBusySilent | kUnderreport | kUnerasedWrite;
constexpr uint32_t kUnderreportMs = 100;
}  // namespace dfu_strict

// Timing profiles: "fast" answers at once and reports no poll time. "stm32f4" is the
// real chip: a sector erase keeps the device busy 250-500 ms behind a reported
// bwPollTimeout of 100 ms; other downloads report 104 ms with a few ms of real work.
// "full-speed" (the application device's profile name) means the real device here
// too, so one profile name can be given to both models.
class DfuseBootloader {
public:
    static constexpr uint16_t kVendorId = 0x0483;
    static constexpr uint16_t kProductId = 0xDF11;
    static constexpr uint16_t kTransferSize = 2048;
    static constexpr const char *kFlashAltName = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    static constexpr const char *kOptionAltName = "@Option Bytes  /0x1FFFC000/01*016 e";

    // Throws std::invalid_argument for an unknown profile name.
    explicit DfuseBootloader(std::string profile = "fast", std::string serial = "TOLVANESIM0001");

    std::vector<uint8_t> DeviceDescriptor() const;  // 18 bytes
    // The whole configuration: one interface with alternate settings 0 (flash) and
    // 1 (option bytes), then the DFU functional descriptor (wTransferSize 2048, bcdDFU 0x011A).
    std::vector<uint8_t> ConfigurationDescriptor() const;
    // Index 0 is the language list; an unknown index gives an empty vector.
    std::vector<uint8_t> StringDescriptor(uint8_t index, uint16_t langId) const;

    // Every control transfer on endpoint 0, standard requests included. Fault rules
    // apply to the DFU class requests only (match "" means any of those); standard
    // requests always get their answer.
    //
    // Fault semantics: "stall" stalls the request as a refused one is (dfuERROR,
    // errSTALLEDPKT); "no-answer" leaves the device as if the request never came;
    // "error-status" lets a download be taken but fails its work (the GETSTATUS after
    // the one that starts it reports dfuERROR with bStatus = value), makes a GETSTATUS
    // report it at once and stalls any other request with it; "poll-timeout" sets the
    // bwPollTimeout of a GETSTATUS reply (matched to a download kind: of the GETSTATUS
    // that starts that download's work); "power-cut" kills the device right after the
    // request, before any work that request would start. "erase-error", "verify-error"
    // and "address-error" (downloads only) let the download be taken and its work end
    // in dfuERROR with errERASE, errVERIFY or errADDRESS: an erase leaves half its
    // sector erased, a write leaves one byte (value modulo the length) unprogrammed, an
    // address error does nothing.
    // WARNING: a request other than GETSTATUS that arrives while the device is busy
    // (erasing or programming; only with the "stm32f4" profile) waits until the work
    // is done, as the real device NAKs it meanwhile: up to 500 ms (several seconds for
    // a mass erase); with "busy-silent", GETSTATUS waits too. BusyUntil() lets the
    // caller delay the request instead.
    ControlResult Control(const SetupPacket &setup, std::span<const uint8_t> outData);
    bool Reset();               // libusb_reset_device; false when a "reset-fails" fault applies
    bool WantsToLeave() const;  // true once manifestation finished after the zero-length download
    void AddFault(const FaultRule &rule);
    void ClearFaults();

    // The strict behaviours in force (dfu_strict flags).
    void SetStrict(unsigned flags);
    unsigned Strict() const;
    // "busy-silent,underreport", "all" or "none" to flags; false with a message.
    static bool ParseStrict(const std::string &list, unsigned &flags, std::string &error);
    // Flags to their names, comma-separated in the order above; "none" for none.
    static std::string StrictNames(unsigned flags);

    std::vector<uint8_t> ReadFlash(uint32_t address, size_t length) const;  // throws std::out_of_range
    void SetFlash(uint32_t address, std::span<const uint8_t> bytes);        // raw set (no NOR rule)
    bool LoadFlash(const std::string &file);
    bool SaveFlash(const std::string &file) const;

    uint8_t State() const;         // DFU state number
    uint8_t Status() const;        // DFU bStatus
    void SetState(uint8_t state);  // e.g. start in dfuERROR (10, with errUNKNOWN) or dfuDNLOAD-IDLE (5)
    void SetState(uint8_t state, uint8_t status);
    bool PoweredOff() const;
    // Back on after a power cut or a replug: state dfuIDLE, pointer at the flash base,
    // no pending work; the flash and the fault rules stay.
    void PowerOn();

    uint32_t AddressPointer() const;
    // When the current busy period ends (nullopt when not busy).
    std::optional<std::chrono::steady_clock::time_point> BusyUntil() const;
    uint8_t AlternateSetting() const;

    // The request kinds a control transfer belongs to ("GETSTATUS", {"DNLOAD", "DATA"},
    // ...); empty for standard requests. The world uses it for its own rules.
    static std::vector<std::string> KindsOf(const SetupPacket &setup, std::span<const uint8_t> outData);
    // True for the fault kinds this model carries out itself.
    static bool HandlesFault(const std::string &what);

    // Tests: a manual clock in place of the steady clock.
    void SetClock(std::shared_ptr<ModelClock> clock);

private:
    enum class Work { None, SetAddress, Erase, MassErase, Data, Nothing };
    struct Pending {
        Work work = Work::None;
        uint32_t address = 0;
        std::vector<uint8_t> data;
        std::vector<std::string> kinds;  // kinds of the download that carries the work
        long failStatus = -1;            // an injected error-status for this work
        std::string failWork;            // an injected erase-, verify- or address-error
        long failValue = 0;
    };

    ControlResult Standard(const SetupPacket &setup, std::span<const uint8_t> out);
    ControlResult Class(const SetupPacket &setup, std::span<const uint8_t> out, const std::vector<FaultRule> &fired);
    ControlResult Download(const SetupPacket &setup, std::span<const uint8_t> out, const std::vector<FaultRule> &fired);
    ControlResult GetStatus(const SetupPacket &setup, const std::vector<FaultRule> &fired);
    ControlResult Upload(const SetupPacket &setup, const std::vector<FaultRule> &fired);
    ControlResult StallInState(uint8_t status = dfu_status::kErrStalledPkt, bool overwrite = false);
    void FinishBusyLocked() const;
    void CarryOut() const;
    void CarryOutFailing(const Pending &p) const;
    void Fail(uint8_t status, bool overwrite) const;
    std::chrono::milliseconds BusyTime(const Pending &p);
    uint32_t ReportedPollMs(const Pending &p) const;

    mutable std::mutex mutex_;
    std::shared_ptr<ModelClock> clock_;
    bool realTiming_ = false;
    unsigned strict_ = 0;
    std::string serial_;
    FaultSet faults_;
    // Work that has come due is carried out lazily by whichever call notices it
    // first, readers included; hence mutable.
    mutable NorFlash flash_;
    mutable uint8_t state_ = dfu_state::kIdle;
    mutable uint8_t status_ = dfu_status::kOk;
    mutable uint32_t pointer_ = NorFlash::kBase;
    mutable Pending pending_;
    mutable bool busy_ = false;
    std::chrono::steady_clock::time_point busyUntil_{};
    uint8_t altSetting_ = 0;
    uint8_t configuration_ = 1;
    bool left_ = false;
    bool poweredOff_ = false;
    uint32_t eraseSeed_ = 0x5EED;
};

}  // namespace sim
