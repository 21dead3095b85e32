// The strict Intel HEX check for an embedded boot-loader image (see HexCheck.h).
#include "HexCheck.h"

#include "Libusbfuncs.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace {

std::string Hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

HexCheckResult Refuse(std::size_t lineNumber, const std::string &why)
{
    HexCheckResult result;
    result.message = lineNumber ? "line " + std::to_string(lineNumber) + ": " + why : why;
    return result;
}

std::optional<int> UpperHexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return std::nullopt;
}

// The data bytes of the file by address, as runs of consecutive addresses that one
// record gives, kept sorted by their first address. A record's run is looked up once,
// so the check takes time in proportion to the file (records in address order, as
// every linker writes them, are added at the end of the map).
class AddressedData {
public:
    struct Run {
        std::uint32_t length;
        std::size_t line;
        std::size_t bytes;   // where the run's bytes start in `data`
    };

    // Adds `count` bytes at `address` on; returns the first address already given by
    // an earlier run, if any (nothing is added then).
    std::optional<std::uint32_t> Add(std::uint32_t address, const std::uint8_t *bytes, std::uint32_t count,
                                     std::size_t line)
    {
        const std::uint64_t end = std::uint64_t(address) + count;
        auto next = runs_.lower_bound(address);
        if (next != runs_.begin()) {
            const auto before = std::prev(next);
            if (std::uint64_t(before->first) + before->second.length > address)
                return address;
        }
        if (next != runs_.end() && next->first < end)
            return next->first;
        runs_.emplace_hint(next, address, Run{count, line, data_.size()});
        data_.insert(data_.end(), bytes, bytes + count);
        return std::nullopt;
    }

    bool empty() const { return runs_.empty(); }
    const std::map<std::uint32_t, Run> &runs() const { return runs_; }
    const std::uint8_t *bytes(const Run &run) const { return data_.data() + run.bytes; }

private:
    std::map<std::uint32_t, Run> runs_;
    std::vector<std::uint8_t> data_;
};

}  // namespace

HexCheckResult CheckHexForEmbedding(std::span<const std::uint8_t> text)
{
    if (text.empty())
        return Refuse(0, "the file is empty");

    // Every data byte at its own address, as the records say.
    AddressedData addressed;
    std::uint32_t upper = 0;     // extended linear address, shifted
    std::uint32_t segment = 0;   // extended segment address, shifted
    bool segmented = false;      // the last address record gave a segment
    bool endSeen = false;
    std::size_t lineNumber = 0;

    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '\n')
            ++end;
        std::string_view line(reinterpret_cast<const char *>(text.data()) + start, end - start);
        start = end + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (line.find('\0') != std::string_view::npos)
            return Refuse(lineNumber, "a NUL character (the loader ends the line there)");
        if (endSeen) {
            if (!line.empty())
                return Refuse(lineNumber, "text after the end-of-file record");
            continue;
        }
        if (line.empty())
            return Refuse(lineNumber, "a blank line before the end-of-file record (the loader stops there)");
        if (line[0] != ':')
            return Refuse(lineNumber, "no start code ':'");
        if (line.size() < 11 || (line.size() - 1) % 2 != 0)
            return Refuse(lineNumber, "not a whole record");

        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i < line.size(); i += 2) {
            const auto high = UpperHexDigit(line[i]);
            const auto low = UpperHexDigit(line[i + 1]);
            if (!high || !low)
                return Refuse(lineNumber, "a character that is not an upper-case hex digit");
            bytes.push_back(static_cast<std::uint8_t>(*high * 16 + *low));
        }
        const std::size_t count = bytes[0];
        if (bytes.size() != count + 5)
            return Refuse(lineNumber, "the byte count does not match the record's length");
        unsigned sum = 0;
        for (std::uint8_t b : bytes)
            sum += b;
        if ((sum & 0xFF) != 0)
            return Refuse(lineNumber, "wrong checksum");

        const std::uint32_t offset = (std::uint32_t(bytes[1]) << 8) | bytes[2];
        const std::uint8_t type = bytes[3];
        const std::uint8_t *data = bytes.data() + 4;
        switch (type) {
        case 0x00: {
            // In runs of consecutive addresses. After a segment address the offset wraps
            // within its 64 KB segment; after a linear one (or none) it is added to the
            // base, and no offset of a record reaches 0x20000. Either way the address
            // wraps at 2^32.
            const std::uint32_t wrap = segmented ? 0xFFFF : 0x1FFFF;
            for (std::size_t i = 0; i < count;) {
                const std::uint32_t low = (offset + i) & wrap;
                const std::uint32_t address = upper + segment + low;
                const std::uint64_t run = std::min<std::uint64_t>({count - i, wrap + 1 - low, 0x100000000ull - address});
                if (const auto twice = addressed.Add(address, data + i, std::uint32_t(run), lineNumber))
                    return Refuse(lineNumber, "data at " + Hex32(*twice) + " given twice");
                i += std::size_t(run);
            }
            break;
        }
        case 0x01:
            if (count != 0)
                return Refuse(lineNumber, "an end-of-file record with data");
            endSeen = true;
            break;
        case 0x02:
            if (count != 2)
                return Refuse(lineNumber, "an extended segment address record of the wrong length");
            segment = ((std::uint32_t(data[0]) << 8) | data[1]) << 4;
            segmented = true;
            break;
        case 0x04:
            if (count != 2)
                return Refuse(lineNumber, "an extended linear address record of the wrong length");
            upper = ((std::uint32_t(data[0]) << 8) | data[1]) << 16;
            segmented = false;
            break;
        case 0x03:
        case 0x05:
            if (count != 4)
                return Refuse(lineNumber, "a start address record of the wrong length");
            break;
        default:
            return Refuse(lineNumber, "an unknown record type");
        }
    }
    if (!endSeen)
        return Refuse(0, "no end-of-file record");
    if (addressed.empty())
        return Refuse(0, "no data");

    // What the engine's loader makes of it must be what the addresses say.
    const int loaded = LoadHexText(text);
    if (loaded <= 0)
        return Refuse(0, "the engine's loader refuses the text (result " + std::to_string(loaded) + ")");
    const std::uint32_t base = LoadedImage.Base();
    const auto length = static_cast<std::size_t>(loaded);
    const std::string why = ": the loader lays data records one after another, so the records must be in address "
                            "order without gaps inside a 64 KB segment";
    for (const auto &[first, run] : addressed.runs()) {
        const std::uint8_t *bytes = addressed.bytes(run);
        for (std::uint32_t i = 0; i < run.length; ++i) {
            const std::uint32_t address = first + i;
            if (address < base || address - base >= length)
                return Refuse(run.line, "data at " + Hex32(address) + " falls outside the image the loader lays out (" +
                                            Hex32(base) + " + " + std::to_string(length) + " bytes)" + why);
            if (LoadedImage.Data[address - base] != bytes[i])
                return Refuse(run.line, "data at " + Hex32(address) + " would be programmed elsewhere" + why);
        }
    }
    // Every run lies inside the image now; the gaps between them must be left erased.
    std::size_t at = 0;
    auto gapUpTo = [&](std::size_t end) -> std::optional<std::size_t> {
        for (; at < end; ++at)
            if (LoadedImage.Data[at] != 0xFF)
                return at;
        return std::nullopt;
    };
    for (const auto &[first, run] : addressed.runs()) {
        if (const auto stray = gapUpTo(first - base))
            return Refuse(0, "the loader puts data at " + Hex32(base + std::uint32_t(*stray)) + " where the file has none");
        at = std::size_t(first - base) + run.length;
    }
    if (const auto stray = gapUpTo(length))
        return Refuse(0, "the loader puts data at " + Hex32(base + std::uint32_t(*stray)) + " where the file has none");

    if (base != kFlashStart || length > kProgramRegionSize)
        return Refuse(0, "the image (" + Hex32(base) + " + " + std::to_string(length) +
                             " bytes) must lie within 0x08000000-0x08007FFF, the region the pass erases");

    HexCheckResult result;
    result.ok = true;
    result.base = base;
    result.length = length;
    result.message = "image of " + std::to_string(length) + " bytes at " + Hex32(base);
    return result;
}
