// Transcript lines are built by hand: the objects are flat and the field order is
// fixed so that people can read and grep them.
#include "Transcript.h"

#include "SimClient.h"   // ToHex

namespace sim {

namespace {

// Far more than any test needs (a whole update of both images is some 6 MB); past it
// the oldest half is dropped, so that a world that is never marked stops growing there.
// The file keeps everything.
constexpr size_t kMaxKeptBytes = 32u << 20;

std::string Ms(double t)
{
    char buf[32];
    // Three decimals, so microseconds: 12.3456 is written as 12.346.
    std::snprintf(buf, sizeof(buf), "%.3f", t);
    return buf;
}

}  // namespace

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    // The loop variable must be unsigned: as a signed char, a byte from 0x80 up would be negative
    // and fall under the control character test. This way UTF-8 text passes through byte by byte.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

Transcript::Transcript() : start_(std::chrono::steady_clock::now()) {}

Transcript::~Transcript()
{
    if (file_ != nullptr) std::fclose(file_);
}

bool Transcript::OpenFile(const std::string &path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The new file is opened before the old one is closed, so a failure leaves the transcript
    // writing where it did. An existing file at the path is emptied.
    FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    if (file_ != nullptr) std::fclose(file_);
    file_ = f;
    return true;
}

double Transcript::NowMs() const
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

// Control(), Report(), Event() and Note() all end here, and the mutex keeps their lines whole when
// several threads log at once.
void Transcript::Add(std::string line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
        std::fputs(line.c_str(), file_);
        std::fputc('\n', file_);
        // Flushed line by line, so that the file is complete up to the last entry even if the
        // process dies.
        std::fflush(file_);
    }
    // The size has to be read before the line is moved away.
    keptBytes_ += line.size();
    sinceMark_.push_back(std::move(line));
    if (keptBytes_ > kMaxKeptBytes) {
        size_t dropped = 0;
        // Drops whole lines from the front until at least 16 MiB have gone, so just under 16 MiB
        // stays. Cutting half at a time keeps the costly erase at the front of the vector rare.
        auto end = sinceMark_.begin();
        while (end != sinceMark_.end() && dropped < kMaxKeptBytes / 2) dropped += (end++)->size();
        sinceMark_.erase(sinceMark_.begin(), end);
        keptBytes_ -= dropped;
    }
}

void Transcript::Control(const std::string &dev, double tMs, const SetupPacket &setup, const std::string &req,
                         const std::string &outcome, long len, std::span<const uint8_t> data)
{
    // The time and the length are the caller's: len is not derived from data and may differ from
    // its size.
    std::string line = "{\"t_ms\":" + Ms(tMs) + ",\"dev\":" + JsonString(dev) + ",\"kind\":\"control\"";
    if (!req.empty()) line += ",\"req\":" + JsonString(req);
    line += ",\"bmRequestType\":" + std::to_string(setup.bmRequestType) + ",\"bRequest\":" +
            std::to_string(setup.bRequest) + ",\"wValue\":" + std::to_string(setup.wValue) +
            ",\"wIndex\":" + std::to_string(setup.wIndex) + ",\"wLength\":" + std::to_string(setup.wLength) +
            ",\"outcome\":" + JsonString(outcome) + ",\"len\":" + std::to_string(len) + ",\"data\":\"" +
            ToHex(data.data(), data.size()) + "\"}";
    Add(std::move(line));
}

void Transcript::Report(const std::string &dev, double tMs, const std::string &kind, const std::string &req,
                        const std::string &outcome, std::span<const uint8_t> data)
{
    std::string line = "{\"t_ms\":" + Ms(tMs) + ",\"dev\":" + JsonString(dev) + ",\"kind\":" + JsonString(kind);
    if (!req.empty()) line += ",\"req\":" + JsonString(req);
    if (!outcome.empty()) line += ",\"outcome\":" + JsonString(outcome);
    line += ",\"len\":" + std::to_string(data.size()) + ",\"data\":\"" + ToHex(data.data(), data.size()) + "\"}";
    Add(std::move(line));
}

void Transcript::Event(const std::string &dev, const std::string &kind, const std::string &outcome)
{
    // The time is read before Add() takes the lock, so lines from two threads can stand slightly
    // out of t_ms order.
    std::string line = "{\"t_ms\":" + Ms(NowMs()) + ",\"dev\":" + JsonString(dev) + ",\"kind\":" + JsonString(kind);
    if (!outcome.empty()) line += ",\"outcome\":" + JsonString(outcome);
    Add(line + "}");
}

void Transcript::Note(const std::string &text)
{
    Add("{\"t_ms\":" + Ms(NowMs()) + ",\"dev\":\"world\",\"kind\":\"note\",\"text\":" + JsonString(text) + "}");
}

void Transcript::Mark()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sinceMark_.clear();
    // clear() keeps the vector's storage; this asks for it to be given back after a long stretch
    // without a mark.
    sinceMark_.shrink_to_fit();
    keptBytes_ = 0;
}

std::vector<std::string> Transcript::SinceMark() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, which the caller can use while other threads go on logging. Nothing is
    // cleared, so a second call gives the same lines and any newer ones.
    return sinceMark_;
}

}  // namespace sim
