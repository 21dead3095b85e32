// Writes a stand-in boot-loader image as Intel HEX: a marker text that says what the
// image is, then pseudo-random bytes from a fixed seed, so every build produces the same
// text. It lets the service pass be run end to end against a simulated boot loader; no
// device may run it.
//   make-standin-bl SIZE OUTPUT
//
// The text is what the build's strict check accepts: one extended linear address record
// for 0x0800, 16-byte data records laid one after another from 0x08000000, upper-case
// hex digits, correct checksums, CR LF line ends, one end record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kRegionSize = 0x8000;  // what the service pass erases
constexpr unsigned kRecordBytes = 16;

// splitmix64, as the firmware stand-ins use: the bytes never depend on a library.
uint64_t Next(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string Record(uint8_t type, uint16_t offset, const uint8_t *data, size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string line = ":";
    uint8_t sum = 0;
    auto put = [&](uint8_t b) {
        line += digits[b >> 4];
        line += digits[b & 15];
        sum = static_cast<uint8_t>(sum + b);
    };
    put(static_cast<uint8_t>(count));
    put(static_cast<uint8_t>(offset >> 8));
    put(static_cast<uint8_t>(offset));
    put(type);
    for (size_t i = 0; i < count; ++i)
        put(data[i]);
    uint8_t checksum = static_cast<uint8_t>(0x100 - sum);
    line += digits[checksum >> 4];
    line += digits[checksum & 15];
    line += "\r\n";
    return line;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make-standin-bl SIZE OUTPUT\n");
        return 2;
    }
    char *end = nullptr;
    unsigned long size = std::strtoul(argv[1], &end, 10);
    if (!end || *end != '\0' || size == 0 || size > kRegionSize) {
        std::fprintf(stderr, "make-standin-bl: size '%s' is not 1 to %lu bytes\n", argv[1], kRegionSize);
        return 2;
    }

    const std::string marker = "TOLVANE STAND-IN BOOT LOADER, NOT FOR DEVICES\n" + std::to_string(size) + " bytes\n";
    std::vector<uint8_t> bytes(size);
    uint64_t state = 0x544F4C56414E45ull ^ 0x424Cull;  // "TOLVANE", "BL"
    for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t r = Next(state);
        for (size_t k = 0; k < 8 && i + k < bytes.size(); ++k)
            bytes[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    for (size_t i = 0; i < marker.size() && i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(marker[i]);

    const uint8_t upper[2] = {0x08, 0x00};
    std::string text = Record(0x04, 0, upper, 2);
    for (size_t at = 0; at < bytes.size(); at += kRecordBytes) {
        size_t count = bytes.size() - at < kRecordBytes ? bytes.size() - at : kRecordBytes;
        text += Record(0x00, static_cast<uint16_t>(at), bytes.data() + at, count);
    }
    text += Record(0x01, 0, nullptr, 0);

    std::string temp = std::string(argv[2]) + ".tmp";
    FILE *out = std::fopen(temp.c_str(), "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
        std::perror(temp.c_str());
        return 1;
    }
    if (std::rename(temp.c_str(), argv[2]) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
