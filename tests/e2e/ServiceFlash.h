// The boot loader's flash as the service route's end-to-end tests check it: where the
// stand-in image, the marker, the secured record and its source lie, and the bytes an
// Intel HEX text puts there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::uint32_t kRegionSize = 0x8000;
constexpr std::uint32_t kMarkerAddress = 0x08008000;
constexpr std::uint32_t kRecordAddress = 0x08008004;
constexpr std::uint32_t kSourceAddress = 0x08020004;

// The bytes an Intel HEX text puts at kFlashBase.. (data records with extended linear
// addresses; every other record is checked for nothing here). Unwritten bytes read 0xFF.
inline std::vector<std::uint8_t> ImageFromHex(const std::vector<std::uint8_t> &text, std::uint32_t size)
{
    std::vector<std::uint8_t> image(size, 0xFF);
    std::uint32_t upper = 0;
    std::string all(text.begin(), text.end());
    std::size_t at = 0;
    while ((at = all.find(':', at)) != std::string::npos) {
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(std::stoul(all.substr(at + 1 + 2 * i, 2), nullptr, 16)); };
        const std::uint32_t count = byte(0), offset = (byte(1) << 8) | byte(2), type = byte(3);
        if (type == 4)
            upper = (byte(4) << 8) | byte(5);
        if (type == 0) {
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t address = (upper << 16) + offset + i;
                if (address >= kFlashBase && address < kFlashBase + size)
                    image[address - kFlashBase] = static_cast<std::uint8_t>(byte(4 + i));
            }
        }
        ++at;
    }
    return image;
}

}  // namespace e2e
