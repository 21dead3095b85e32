// Builders of small Intel HEX texts for the loader's tests: records with correct
// checksums, data of a recognisable pattern, and a few whole images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace hextext {

// One record ":CCOOOOTT<data>SS" in upper case, without a line end.
inline std::string Record(std::uint8_t type, std::uint16_t offset, const std::vector<std::uint8_t> &data)
{
    std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
                                    static_cast<std::uint8_t>(offset), type};
    bytes.insert(bytes.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (auto b : bytes)
        sum += b;
    bytes.push_back(static_cast<std::uint8_t>(-sum));
    std::string text = ":";
    char pair[3];
    for (auto b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

inline std::string Data(std::uint16_t offset, const std::vector<std::uint8_t> &bytes) { return Record(0x00, offset, bytes); }
inline std::string End() { return Record(0x01, 0, {}); }
inline std::string Linear(std::uint16_t upper) { return Record(0x04, 0, {std::uint8_t(upper >> 8), std::uint8_t(upper)}); }

// n bytes whose value depends on their place and a seed.
inline std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed = 1)
{
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return out;
}

// Data records of 16 bytes (the last may be shorter) for `bytes`, offsets from `offset`.
inline std::vector<std::string> DataRecords(const std::vector<std::uint8_t> &bytes, std::uint16_t offset = 0)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < bytes.size(); i += 16) {
        const std::size_t n = bytes.size() - i < 16 ? bytes.size() - i : 16;
        lines.push_back(Data(static_cast<std::uint16_t>(offset + i),
                             std::vector<std::uint8_t>(bytes.begin() + std::ptrdiff_t(i), bytes.begin() + std::ptrdiff_t(i + n))));
    }
    return lines;
}

inline std::string Join(const std::vector<std::string> &lines, const std::string &end = "\n")
{
    std::string text;
    for (const auto &line : lines)
        text += line + end;
    return text;
}

// A whole image of `bytes` at 0x08000000, with the usual end record.
inline std::string Image(const std::vector<std::uint8_t> &bytes, const std::string &end = "\n")
{
    std::vector<std::string> lines{Linear(0x0800)};
    auto data = DataRecords(bytes);
    lines.insert(lines.end(), data.begin(), data.end());
    lines.push_back(End());
    return Join(lines, end);
}

inline std::span<const std::uint8_t> Bytes(const std::string &text)
{
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

}  // namespace hextext
