// The boot loader's internal flash: 1 MB at 0x08000000 in the STM32F4 sector layout
// (4 x 16 KB, 1 x 64 KB, 7 x 128 KB). It erases to 0xFF a sector at a time and
// programs as NOR flash does: a write can only clear bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

class NorFlash {
public:
    static constexpr uint32_t kBase = 0x08000000;
    static constexpr uint32_t kSize = 1024 * 1024;

    struct Sector {
        uint32_t address;
        uint32_t size;
    };

    NorFlash();

    // The sectors in address order.
    static const std::vector<Sector> &Sectors();
    // The index of the sector holding the address, if it lies in the flash.
    static std::optional<size_t> SectorAt(uint32_t address);
    // True when [address, address + length) lies wholly in the flash.
    static bool Contains(uint32_t address, size_t length);

    void EraseSector(size_t index);
    void EraseAll();
    // NOR programming: each byte becomes old AND new. WARNING: the range must lie in
    // the flash (Contains); out-of-range writes throw std::out_of_range.
    void Program(uint32_t address, std::span<const uint8_t> bytes);
    // Raw store, ignoring the NOR rule (for tests and files).
    void Set(uint32_t address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> Read(uint32_t address, size_t length) const;

    bool Load(const std::string &file);
    bool Save(const std::string &file) const;

private:
    size_t Offset(uint32_t address, size_t length) const;
    std::vector<uint8_t> bytes_;
};

}  // namespace sim
