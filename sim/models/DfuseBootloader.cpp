// The DfuSe boot-loader model: descriptors, standard requests, the DFU 1.1 state
// machine with the DfuSe commands, its timing and its injected faults.
//
// Like the STM32 boot loader, a download is only taken in at the DNLOAD; the first
// GETSTATUS after it answers dfuDNBUSY and starts the work (set pointer, erase,
// program), which leaves the device in dfuDNLOAD-SYNC; the next GETSTATUS then
// answers dfuDNLOAD-IDLE.
#include "DfuseBootloader.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint8_t kDetach = 0, kDnload = 1, kUpload = 2, kGetStatus = 3, kClrStatus = 4, kGetState = 5, kAbort = 6;
// First byte of a block 0 download. Upload lists the same four codes when the host reads block 0.
constexpr uint8_t kCmdGetCommands = 0x00, kCmdSetAddress = 0x21, kCmdErase = 0x41, kCmdReadUnprotect = 0x92;

bool IsClassRequest(const SetupPacket &s)
{
    return (s.bmRequestType & 0x60) == 0x20;
}

size_t OutLength(const SetupPacket &s, std::span<const uint8_t> out)
{
    return std::min<size_t>(s.wLength, out.size());
}

uint32_t Le32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::vector<uint8_t> Utf16String(const std::string &text)
{
    std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), 0x03};
    for (char c : text) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> data, uint16_t wLength)
{
    if (data.size() > wLength)
        data.resize(wLength);
    return data;
}

ControlResult Stalled()
{
    return ControlResult{ControlResult::Kind::Stall, {}, 0};
}

bool IsRequestFault(const std::string &w)
{
    return w == "stall" || w == "no-answer" || w == "error-status" || w == "power-cut";
}

bool IsWorkFault(const std::string &w)
{
    return w == "erase-error" || w == "verify-error" || w == "address-error";
}

struct StrictName {
    const char *name;
    unsigned flag;
};
// Serves both directions, ParseStrict and StrictNames. A new flag needs an entry here and a bit in
// kAll, or SetStrict masks it off.
constexpr StrictName kStrictNames[] = {{"busy-silent", dfu_strict::kBusySilent},
                                       {"underreport", dfu_strict::kUnderreport},
                                       {"unerased-write", dfu_strict::kUnerasedWrite}};

}  // namespace

DfuseBootloader::DfuseBootloader(std::string profile, std::string serial)
    : clock_(SteadyModelClock()), serial_(std::move(serial))
{
    if (profile == "fast")
        realTiming_ = false;
    else if (profile == "stm32f4" || profile == "full-speed")
        realTiming_ = true;
    else
        throw std::invalid_argument("unknown timing profile: " + profile);
}

void DfuseBootloader::SetClock(std::shared_ptr<ModelClock> clock)
{
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

bool DfuseBootloader::HandlesFault(const std::string &w)
{
    return IsRequestFault(w) || IsWorkFault(w) || w == "poll-timeout" || w == "reset-fails" || w == "corrupt-upload" ||
           w == "short-upload";
}

bool DfuseBootloader::ParseStrict(const std::string &list, unsigned &flags, std::string &error)
{
    flags = 0;
    if (list == "none")
        return true;
    if (list == "all") {
        flags = dfu_strict::kAll;
        return true;
    }
    size_t from = 0;
    while (from <= list.size()) {
        const size_t comma = std::min(list.find(',', from), list.size());
        const std::string word = list.substr(from, comma - from);
        const auto found = std::find_if(std::begin(kStrictNames), std::end(kStrictNames),
                                        [&](const StrictName &n) { return word == n.name; });
        if (found == std::end(kStrictNames)) {
            error = "unknown strict behaviour '" + word + "' (busy-silent, underreport, unerased-write, all, none)";
            return false;
        }
        flags |= found->flag;
        from = comma + 1;
    }
    return true;
}

std::string DfuseBootloader::StrictNames(unsigned flags)
{
    std::string out;
    for (const StrictName &n : kStrictNames)
        if (flags & n.flag)
            out += (out.empty() ? "" : ",") + std::string(n.name);
    return out.empty() ? "none" : out;
}

void DfuseBootloader::SetStrict(unsigned flags)
{
    std::lock_guard lock(mutex_);
    strict_ = flags & dfu_strict::kAll;
}

unsigned DfuseBootloader::Strict() const
{
    std::lock_guard lock(mutex_);
    return strict_;
}

std::vector<std::string> DfuseBootloader::KindsOf(const SetupPacket &s, std::span<const uint8_t> out)
{
    if (!IsClassRequest(s))
        return {};
    switch (s.bRequest) {
    case kDetach: return {"DETACH"};
    case kUpload: return {"UPLOAD"};
    case kGetStatus: return {"GETSTATUS"};
    case kClrStatus: return {"CLRSTATUS"};
    case kGetState: return {"GETSTATE"};
    case kAbort: return {"ABORT"};
    case kDnload: {
        const size_t n = OutLength(s, out);
        if (s.wLength == 0)
            return {"DNLOAD", "LEAVE"};
        if (s.wValue >= 2)
            return {"DNLOAD", "DATA"};
        if (s.wValue == 0 && n >= 1 && out[0] == kCmdSetAddress)
            return {"DNLOAD", "SETADDR"};
        if (s.wValue == 0 && n >= 1 && out[0] == kCmdErase)
            return {"DNLOAD", "ERASE"};
        return {"DNLOAD"};
    }
    default: return {"OTHER"};
    }
}

// ---------------------------------------------------------------- descriptors

std::vector<uint8_t> DfuseBootloader::DeviceDescriptor() const
{
    return {18,
            0x01,
            0x00,
            0x02,  // bLength, DEVICE, bcdUSB 2.00
            0x00,
            0x00,
            0x00,
            64,  // class, subclass, protocol per interface; EP0 64 bytes
            uint8_t(kVendorId),
            uint8_t(kVendorId >> 8),
            uint8_t(kProductId),
            uint8_t(kProductId >> 8),
            0x00,
            0x22,  // bcdDevice 22.00, as the F4 boot loader reports
            1,
            2,
            3,
            1};  // manufacturer, product, serial; one configuration
}

std::vector<uint8_t> DfuseBootloader::ConfigurationDescriptor() const
{
    std::vector<uint8_t> d = {9, 0x02, 36, 0, 1, 1, 0, 0xC0, 0x32};  // one interface, self-powered, 100 mA
    for (uint8_t alt = 0; alt < 2; ++alt) {
        const std::vector<uint8_t> iface = {9, 0x04, 0, alt, 0, 0xFE, 0x01, 0x02, uint8_t(4 + alt)};
        d.insert(d.end(), iface.begin(), iface.end());
    }
    // DFU functional: will detach, can upload, can download; detach 255 ms; 2048-byte transfers; DfuSe 1.1a.
    const std::vector<uint8_t> func = {
        9, 0x21, 0x0B, 0xFF, 0x00, uint8_t(kTransferSize & 0xFF), uint8_t(kTransferSize >> 8), 0x1A, 0x01};
    d.insert(d.end(), func.begin(), func.end());
    return d;
}

std::vector<uint8_t> DfuseBootloader::StringDescriptor(uint8_t index, uint16_t) const
{
    switch (index) {
    case 0: return {4, 0x03, 0x09, 0x04};  // US English only
    case 1: return Utf16String("STMicroelectronics");
    case 2: return Utf16String("STM32  BOOTLOADER");
    case 3: return Utf16String(serial_);
    case 4: return Utf16String(kFlashAltName);
    case 5: return Utf16String(kOptionAltName);
    default: return {};
    }
}

// ---------------------------------------------------------------- requests

ControlResult DfuseBootloader::Control(const SetupPacket &setup, std::span<const uint8_t> outData)
{
    std::unique_lock lock(mutex_);
    if (poweredOff_ || left_)
        return ControlResult{ControlResult::Kind::NoAnswer, {}, 0};

    const bool isGetStatus = IsClassRequest(setup) && setup.bRequest == kGetStatus;
    // The real device NAKs everything but GETSTATUS while it erases or programs; a
    // busy-silent one NAKs GETSTATUS too. The request held here is carried out when the
    // work ends, also when the host has given up on it meanwhile.
    const bool holds = !isGetStatus || (strict_ & dfu_strict::kBusySilent);
    while (busy_ && holds && clock_->Now() < busyUntil_) {
        const auto until = busyUntil_;
        auto clock = clock_;
        lock.unlock();
        clock->SleepUntil(until);
        lock.lock();
        if (poweredOff_ || left_)
            return ControlResult{ControlResult::Kind::NoAnswer, {}, 0};
    }
    FinishBusyLocked();

    if (!IsClassRequest(setup))
        return Standard(setup, outData);

    const std::vector<std::string> kinds = KindsOf(setup, outData);
    std::vector<FaultRule> fired = faults_.Offer(kinds, IsRequestFault);
    if (setup.bRequest == kUpload) {
        auto more =
            faults_.Offer(kinds, [](const std::string &w) { return w == "corrupt-upload" || w == "short-upload"; });
        fired.insert(fired.end(), more.begin(), more.end());
    }
    if (setup.bRequest == kDnload) {
        auto more = faults_.Offer(kinds, IsWorkFault);
        fired.insert(fired.end(), more.begin(), more.end());
    }
    if (setup.bRequest == kGetStatus) {
        // A poll-timeout rule may name the download whose work this GETSTATUS starts.
        std::vector<std::string> pollKinds = kinds;
        if (state_ == dfu_state::kDnloadSync && pending_.work != Work::None)
            pollKinds.insert(pollKinds.end(), pending_.kinds.begin(), pending_.kinds.end());
        auto more = faults_.Offer(pollKinds, [](const std::string &w) { return w == "poll-timeout"; });
        fired.insert(fired.end(), more.begin(), more.end());
    }

    if (FindFault(fired, "no-answer"))
        return ControlResult{ControlResult::Kind::NoAnswer, {}, 0};

    ControlResult result;
    if (FindFault(fired, "stall"))
        result = StallInState();
    else
        result = Class(setup, outData, fired);

    if (FindFault(fired, "power-cut")) {
        // Dead right after this request: work it would have started never happens.
        poweredOff_ = true;
        busy_ = false;
        pending_ = Pending{};
    } else {
        FinishBusyLocked();  // work without busy time ("fast") is done at once
    }
    return result;
}

ControlResult DfuseBootloader::Standard(const SetupPacket &s, std::span<const uint8_t>)
{
    if ((s.bmRequestType & 0x60) != 0x00)
        return Stalled();  // vendor requests: none
    const bool in = s.bmRequestType & 0x80;
    const uint8_t recipient = s.bmRequestType & 0x1F;
    ControlResult r;
    switch (s.bRequest) {
    case 0x00:  // GET_STATUS
        if (!in)
            return Stalled();
        r.data = Truncated({recipient == 0 ? uint8_t(0x01) : uint8_t(0x00), 0x00}, s.wLength);
        return r;
    case 0x01:  // CLEAR_FEATURE
    case 0x03:  // SET_FEATURE
    case 0x05:  // SET_ADDRESS
        return in ? Stalled() : r;
    case 0x06: {  // GET_DESCRIPTOR
        if (!in)
            return Stalled();
        std::vector<uint8_t> d;
        switch (s.wValue >> 8) {
        case 0x01: d = DeviceDescriptor(); break;
        case 0x02: d = ConfigurationDescriptor(); break;
        case 0x03: d = StringDescriptor(uint8_t(s.wValue & 0xFF), s.wIndex); break;
        case 0x21: {
            const auto c = ConfigurationDescriptor();
            d.assign(c.end() - 9, c.end());
            break;
        }
        default: break;
        }
        if (d.empty())
            return Stalled();
        r.data = Truncated(std::move(d), s.wLength);
        return r;
    }
    case 0x08:  // GET_CONFIGURATION
        r.data = Truncated({configuration_}, s.wLength);
        return r;
    case 0x09:  // SET_CONFIGURATION
        if (s.wValue > 1)
            return Stalled();
        configuration_ = uint8_t(s.wValue);
        return r;
    case 0x0A:  // GET_INTERFACE
        if (s.wIndex != 0)
            return Stalled();
        r.data = Truncated({altSetting_}, s.wLength);
        return r;
    case 0x0B:  // SET_INTERFACE
        if (s.wIndex != 0 || s.wValue > 1)
            return Stalled();
        altSetting_ = uint8_t(s.wValue);
        return r;
    default: return Stalled();
    }
}

void DfuseBootloader::Fail(uint8_t status, bool overwrite) const
{
    if (state_ != dfu_state::kError || overwrite)
        status_ = status;
    state_ = dfu_state::kError;
    busy_ = false;
    pending_ = Pending{};
}

ControlResult DfuseBootloader::StallInState(uint8_t status, bool overwrite)
{
    Fail(status, overwrite);
    return Stalled();
}

ControlResult DfuseBootloader::Class(const SetupPacket &s, std::span<const uint8_t> out,
                                     const std::vector<FaultRule> &fired)
{
    const FaultRule *err = FindFault(fired, "error-status");
    const bool in = s.bmRequestType & 0x80;
    const bool inRequest = s.bRequest == kUpload || s.bRequest == kGetStatus || s.bRequest == kGetState;
    if ((s.bmRequestType & 0x1F) != 0x01 || s.wIndex != 0 || in != inRequest)
        return StallInState();

    // An injected error status: downloads fail when their work is done, GETSTATUS
    // reports it at once, every other request is stalled with it.
    if (err && s.bRequest != kDnload && s.bRequest != kGetStatus)
        return StallInState(uint8_t(err->value), true);

    ControlResult r;
    switch (s.bRequest) {
    case kDnload: return Download(s, out, fired);
    case kUpload: return Upload(s, fired);
    case kGetStatus: return GetStatus(s, fired);
    case kGetState: r.data = Truncated({state_}, s.wLength); return r;
    case kClrStatus:
        if (state_ != dfu_state::kError)
            return StallInState();
        state_ = dfu_state::kIdle;
        status_ = dfu_status::kOk;
        return r;
    case kAbort:
        switch (state_) {
        case dfu_state::kIdle:
        case dfu_state::kDnloadSync:
        case dfu_state::kDnloadIdle:
        case dfu_state::kManifestSync:
        case dfu_state::kUploadIdle:
            state_ = dfu_state::kIdle;
            pending_ = Pending{};
            return r;
        default: return StallInState();
        }
    case kDetach:  // only meaningful in application mode
    default: return StallInState();
    }
}

ControlResult DfuseBootloader::Download(const SetupPacket &s, std::span<const uint8_t> out,
                                        const std::vector<FaultRule> &fired)
{
    if (state_ != dfu_state::kIdle && state_ != dfu_state::kDnloadIdle)
        return StallInState();
    if (s.wLength > kTransferSize || out.size() < s.wLength)
        return StallInState();
    ControlResult r;
    r.actualOut = s.wLength;
    if (s.wLength == 0) {  // end of the download: manifest, then leave
        state_ = dfu_state::kManifestSync;
        pending_ = Pending{};
        return r;
    }
    Pending p;
    const std::span<const uint8_t> data = out.first(s.wLength);
    if (s.wValue == 0) {
        const uint8_t cmd = data[0];
        if (data.size() == 5 && cmd == kCmdSetAddress) {
            p.work = Work::SetAddress;
            p.address = Le32(data, 1);
        } else if (data.size() == 5 && cmd == kCmdErase) {
            p.work = Work::Erase;
            p.address = Le32(data, 1);
        } else if (data.size() == 1 && cmd == kCmdErase) {
            p.work = Work::MassErase;
        } else if (data.size() == 1 && (cmd == kCmdGetCommands || cmd == kCmdReadUnprotect)) {
            p.work = Work::Nothing;  // read unprotect is not modelled: the flash is never protected
        } else {
            return StallInState();
        }
    } else if (s.wValue == 1) {
        return StallInState();
    } else {
        const uint64_t address = uint64_t(pointer_) + uint64_t(s.wValue - 2) * kTransferSize;
        p.work = Work::Data;
        // Beyond 32 bits cannot be in the flash; keep it out of range.
        p.address = address > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(address);
        p.data.assign(data.begin(), data.end());
    }
    p.kinds = KindsOf(s, out);
    if (const FaultRule *err = FindFault(fired, "error-status"))
        p.failStatus = err->value;
    for (const FaultRule &f : fired)
        if (IsWorkFault(f.what) && p.failWork.empty()) {
            p.failWork = f.what;
            p.failValue = f.value;
        }
    pending_ = std::move(p);
    state_ = dfu_state::kDnloadSync;
    return r;
}

ControlResult DfuseBootloader::GetStatus(const SetupPacket &s, const std::vector<FaultRule> &fired)
{
    uint32_t poll = 0;
    uint8_t reported = state_;
    if (const FaultRule *err = FindFault(fired, "error-status")) {
        Fail(uint8_t(err->value), true);
        reported = state_;
    } else if (state_ == dfu_state::kDnloadSync) {
        if (pending_.work != Work::None) {
            busy_ = true;
            busyUntil_ = clock_->Now() + BusyTime(pending_);
            poll = ReportedPollMs(pending_);
            state_ = dfu_state::kDnBusy;
        } else {
            state_ = dfu_state::kDnloadIdle;
        }
        reported = state_;
    } else if (state_ == dfu_state::kDnBusy) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(busyUntil_ - clock_->Now());
        poll = uint32_t(std::max<long long>(0, left.count()));
        // Real ROMs repeat their fixed figure instead of what is left.
        if (strict_ & dfu_strict::kUnderreport)
            poll = dfu_strict::kUnderreportMs;
    } else if (state_ == dfu_state::kManifestSync) {
        reported = dfu_state::kManifest;
        poll = realTiming_ ? 1 : 0;
        // Manifestation is instant; the device then resets into the application.
        state_ = dfu_state::kManifestWaitReset;
        left_ = true;
    }
    if (const FaultRule *pt = FindFault(fired, "poll-timeout"))
        poll = uint32_t(std::clamp<long>(pt->value, 0, 0xFFFFFF));
    ControlResult r;
    r.data = Truncated({status_, uint8_t(poll), uint8_t(poll >> 8), uint8_t(poll >> 16), reported, 0}, s.wLength);
    return r;
}

ControlResult DfuseBootloader::Upload(const SetupPacket &s, const std::vector<FaultRule> &fired)
{
    if (state_ != dfu_state::kIdle && state_ != dfu_state::kUploadIdle)
        return StallInState();
    if (s.wLength > kTransferSize)
        return StallInState();
    ControlResult r;
    if (s.wLength == 0) {  // a zero-length upload ends the upload
        state_ = dfu_state::kIdle;
        return r;
    }
    if (s.wValue == 0) {
        r.data = Truncated({kCmdGetCommands, kCmdSetAddress, kCmdErase, kCmdReadUnprotect}, s.wLength);
    } else if (s.wValue == 1) {
        return StallInState();
    } else {
        const uint64_t address = uint64_t(pointer_) + uint64_t(s.wValue - 2) * kTransferSize;
        if (address > 0xFFFFFFFFull || !NorFlash::Contains(uint32_t(address), s.wLength))
            return StallInState(dfu_status::kErrAddress);
        r.data = flash_.Read(uint32_t(address), s.wLength);
    }
    if (const FaultRule *f = FindFault(fired, "short-upload"))
        r.data.resize(size_t(std::clamp<long>(f->value, 0, long(r.data.size()))));
    if (const FaultRule *f = FindFault(fired, "corrupt-upload"); f && !r.data.empty())
        r.data[size_t(std::max<long>(0, f->value)) % r.data.size()] ^= 0xFF;
    state_ = dfu_state::kUploadIdle;
    return r;
}

// ---------------------------------------------------------------- work and timing

std::chrono::milliseconds DfuseBootloader::BusyTime(const Pending &p)
{
    using std::chrono::milliseconds;
    if (!realTiming_)
        return milliseconds(0);
    auto sectorErase = [this] {
        // 250-500 ms, from a fixed sequence so that runs repeat.
        eraseSeed_ = eraseSeed_ * 1103515245u + 12345u;
        return milliseconds(250 + (eraseSeed_ >> 16) % 251);
    };
    switch (p.work) {
    case Work::Erase: return NorFlash::SectorAt(p.address) ? sectorErase() : milliseconds(0);
    case Work::MassErase: {
        milliseconds total(0);
        for (size_t i = 0; i < NorFlash::Sectors().size(); ++i)
            total += sectorErase();
        return total;
    }
    case Work::Data:  // 16 us per 32-bit word
        return milliseconds((p.data.size() / 4 * 16 + 999) / 1000);
    default: return milliseconds(0);
    }
}

uint32_t DfuseBootloader::ReportedPollMs(const Pending &p) const
{
    if (!realTiming_)
        return 0;
    return (p.work == Work::Erase || p.work == Work::MassErase) ? 100 : 104;
}

void DfuseBootloader::FinishBusyLocked() const
{
    if (busy_ && clock_->Now() >= busyUntil_) {
        busy_ = false;
        CarryOut();
    }
}

void DfuseBootloader::CarryOut() const
{
    Pending p = std::move(pending_);
    pending_ = Pending{};
    if (p.failStatus >= 0) {
        Fail(uint8_t(p.failStatus), true);
        return;
    }
    if (!p.failWork.empty())
        return CarryOutFailing(p);
    switch (p.work) {
    case Work::SetAddress:
        if (!NorFlash::SectorAt(p.address))
            return Fail(dfu_status::kErrTarget, true);
        pointer_ = p.address;
        break;
    case Work::Erase: {
        const auto sector = NorFlash::SectorAt(p.address);
        if (!sector)
            return Fail(dfu_status::kErrTarget, true);
        flash_.EraseSector(*sector);
        break;
    }
    case Work::MassErase: flash_.EraseAll(); break;
    case Work::Data:
        if (!NorFlash::Contains(p.address, p.data.size()))
            return Fail(dfu_status::kErrAddress, true);
        if (strict_ & dfu_strict::kUnerasedWrite) {
            // Programming goes word by word and stops at the first word that is not
            // erased: the words before it are written.
            const std::vector<uint8_t> old = flash_.Read(p.address, p.data.size());
            const auto dirty = std::find_if(old.begin(), old.end(), [](uint8_t b) { return b != 0xFF; });
            if (dirty != old.end()) {
                const uint32_t at = p.address + uint32_t(dirty - old.begin());
                const size_t written = (at & ~3u) > p.address ? (at & ~3u) - p.address : 0;
                flash_.Program(p.address, std::span<const uint8_t>(p.data).first(written));
                return Fail(dfu_status::kErrProg, true);
            }
        }
        flash_.Program(p.address, p.data);
        break;
    case Work::Nothing:
    case Work::None: break;
    }
    state_ = dfu_state::kDnloadSync;
    status_ = dfu_status::kOk;
}

void DfuseBootloader::CarryOutFailing(const Pending &p) const
{
    if (p.failWork == "address-error")
        return Fail(dfu_status::kErrAddress, true);
    const bool erase = p.failWork == "erase-error";
    if (p.work == Work::Erase) {
        if (const auto sector = NorFlash::SectorAt(p.address)) {
            const NorFlash::Sector s = NorFlash::Sectors()[*sector];
            const std::vector<uint8_t> before = flash_.Read(s.address, s.size);
            flash_.EraseSector(*sector);
            // An erase error stops half way; a verify error leaves one byte as it was.
            if (erase)
                flash_.Set(s.address + s.size / 2, std::span<const uint8_t>(before).subspan(s.size / 2));
            else
                flash_.Set(s.address + uint32_t(size_t(std::max(0L, p.failValue)) % s.size),
                           std::span<const uint8_t>(before).subspan(size_t(std::max(0L, p.failValue)) % s.size, 1));
        }
    } else if (p.work == Work::Data && !p.data.empty() && NorFlash::Contains(p.address, p.data.size())) {
        std::vector<uint8_t> data = p.data;
        const size_t skip = size_t(std::max(0L, p.failValue)) % data.size();
        if (erase) {
            data.resize(data.size() / 2);  // stopped half way
        } else {
            data[skip] = 0xFF;  // that byte stayed as it was
        }
        flash_.Program(p.address, data);
    }
    Fail(erase ? dfu_status::kErrErase : dfu_status::kErrVerify, true);
}

// ---------------------------------------------------------------- the rest

bool DfuseBootloader::Reset()
{
    std::lock_guard lock(mutex_);
    if (poweredOff_)
        return false;
    // The flash operation under way is the hardware's; it finishes regardless.
    if (busy_) {
        busy_ = false;
        CarryOut();
    }
    const auto fired = faults_.Offer({"RESET"}, [](const std::string &w) { return w == "reset-fails"; });
    if (!fired.empty())
        return false;
    if (!left_) {
        state_ = dfu_state::kIdle;
        status_ = dfu_status::kOk;
        pending_ = Pending{};
    }
    altSetting_ = 0;
    return true;
}

bool DfuseBootloader::WantsToLeave() const
{
    std::lock_guard lock(mutex_);
    return left_;
}

void DfuseBootloader::AddFault(const FaultRule &rule)
{
    std::lock_guard lock(mutex_);
    faults_.Add(rule);
}

void DfuseBootloader::ClearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.Clear();
}

std::vector<uint8_t> DfuseBootloader::ReadFlash(uint32_t address, size_t length) const
{
    std::lock_guard lock(mutex_);
    FinishBusyLocked();
    return flash_.Read(address, length);
}

void DfuseBootloader::SetFlash(uint32_t address, std::span<const uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    flash_.Set(address, bytes);
}

bool DfuseBootloader::LoadFlash(const std::string &file)
{
    std::lock_guard lock(mutex_);
    return flash_.Load(file);
}

bool DfuseBootloader::SaveFlash(const std::string &file) const
{
    std::lock_guard lock(mutex_);
    FinishBusyLocked();
    return flash_.Save(file);
}

uint8_t DfuseBootloader::State() const
{
    std::lock_guard lock(mutex_);
    FinishBusyLocked();
    return state_;
}

uint8_t DfuseBootloader::Status() const
{
    std::lock_guard lock(mutex_);
    FinishBusyLocked();
    return status_;
}

void DfuseBootloader::SetState(uint8_t state)
{
    SetState(state, state == dfu_state::kError ? dfu_status::kErrUnknown : dfu_status::kOk);
}

void DfuseBootloader::SetState(uint8_t state, uint8_t status)
{
    std::lock_guard lock(mutex_);
    state_ = state;
    status_ = status;
    busy_ = false;
    pending_ = Pending{};
}

bool DfuseBootloader::PoweredOff() const
{
    std::lock_guard lock(mutex_);
    return poweredOff_;
}

void DfuseBootloader::PowerOn()
{
    std::lock_guard lock(mutex_);
    poweredOff_ = false;
    left_ = false;
    state_ = dfu_state::kIdle;
    status_ = dfu_status::kOk;
    pointer_ = NorFlash::kBase;
    pending_ = Pending{};
    busy_ = false;
    altSetting_ = 0;
    configuration_ = 1;
}

uint32_t DfuseBootloader::AddressPointer() const
{
    std::lock_guard lock(mutex_);
    FinishBusyLocked();
    return pointer_;
}

std::optional<std::chrono::steady_clock::time_point> DfuseBootloader::BusyUntil() const
{
    std::lock_guard lock(mutex_);
    FinishBusyLocked();
    if (!busy_)
        return std::nullopt;
    return busyUntil_;
}

uint8_t DfuseBootloader::AlternateSetting() const
{
    std::lock_guard lock(mutex_);
    return altSetting_;
}

}  // namespace sim
