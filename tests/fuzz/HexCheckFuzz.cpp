// Fuzz target of the service tool's strict Intel HEX check (tolvane-dfu verify-hex and
// the build's check of an embedded "BL"): any bytes go through CheckHexForEmbedding,
// whose verdict, base and length must be those of the check written again from the
// format's rules (HexCheckReference.cpp), and which names a reason for every verdict;
// an accepted text must be one the engine programs as it stands.
#include "HexCheck.h"
#include "HexCheckReference.h"
#include "Libusbfuncs.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void Broken(const char *what, const HexCheckResult &a, const HexCheckResult &b)
{
    std::fprintf(stderr, "HEX check contract broken: %s\n  check:     %d %s (0x%08X + %zu)\n  reference: %d %s (0x%08X + %zu)\n",
                 what, a.ok, a.message.c_str(), a.base, a.length, b.ok, b.message.c_str(), b.base, b.length);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::span<const std::uint8_t> text(data, size);
    const HexCheckResult reference = CheckHexReference(text);
    const HexCheckResult result = CheckHexForEmbedding(text);
    // The reasons are worded apart, and may name another line for one fault.
    if (result.ok != reference.ok || result.base != reference.base || result.length != reference.length)
        Broken("the check differs from the reference", result, reference);
    if (result.message.empty())
        Broken("a verdict without a message", result, reference);
    if (result.ok) {
        // An accepted image lies where ProgramImage writes, as the loader laid it out.
        if (result.base != kFlashStart || result.length == 0 || result.length > kProgramRegionSize ||
            LoadedImage.Length != int(result.length) || LoadedImage.Base() != result.base)
            Broken("an accepted image the engine would not program as checked", result, reference);
    }
    return 0;
}
