// Benchmark of the service tool's strict HEX check (tolvane-dfu verify-hex) on large
// files: the time of CheckHexForEmbedding for well-formed images of growing size, per
// data byte, beside the check written again from the format's rules for the fuzz target
// (one map entry per byte; up to 4 MiB). Images up to 32 KiB are accepted; larger ones
// are refused only after every record has been read, as the loader's 256 KiB limit and
// the programmed region are checked last. Prints figures and never fails on speed; it
// fails when a verdict (with its base and length) differs from the reference's.
//   bench_hexcheck [--max-mib N]
#include "HexCheck.h"
#include "HexCheckReference.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// An Intel HEX text of `bytes` data bytes from 0x08000000 on, 16 to a record, with an
// extended linear address record at each 64 KiB, as a linker writes it.
std::string MakeImage(std::size_t bytes)
{
    std::string text;
    text.reserve(bytes / 16 * 44 + 64);
    char line[64];
    auto record = [&](unsigned offset, unsigned type, const unsigned char *data, unsigned count) {
        unsigned sum = count + (offset >> 8) + (offset & 0xFF) + type;
        int n = std::snprintf(line, sizeof line, ":%02X%04X%02X", count, offset, type);
        for (unsigned i = 0; i < count; ++i) {
            n += std::snprintf(line + n, sizeof line - n, "%02X", data[i]);
            sum += data[i];
        }
        std::snprintf(line + n, sizeof line - n, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += line;
    };
    for (std::size_t at = 0; at < bytes; at += 16) {
        if (at % 0x10000 == 0) {
            const unsigned upper = 0x0800 + unsigned(at >> 16);
            const unsigned char ela[2] = {static_cast<unsigned char>(upper >> 8), static_cast<unsigned char>(upper)};
            record(0, 4, ela, 2);
        }
        unsigned char data[16];
        const unsigned count = unsigned(std::min<std::size_t>(16, bytes - at));
        for (unsigned i = 0; i < count; ++i)
            data[i] = static_cast<unsigned char>((at + i) * 131 + 7);
        record(unsigned(at & 0xFFFF), 0, data, count);
    }
    record(0, 1, nullptr, 0);
    return text;
}

template <typename F>
double BestMs(F &&f, int runs)
{
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main(int argc, char **argv)
{
    std::size_t maxMiB = 16;
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--max-mib"))
            maxMiB = std::max(1, std::atoi(argv[i + 1]));
    const std::size_t referenceLimit = 4u << 20;

    std::printf("Strict HEX check (verify-hex) on well-formed images, best of 3 runs\n");
    std::printf("%12s %10s %-9s %12s %12s %14s %14s\n", "data bytes", "text KiB", "verdict", "check ms", "ns/byte",
                "reference ms", "ns/byte");
    bool ok = true;
    double firstNs = 0, lastNs = 0;
    for (std::size_t bytes = 32u << 10; bytes <= (maxMiB << 20); bytes *= 4) {
        const std::string text = MakeImage(bytes);
        const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
        HexCheckResult result;
        const double ms = BestMs([&] { result = CheckHexForEmbedding(span); }, 3);
        const double ns = ms * 1e6 / double(bytes);
        if (firstNs == 0)
            firstNs = ns;
        lastNs = ns;
        std::printf("%12zu %10zu %-9s %12.2f %12.1f", bytes, text.size() / 1024, result.ok ? "accepted" : "refused", ms,
                    ns);
        if (bytes <= referenceLimit) {
            HexCheckResult reference;
            const double refMs = BestMs([&] { reference = CheckHexReference(span); }, bytes > (1u << 20) ? 1 : 3);
            std::printf(" %14.2f %14.1f\n", refMs, refMs * 1e6 / double(bytes));
            if (reference.ok != result.ok || reference.base != result.base || reference.length != result.length) {
                std::fprintf(stderr, "verdicts differ at %zu bytes:\n  check:     %s\n  reference: %s\n", bytes,
                             result.message.c_str(), reference.message.c_str());
                ok = false;
            }
        } else {
            std::printf(" %14s %14s\n", "-", "-");
        }
    }
    std::printf("check time per data byte, largest / smallest image: %.2f (1.00 is linear)\n", lastNs / firstNs);
    return ok ? 0 : 1;
}
