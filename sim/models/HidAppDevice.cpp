// The application-mode device model: report descriptor (one or two top-level
// collections), the firmware transfer protocol from the device's side (status, boot
// command, image header, numbered 60-byte blocks, completion), the image it assembles
// and checks, reply timing and injected faults.
#include "HidAppDevice.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace sim {

namespace {

uint32_t Le32(std::span<const uint8_t> b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::vector<uint8_t> Acknowledgement()
{
    std::vector<uint8_t> r(HidAppDevice::kReportSize, 0);
    r[0] = 0xAC;
    r[1] = 0xAC;
    r[5] = 0xBC;
    return r;
}

std::vector<uint8_t> BlockAck(uint32_t index, bool last)
{
    std::vector<uint8_t> r(HidAppDevice::kReportSize, 0);
    r[0] = 0xAC;
    r[1] = 0xAC;
    r[2] = uint8_t(index);
    r[3] = uint8_t(index >> 8);
    r[4] = uint8_t(index >> 16);
    r[6] = last ? 3 : 0;
    return r;
}

std::string Hex32(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

uint32_t ImageCrc32(std::span<const uint8_t> bytes, size_t words)
{
    if (words > bytes.size() / 4)
        throw std::out_of_range("ImageCrc32: more words than bytes");
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < words; ++i) {
        uint32_t w = Le32(bytes, 4 * i);
        for (int bit = 0; bit < 32; ++bit) {
            crc = ((crc ^ w) & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            w <<= 1;
        }
    }
    return crc;
}

HidAppDevice::HidAppDevice(std::string profile, std::string serial)
    : clock_(SteadyModelClock()), serial_(std::move(serial))
{
    if (profile == "fast")
        latency_ = std::chrono::microseconds(0);
    else if (profile == "full-speed" || profile == "stm32f4")
        latency_ = std::chrono::milliseconds(2);
    else
        throw std::invalid_argument("unknown timing profile: " + profile);
}

void HidAppDevice::SetClock(std::shared_ptr<ModelClock> clock)
{
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

std::vector<uint8_t> HidAppDevice::ReportDescriptor() const
{
    std::vector<uint8_t> d = {
        0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
        0x09, 0x01,        // Usage (1)
        0xA1, 0x01,        // Collection (Application)
        0x15, 0x00,        //   Logical Minimum (0)
        0x26, 0xFF, 0x00,  //   Logical Maximum (255)
        0x75, 0x08,        //   Report Size (8)
        0x95, 0x40,        //   Report Count (64)
        0x09, 0x02,        //   Usage (2)
        0x81, 0x02,        //   Input (Data, Variable, Absolute)
        0x95, 0x40,        //   Report Count (64)
        0x09, 0x03,        //   Usage (3)
        0x91, 0x02,        //   Output (Data, Variable, Absolute)
        0xC0,              // End Collection
    };
    std::lock_guard lock(mutex_);
    if (collections_ >= 2) {
        // A feature report, not a second input or output report: without report IDs a
        // further input item would make report 0 longer than the protocol's 64 bytes.
        const uint8_t second[] = {
            0x06, 0x01, 0xFF,  // Usage Page (vendor 0xFF01)
            0x09, 0x01,        // Usage (1)
            0xA1, 0x01,        // Collection (Application)
            0x15, 0x00,        //   Logical Minimum (0)
            0x26, 0xFF, 0x00,  //   Logical Maximum (255)
            0x75, 0x08,        //   Report Size (8)
            0x95, 0x08,        //   Report Count (8)
            0x09, 0x02,        //   Usage (2)
            0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
            0xC0,              // End Collection
        };
        d.insert(d.end(), std::begin(second), std::end(second));
    }
    return d;
}

void HidAppDevice::SetCollections(unsigned count)
{
    if (count < 1 || count > kMaxCollections)
        throw std::invalid_argument("the application device has 1 or 2 collections, not " + std::to_string(count));
    std::lock_guard lock(mutex_);
    collections_ = count;
}

unsigned HidAppDevice::Collections() const
{
    std::lock_guard lock(mutex_);
    return collections_;
}

bool HidAppDevice::HandlesFault(const std::string &w)
{
    return w == "no-reply" || w == "short-reply" || w == "stale-index" || w == "wrong-bytes" || w == "delay" ||
           w == "last-byte6" || w == "completion-wrong" || w == "completion-short";
}

HidAppDevice::Classified HidAppDevice::ClassifyLocked(std::span<const uint8_t, kReportSize> p) const
{
    Classified c;
    if (p[0] == 0xFA && p[1] == 0xFE) {
        c.request = Request::Status;
    } else if (p[0] == 0xAF && p[1] == 0xAF) {
        c.request = Request::Completion;
    } else if (p[0] == 0xDA) {
        const uint32_t index = uint32_t(p[1]) | uint32_t(p[2]) << 8 | uint32_t(p[3]) << 16;
        const bool resentLast = phase_ == Phase::Received && index + 1 == blockCount_;
        if (phase_ == Phase::Receiving || resentLast) {
            // While an image comes in, DA carries blocks, whatever their bytes.
            c.request = Request::Block;
            c.index = index;
            c.last = index + 1 == blockCount_;
        } else if (index == 0 && p[4] == 'B' && p[5] == 'O' && p[6] == 'O' && p[7] == 'T') {
            c.request = Request::Boot;
        } else if (index == 0) {
            c.request = Request::Header;
        }
    }
    return c;
}

std::vector<std::string> HidAppDevice::KindNames(const Classified &c)
{
    switch (c.request) {
    case Request::Status: return {"status"};
    case Request::Boot: return {"boot"};
    case Request::Header: return {"header"};
    case Request::Block:
        return c.last ? std::vector<std::string>{"block", "last-block"} : std::vector<std::string>{"block"};
    case Request::Completion: return {"completion"};
    case Request::Unknown: break;
    }
    return {};
}

std::vector<std::string> HidAppDevice::KindsOf(std::span<const uint8_t> report) const
{
    std::lock_guard lock(mutex_);
    if (report.size() == kReportSize + 1 && report[0] == 0)
        report = report.subspan(1);
    if (report.size() != kReportSize)
        return {};
    return KindNames(ClassifyLocked(report.first<kReportSize>()));
}

void HidAppDevice::OnOutputReport(std::span<const uint8_t> report)
{
    std::lock_guard lock(mutex_);
    const auto now = clock_->Now();
    if (report.size() == kReportSize + 1 && report[0] == 0)
        report = report.subspan(1);
    if (report.size() != kReportSize) {
        NoteError("output report of " + std::to_string(report.size()) + " bytes ignored");
        return;
    }
    const std::span<const uint8_t, kReportSize> p = report.first<kReportSize>();
    const Classified c = ClassifyLocked(p);
    if (c.request == Request::Unknown) {
        NoteError("unknown output report starting " + Hex32(Le32(p, 0)));
        return;
    }

    const auto fired = faults_.Offer(KindNames(c), [&c](const std::string &w) {
        if (w == "no-reply" || w == "short-reply" || w == "wrong-bytes" || w == "delay")
            return true;
        if (w == "stale-index")
            return c.request == Request::Block;
        if (w == "last-byte6")
            return c.request == Request::Block && c.last;
        if (w == "completion-wrong" || w == "completion-short")
            return c.request == Request::Completion;
        return false;
    });

    auto due = now + latency_;
    std::vector<uint8_t> reply;
    std::optional<std::vector<uint8_t>> followUp;
    switch (c.request) {
    case Request::Status:
        if (phase_ == Phase::Receiving)
            AbandonImage("status query");
        phase_ = Phase::Idle;
        reply = Acknowledgement();
        reply[7] = statusValue_;
        break;
    case Request::Boot: {
        // The target is the command's text, "BOOTM" or "BOOTW".
        target_.clear();
        for (size_t i = 4; i < 9 && p[i] != 0; ++i)
            target_.push_back(char(p[i]));
        phase_ = Phase::Booted;
        reply = Acknowledgement();
        break;
    }
    case Request::Header: {
        const uint32_t length = Le32(p, 4);
        if (phase_ != Phase::Booted) {
            NoteError("image header without a boot command");
            target_.clear();
        }
        if (length > kMaxImageSize) {
            NoteError("image header with length " + std::to_string(length) + " refused");
            return;
        }
        reply = Acknowledgement();
        if (length == 0) {
            NoteError("image header with length 0");
            phase_ = Phase::Booted;
            break;
        }
        length_ = length;
        headerCrc_ = Le32(p, 8);
        blockCount_ = (length + kBlockBytes - 1) / kBlockBytes;
        image_.assign(length, 0);
        have_.assign(blockCount_, false);
        phase_ = Phase::Receiving;
        break;
    }
    case Request::Block: {
        if (c.index >= blockCount_) {
            NoteError("block " + std::to_string(c.index) + " beyond the image's " + std::to_string(blockCount_));
            return;
        }
        const size_t offset = size_t(c.index) * kBlockBytes;
        const size_t n = std::min(kBlockBytes, image_.size() - offset);
        std::copy_n(p.begin() + 4, n, image_.begin() + offset);
        have_[c.index] = true;
        if (c.last)
            FinishImage();
        reply = BlockAck(c.index, c.last);
        if (const FaultRule *f = FindFault(fired, "stale-index")) {
            // The previous block's acknowledgement, optionally followed by the right one.
            if (f->value != 0)
                followUp = reply;
            reply = BlockAck((c.index - 1) & 0xFFFFFF, false);
        }
        break;
    }
    case Request::Completion:
        completions_.push_back(uint16_t(p[2] | p[3] << 8));
        if (phase_ == Phase::Receiving)
            AbandonImage("completion request");
        phase_ = Phase::Idle;
        reply = Acknowledgement();
        due += std::chrono::milliseconds(completionDelayMs_);
        break;
    case Request::Unknown: return;
    }

    if (FindFault(fired, "no-reply"))
        return;
    if (FindFault(fired, "wrong-bytes"))
        for (size_t i = 0; i < 6; ++i)
            reply[i] ^= 0xFF;
    if (const FaultRule *f = FindFault(fired, "last-byte6"))
        reply[6] = uint8_t(f->value);
    if (const FaultRule *f = FindFault(fired, "completion-wrong"))
        reply[5] = uint8_t(f->value) == 0xBC ? 0 : uint8_t(f->value);
    const FaultRule *shortFault = FindFault(fired, "short-reply");
    if (!shortFault)
        shortFault = FindFault(fired, "completion-short");
    if (shortFault)
        reply.resize(shortFault->value <= 0 ? 4 : size_t(std::min<long>(shortFault->value, 7)));
    if (const FaultRule *f = FindFault(fired, "delay"))
        due += std::chrono::milliseconds(std::max<long>(0, f->value));
    Queue(std::move(reply), due);
    if (followUp)  // one frame later on a real device, right behind it on a fast one
        Queue(std::move(*followUp), due + std::min<std::chrono::microseconds>(latency_, std::chrono::milliseconds(1)));
}

void HidAppDevice::Queue(std::vector<uint8_t> reply, std::chrono::steady_clock::time_point due)
{
    auto at =
        std::upper_bound(queue_.begin(), queue_.end(), due, [](auto t, const InputReport &r) { return t < r.due; });
    queue_.insert(at, InputReport{std::move(reply), due});
}

void HidAppDevice::NoteError(std::string text)
{
    errors_.push_back(std::move(text));
}

void HidAppDevice::FinishImage()
{
    Image rec;
    rec.target = target_;
    rec.bytes = image_;
    rec.headerCrc = headerCrc_;
    rec.computedCrc = ImageCrc32(image_, image_.size() / 4);
    rec.missingBlocks = uint32_t(std::count(have_.begin(), have_.end(), false));
    const bool resent = phase_ == Phase::Received;
    if (!resent || images_.back().Good() != rec.Good()) {
        if (rec.missingBlocks != 0)
            NoteError("image complete with " + std::to_string(rec.missingBlocks) + " missing blocks");
        if (rec.headerCrc != rec.computedCrc)
            NoteError("CRC mismatch: header " + Hex32(rec.headerCrc) + ", received " + Hex32(rec.computedCrc));
    }
    if (resent)
        images_.back() = std::move(rec);  // the last block came again: it overwrites
    else
        images_.push_back(std::move(rec));
    phase_ = Phase::Received;
}

void HidAppDevice::AbandonImage(const char *why)
{
    const auto got = std::count(have_.begin(), have_.end(), true);
    NoteError(std::string("image abandoned at a ") + why + " after " + std::to_string(got) + " of " +
              std::to_string(blockCount_) + " blocks");
    image_.clear();
    have_.clear();
}

std::vector<HidAppDevice::InputReport> HidAppDevice::TakeDueInputs(std::chrono::steady_clock::time_point now)
{
    std::lock_guard lock(mutex_);
    auto end =
        std::upper_bound(queue_.begin(), queue_.end(), now, [](auto t, const InputReport &r) { return t < r.due; });
    std::vector<InputReport> due(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
    return due;
}

std::optional<std::chrono::steady_clock::time_point> HidAppDevice::NextDue() const
{
    std::lock_guard lock(mutex_);
    if (queue_.empty())
        return std::nullopt;
    return queue_.front().due;
}

size_t HidAppDevice::PendingInputs() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void HidAppDevice::AddFault(const FaultRule &rule)
{
    std::lock_guard lock(mutex_);
    faults_.Add(rule);
}

void HidAppDevice::ClearFaults()
{
    std::lock_guard lock(mutex_);
    faults_.Clear();
}

void HidAppDevice::SetCompletionDelayMs(uint32_t ms)
{
    std::lock_guard lock(mutex_);
    completionDelayMs_ = ms;
}

void HidAppDevice::SetStatusValue(uint8_t value)
{
    std::lock_guard lock(mutex_);
    statusValue_ = value;
}

std::vector<std::vector<uint8_t>> HidAppDevice::ReceivedImages() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::vector<uint8_t>> out;
    for (const Image &i : images_)
        out.push_back(i.bytes);
    return out;
}

std::vector<HidAppDevice::Image> HidAppDevice::ReceivedImageRecords() const
{
    std::lock_guard lock(mutex_);
    return images_;
}

std::string HidAppDevice::LastError() const
{
    std::lock_guard lock(mutex_);
    return errors_.empty() ? std::string() : errors_.back();
}

std::vector<std::string> HidAppDevice::Errors() const
{
    std::lock_guard lock(mutex_);
    return errors_;
}

std::vector<uint16_t> HidAppDevice::Completions() const
{
    std::lock_guard lock(mutex_);
    return completions_;
}

void HidAppDevice::Restart()
{
    std::lock_guard lock(mutex_);
    phase_ = Phase::Idle;
    target_.clear();
    image_.clear();
    have_.clear();
    blockCount_ = 0;
    queue_.clear();
}

}  // namespace sim
