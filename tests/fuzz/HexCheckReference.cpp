// The strict Intel HEX check written a second time, from the file format and the
// check's contract alone (HexCheck.h), as an oracle for the fuzz target and the check's
// benchmark: plain and slow (every byte its own map entry), sharing nothing with the
// checker but the engine's loader, whose layout both compare with the records.
//
// The format (Intel's Hexadecimal Object File Format, revision A): a record is ':', then
// pairs of hex digits: the byte count n, a 16-bit load offset, the type, n data bytes and
// a checksum that makes the sum of all the record's bytes 0 modulo 256. Types: 00 data,
// 01 end of file (no data), 02 extended segment address (2 bytes: the segment base
// divided by 16), 03 start segment address (4), 04 extended linear address (2 bytes: the
// upper 16 bits of the linear base), 05 start linear address (4). A data byte with index
// i lies at
//   segment base + ((offset + i) mod 64 KiB)       after a 02 record (segmented form)
//   (linear base + offset + i) mod 4 GiB           after a 04 record, or before either
//                                                  (linear form)
// Each address record sets the form for the data records that follow it, so the last
// one before a data record decides. The format does not say how the two bases combine
// when a file gives both; like binutils' reader this one adds them.
//
// What the check adds for an image it embeds: upper-case digits only, one record a line
// (LF or CR LF), no blank line before the end record and nothing but blank lines after
// it, no NUL, no address given twice; some data; and the loader's image (base and
// bytes) is exactly the file's data, with 0xFF where the file has none, inside the
// region the pass erases.
#include "HexCheckReference.h"

#include "Libusbfuncs.h"

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

HexCheckResult Refused(std::string why)
{
    HexCheckResult r;
    r.message = std::move(why);
    return r;
}

// The record's bytes, or nothing when the line is no well-formed record of upper-case
// hex digit pairs.
std::optional<std::vector<std::uint8_t>> RecordBytes(const std::string &line)
{
    static const std::string digits = "0123456789ABCDEF";
    if (line.empty() || line[0] != ':' || line.size() % 2 == 0)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 1; i < line.size(); i += 2) {
        const auto high = digits.find(line[i]);
        const auto low = digits.find(line[i + 1]);
        if (high == std::string::npos || low == std::string::npos)
            return std::nullopt;
        bytes.push_back(std::uint8_t(high * 16 + low));
    }
    return bytes;
}

// Why a record breaks the format, or empty when it does not.
std::string RecordFault(const std::vector<std::uint8_t> &bytes)
{
    if (bytes.size() < 5 || bytes.size() != std::size_t(bytes[0]) + 5)
        return "its length does not match its byte count";
    unsigned sum = 0;
    for (std::uint8_t b : bytes)
        sum += b;
    if (sum % 256 != 0)
        return "its checksum is wrong";
    const std::size_t count = bytes[0];
    switch (bytes[3]) {
    case 0x00: return "";
    case 0x01: return count == 0 ? "" : "an end record with data";
    case 0x02:
    case 0x04: return count == 2 ? "" : "an address record without two data bytes";
    case 0x03:
    case 0x05: return count == 4 ? "" : "a start address record without four data bytes";
    default: return "an unknown record type";
    }
}

}  // namespace

HexCheckResult CheckHexReference(std::span<const std::uint8_t> text)
{
    // The lines: each ends at LF (a CR before it is part of the line end); the text
    // after the last LF, if any, is a line too.
    std::vector<std::string> lines(1);
    for (std::uint8_t c : text) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back().push_back(char(c));
    }
    if (lines.back().empty())
        lines.pop_back();
    for (std::string &line : lines)
        if (!line.empty() && line.back() == '\r')
            line.pop_back();

    std::map<std::uint32_t, std::uint8_t> memory;
    std::uint32_t linearBase = 0;
    std::uint32_t segmentBase = 0;
    bool segmented = false;
    bool ended = false;
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const std::string &line = lines[n];
        const std::string at = "line " + std::to_string(n + 1) + ": ";
        if (line.find('\0') != std::string::npos)
            return Refused(at + "a NUL");
        if (ended) {
            if (!line.empty())
                return Refused(at + "text after the end record");
            continue;
        }
        const auto bytes = RecordBytes(line);
        if (!bytes)
            return Refused(at + "not a record of upper-case hex digits");
        if (const std::string fault = RecordFault(*bytes); !fault.empty())
            return Refused(at + fault);
        const std::uint32_t offset = std::uint32_t((*bytes)[1]) * 256 + (*bytes)[2];
        const std::uint8_t *data = bytes->data() + 4;
        switch ((*bytes)[3]) {
        case 0x00:
            for (std::uint32_t i = 0; i < (*bytes)[0]; ++i) {
                const std::uint32_t address = segmented ? linearBase + segmentBase + (offset + i) % 0x10000
                                                        : linearBase + segmentBase + offset + i;
                if (!memory.emplace(address, data[i]).second) {
                    char named[32];
                    std::snprintf(named, sizeof named, "address 0x%08X", address);
                    return Refused(at + named + " given twice");
                }
            }
            break;
        case 0x01: ended = true; break;
        case 0x02:
            segmentBase = (std::uint32_t(data[0]) * 256 + data[1]) * 16;
            segmented = true;
            break;
        case 0x04:
            linearBase = (std::uint32_t(data[0]) * 256 + data[1]) << 16;
            segmented = false;
            break;
        default: break;
        }
    }
    if (!ended)
        return Refused("no end record");
    if (memory.empty())
        return Refused("no data");

    // The loader's image must be the file's data where the pass programs it.
    const int length = LoadHexText(text);
    if (length <= 0)
        return Refused("the loader refuses the text");
    const std::uint32_t base = LoadedImage.Base();
    if (base != kFlashStart || std::uint32_t(length) > kProgramRegionSize)
        return Refused("the image lies outside the programmed region");
    for (const auto &[address, byte] : memory)
        if (address < base || address - base >= std::uint32_t(length))
            return Refused("data outside the loader's image");
    for (std::uint32_t i = 0; i < std::uint32_t(length); ++i) {
        const auto given = memory.find(base + i);
        if (LoadedImage.Data[i] != (given == memory.end() ? 0xFF : given->second))
            return Refused("the loader's image differs from the file's data");
    }

    HexCheckResult r;
    r.ok = true;
    r.base = base;
    r.length = std::size_t(length);
    r.message = "image of " + std::to_string(length) + " bytes";
    return r;
}
