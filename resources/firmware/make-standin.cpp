// Writes a stand-in firmware image: a marker text that says what the file is, then
// pseudo-random bytes from a generator seeded by the image's name, so every build
// produces the same bytes. Stand-ins exercise the transfer; no device may run them.
//   make-standin NAME SIZE OUTPUT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// splitmix64: small, fast and fully specified, so the bytes never depend on a library.
uint64_t Next(uint64_t &state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: make-standin NAME SIZE OUTPUT\n");
        return 2;
    }
    const std::string name = argv[1];
    char *end = nullptr;
    unsigned long long size = std::strtoull(argv[2], &end, 10);
    if (!end || *end != '\0' || size == 0 || size > (1ull << 30)) {
        std::fprintf(stderr, "make-standin: bad size '%s'\n", argv[2]);
        return 2;
    }

    std::string marker = "TOLVANE STAND-IN FIRMWARE, NOT FOR DEVICES\n" + name + " " + std::to_string(size) + " bytes\n";
    std::vector<unsigned char> bytes(size);
    uint64_t state = 0x544F4C56414E45ull;  // "TOLVANE"
    for (char c : name)
        state = state * 131 + static_cast<unsigned char>(c);
    for (size_t i = 0; i < bytes.size(); i += 8) {
        uint64_t r = Next(state);
        for (size_t k = 0; k < 8 && i + k < bytes.size(); ++k)
            bytes[i + k] = static_cast<unsigned char>(r >> (8 * k));
    }
    for (size_t i = 0; i < marker.size() && i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(marker[i]);

    std::string temp = std::string(argv[3]) + ".tmp";
    FILE *out = std::fopen(temp.c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
        std::perror(temp.c_str());
        return 1;
    }
    if (std::rename(temp.c_str(), argv[3]) != 0) {
        std::perror(argv[3]);
        return 1;
    }
    return 0;
}
