// The benchmark's reference host: the firmware transfer of both images through HIDAPI
// and nothing else (no window, no worker thread, no progress). It waits for each
// acknowledgement inside hid_read_timeout, so its pace is the device's. For each image it
// prints on standard error its own turnaround per block (the return of the read that
// brought an acknowledgement to the call of the next block's write), in the updater's
// format.
//   hid_bench_minimal_host FIRST_IMAGE SECOND_IMAGE
#include <hidapi.h>

#include <algorithm>
#include <chrono>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<uint8_t> ReadFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

uint32_t Crc(const std::vector<uint8_t> &image)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i + 4 <= image.size(); i += 4) {
        uint32_t w = image[i] | image[i + 1] << 8 | image[i + 2] << 16 | uint32_t(image[i + 3]) << 24;
        for (int b = 0; b < 32; ++b, w <<= 1)
            crc = ((crc ^ w) & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

using Clock = std::chrono::steady_clock;
// When the read that brought the last acknowledgement returned.
Clock::time_point acknowledgedAt;

// Sends one report and waits up to `ms` for a reply whose first `n` bytes are `want`.
bool Exchange(hid_device *dev, const uint8_t *report, const uint8_t *want, int n, int ms)
{
    hid_write(dev, report, 65);
    uint8_t reply[64];
    for (;;) {
        int got = hid_read_timeout(dev, reply, sizeof reply, ms);
        const Clock::time_point returned = Clock::now();
        if (got <= 0)
            return false;
        if (got >= 8 && std::memcmp(reply, want, n) == 0) {
            acknowledgedAt = returned;
            return true;
        }
    }
}

void PrintTurnaround(std::vector<double> &ns)
{
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[std::min(ns.size() - 1, size_t(q * ns.size()))] / 1e6; };
    std::fprintf(stderr, "block turnaround: %zu blocks, median %.4f ms, p99 %.4f ms, p99.9 %.4f ms, max %.4f ms\n",
                 ns.size(), at(0.5), at(0.99), at(0.999), ns.back() / 1e6);
}

bool Program(hid_device *dev, const std::vector<uint8_t> &image, char target, uint8_t completion)
{
    static const uint8_t ack[6] = {0xAC, 0xAC, 0, 0, 0, 0xBC};
    uint8_t r[65] = {0, 0xFA, 0xFE};
    if (!Exchange(dev, r, ack, 6, 1000))
        return false;
    uint8_t boot[65] = {0, 0xDA, 0, 0, 0, 'B', 'O', 'O', 'T', static_cast<uint8_t>(target)};
    if (!Exchange(dev, boot, ack, 6, 1000))
        return false;
    uint8_t header[65] = {0, 0xDA};
    uint32_t size = static_cast<uint32_t>(image.size()), crc = Crc(image);
    for (int i = 0; i < 4; ++i) {
        header[5 + i] = uint8_t(size >> (8 * i));
        header[9 + i] = uint8_t(crc >> (8 * i));
    }
    if (!Exchange(dev, header, ack, 2, 1000))
        return false;
    const uint32_t blocks = (size + 59) / 60;
    std::vector<double> turnaround;
    turnaround.reserve(blocks);
    bool acknowledged = false;
    for (uint32_t k = 0; k < blocks; ++k) {
        uint8_t block[65] = {0, 0xDA, uint8_t(k), uint8_t(k >> 8), uint8_t(k >> 16)};
        for (uint32_t i = 0; i < 60 && k * 60 + i < size; ++i)
            block[5 + i] = image[k * 60 + i];
        const uint8_t want[5] = {0xAC, 0xAC, block[2], block[3], block[4]};
        if (acknowledged)
            turnaround.push_back(std::chrono::duration<double, std::nano>(Clock::now() - acknowledgedAt).count());
        int tries = 0;
        while (!Exchange(dev, block, want, 5, k + 1 == blocks ? 5000 : 100))
            if (++tries == 5)
                return false;
        acknowledged = true;
    }
    PrintTurnaround(turnaround);
    uint8_t done[65] = {0, 0xAF, 0xAF, completion, 0xEA};
    return Exchange(dev, done, ack, 6, 60000);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: hid_bench_minimal_host FIRST_IMAGE SECOND_IMAGE\n");
        return 2;
    }
    auto first = ReadFile(argv[1]), second = ReadFile(argv[2]);
    if (first.empty() || second.empty() || hid_init() != 0)
        return 2;
    hid_device *dev = hid_open(0x7C4E, 0x000A, nullptr);
    if (!dev) {
        std::fprintf(stderr, "minimal host: no device\n");
        return 1;
    }
    bool ok = Program(dev, first, 'M', 0xD1) && Program(dev, second, 'W', 0xD0);
    hid_close(dev);
    hid_exit();
    if (!ok)
        std::fprintf(stderr, "minimal host: transfer failed\n");
    return ok ? 0 : 1;
}
