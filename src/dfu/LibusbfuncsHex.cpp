// Libusbfuncs: the Intel HEX image loader that fills LoadedImage for ProgramImage.
//
// The loader reads records by fixed character positions and lays data records one after
// another in file order; it does not read checksums, start codes or load offsets (the
// build checks an embedded image for those). What it does guard: no character is read
// outside its line and no byte is written outside the data area; a text that would need
// either fails the load with a negative result.
#include "Libusbfuncs.h"

#include "Platform.h"

#include <cstring>
#include <limits>

LoadedImageRecord LoadedImage;
std::int32_t HexLineCursor = 0;

int HexDigitValue(char c)
{
    const int code = static_cast<unsigned char>(c);
    return code <= '9' ? code - '0' : code - 'A' + 10;
}

int HexByteAt(std::string_view line, std::size_t index)
{
    if (index >= line.size() || line.size() - index < 2)
        return -1;
    return (HexDigitValue(line[index]) * 16 + HexDigitValue(line[index + 1])) & 0xFF;
}

int ReadHexLine(std::span<const std::uint8_t> text, std::string &line)
{
    line.clear();
    while (HexLineCursor >= 0 && std::size_t(HexLineCursor) < text.size()) {
        const char c = static_cast<char>(text[std::size_t(HexLineCursor)]);
        ++HexLineCursor;
        if (c == '\n' || c == '\0')
            break;
        if (c == '\r')
            continue;
        line.push_back(c);
    }
    return static_cast<int>(line.size());
}

namespace {

int FailLoad(int code)
{
    // Nothing of a refused text may be programmed.
    LoadedImage.Length = 0;
    LoadedImage.Position = 0;
    return code;
}

}  // namespace

int LoadHexText(std::span<const std::uint8_t> text)
{
    LoadedImageRecord &image = LoadedImage;
    image.Position = 0;
    std::memset(image.Data, 0xFF, sizeof image.Data);
    // A text without an extended linear address record lies at 0, as the format says;
    // the base an earlier load found belongs to that text only.
    image.BaseBits31to24 = 0;
    image.BaseBits23to16 = 0;
    HexLineCursor = 0;
    bool baseSeen = false;
    std::uint32_t firstUpper = 0;

    if (text.empty())
        return FailLoad(kHexNoText);
    // The cursor is a 32-bit offset; no image text comes near that size.
    if (text.size() > std::size_t(std::numeric_limits<std::int32_t>::max()))
        return FailLoad(kHexTooLong);
    image.Length = 0;

    std::string line;
    while (ReadHexLine(text, line) > 0) {
        // Every handled record needs its type at characters 7-8.
        const int type = HexByteAt(line, 7);
        if (type < 0)
            return FailLoad(kHexShortRecord);
        switch (type) {
        case 0x00: {
            const int count = HexByteAt(line, 1);
            if (line.size() < 9 + 2 * std::size_t(count))
                return FailLoad(kHexShortRecord);
            if (std::size_t(image.Length) + std::size_t(count) > kImageDataSize)
                return FailLoad(kHexTooLong);
            for (int i = 0; i < count; ++i)
                image.Data[image.Length++] = static_cast<std::uint8_t>(HexByteAt(line, 9 + 2 * std::size_t(i)));
            break;
        }
        case 0x01:
            return image.Length;
        case 0x04: {
            const int high = HexByteAt(line, 9);
            const int low = HexByteAt(line, 11);
            if (high < 0 || low < 0)
                return FailLoad(kHexShortRecord);
            const std::uint32_t upper = std::uint32_t(high) * 256 + std::uint32_t(low);
            if (!baseSeen) {
                image.BaseBits31to24 = static_cast<std::uint8_t>(high);
                image.BaseBits23to16 = static_cast<std::uint8_t>(low);
                firstUpper = upper;
                baseSeen = true;
            } else {
                // A later segment lands at its distance from the first one.
                if (upper < firstUpper)
                    return FailLoad(kHexAddressBelowBase);
                const std::uint64_t distance = std::uint64_t(upper - firstUpper) * 65536;
                if (distance > kImageDataSize)
                    return FailLoad(kHexTooLong);
                image.Length = static_cast<std::int32_t>(distance);
            }
            break;
        }
        default:
            // Extended segment address, start addresses and unknown types change nothing.
            break;
        }
    }
    return image.Length;
}

int LoadHexImage(const std::string &resourceName)
{
    const auto resource = platform::FindEmbeddedResource(resourceName);
    return LoadHexText(resource ? *resource : std::span<const std::uint8_t>());
}
