// The strict Intel HEX check as it was first written: one map entry per data byte. It is
// slow on large files but plain to read, so the fuzz target of the service tool's check
// holds the tool's version to the same verdicts, and the check's benchmark times both.
#include "HexCheckReference.h"

#include "Libusbfuncs.h"

#include <cstdio>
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

}  // namespace

HexCheckResult CheckHexReference(std::span<const std::uint8_t> text)
{
    if (text.empty())
        return Refuse(0, "the file is empty");

    // Every data byte at its own address, as the records say.
    std::map<std::uint32_t, std::uint8_t> addressed;
    std::map<std::uint32_t, std::size_t> lineOf;
    std::uint32_t upper = 0;     // extended linear address, shifted
    std::uint32_t segment = 0;   // extended segment address, shifted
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
        case 0x00:
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t address = upper + segment + ((offset + i) & 0xFFFF);
                if (addressed.count(address))
                    return Refuse(lineNumber, "data at " + Hex32(address) + " given twice");
                addressed[address] = data[i];
                lineOf[address] = lineNumber;
            }
            break;
        case 0x01:
            if (count != 0)
                return Refuse(lineNumber, "an end-of-file record with data");
            endSeen = true;
            break;
        case 0x02:
            if (count != 2)
                return Refuse(lineNumber, "an extended segment address record of the wrong length");
            segment = ((std::uint32_t(data[0]) << 8) | data[1]) << 4;
            break;
        case 0x04:
            if (count != 2)
                return Refuse(lineNumber, "an extended linear address record of the wrong length");
            upper = ((std::uint32_t(data[0]) << 8) | data[1]) << 16;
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
    for (const auto &[address, byte] : addressed) {
        if (address < base || address - base >= length)
            return Refuse(lineOf[address], "data at " + Hex32(address) + " falls outside the image the loader lays out (" +
                                               Hex32(base) + " + " + std::to_string(length) + " bytes)" + why);
        if (LoadedImage.Data[address - base] != byte)
            return Refuse(lineOf[address], "data at " + Hex32(address) + " would be programmed elsewhere" + why);
    }
    for (std::size_t i = 0; i < length; ++i)
        if (!addressed.count(base + std::uint32_t(i)) && LoadedImage.Data[i] != 0xFF)
            return Refuse(0, "the loader puts data at " + Hex32(base + std::uint32_t(i)) + " where the file has none");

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
