// The STM32F4 flash of the boot-loader model: sector layout, erase, NOR programming.
#include "NorFlash.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

NorFlash::NorFlash() : bytes_(kSize, 0xFF) {}

const std::vector<NorFlash::Sector> &NorFlash::Sectors()
{
    static const std::vector<Sector> sectors = [] {
        std::vector<Sector> s;
        uint32_t a = kBase;
        auto add = [&](int n, uint32_t size) {
            for (int i = 0; i < n; ++i, a += size)
                s.push_back({a, size});
        };
        add(4, 16 * 1024);
        add(1, 64 * 1024);
        add(7, 128 * 1024);
        return s;
    }();
    return sectors;
}

std::optional<size_t> NorFlash::SectorAt(uint32_t address)
{
    const auto &s = Sectors();
    for (size_t i = 0; i < s.size(); ++i)
        if (address >= s[i].address && address - s[i].address < s[i].size)
            return i;
    return std::nullopt;
}

bool NorFlash::Contains(uint32_t address, size_t length)
{
    if (address < kBase)
        return false;
    const uint64_t offset = address - kBase;
    return offset <= kSize && length <= kSize - offset;
}

size_t NorFlash::Offset(uint32_t address, size_t length) const
{
    if (!Contains(address, length))
        throw std::out_of_range("flash range outside 0x08000000-0x080FFFFF");
    return address - kBase;
}

void NorFlash::EraseSector(size_t index)
{
    const Sector &s = Sectors().at(index);
    std::fill_n(bytes_.begin() + (s.address - kBase), s.size, uint8_t{0xFF});
}

void NorFlash::EraseAll()
{
    std::fill(bytes_.begin(), bytes_.end(), uint8_t{0xFF});
}

void NorFlash::Program(uint32_t address, std::span<const uint8_t> bytes)
{
    const size_t o = Offset(address, bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes_[o + i] &= bytes[i];
}

void NorFlash::Set(uint32_t address, std::span<const uint8_t> bytes)
{
    const size_t o = Offset(address, bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + o);
}

std::vector<uint8_t> NorFlash::Read(uint32_t address, size_t length) const
{
    const size_t o = Offset(address, length);
    return {bytes_.begin() + o, bytes_.begin() + o + length};
}

bool NorFlash::Load(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::vector<uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || data.size() > kSize)
        return false;
    // A shorter file fills the start; the rest reads as erased.
    EraseAll();
    std::copy(data.begin(), data.end(), bytes_.begin());
    return true;
}

bool NorFlash::Save(const std::string &file) const
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char *>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    out.close();
    return static_cast<bool>(out);
}

}  // namespace sim
