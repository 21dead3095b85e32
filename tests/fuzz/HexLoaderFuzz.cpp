// Fuzz target of the Intel HEX loader: any bytes at all go through LoadHexText. Under
// AddressSanitizer a read outside a line or a write outside the data area stops the
// run; the checks below stop it when a result breaks the loader's contract.
#include "Libusbfuncs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void Broken(const char *what, long value)
{
    std::fprintf(stderr, "loader contract broken: %s (%ld)\n", what, value);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const int result = LoadHexText(std::span<const std::uint8_t>(data, size));
    if (result < kHexShortRecord || result > int(kImageDataSize))
        Broken("result out of range", result);
    if (result >= 0 && LoadedImage.Length != result)
        Broken("length differs from the result", LoadedImage.Length);
    if (result < 0 && LoadedImage.Length != 0)
        Broken("a refused text left a length to program", LoadedImage.Length);
    if (size == 0 && result != kHexNoText)
        Broken("empty text not refused", result);
    if (LoadedImage.Position != 0)
        Broken("position not reset", LoadedImage.Position);
    if (HexLineCursor < 0 || std::size_t(HexLineCursor) > size)
        Broken("cursor outside the text", HexLineCursor);
    return 0;
}
