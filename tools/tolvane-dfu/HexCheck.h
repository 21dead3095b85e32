// The strict Intel HEX check that a boot-loader image must pass before a build embeds
// it as "BL". The engine's loader trusts its text (no checksums, records laid in file
// order); this check makes sure that trust is deserved: well-formed records with right
// checksums, one end record, upper-case digits, and data that the loader lays exactly
// where the records' own addresses put it, inside the region the pass erases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

struct HexCheckResult {
    bool ok = false;
    std::string message;    // why the text is refused, naming the line; or a summary
    std::uint32_t base = 0; // the image base the loader takes
    std::size_t length = 0; // the image length the loader gives
};

// Checks `text`. Uses the engine's loader (so LoadedImage holds the image afterwards).
HexCheckResult CheckHexForEmbedding(std::span<const std::uint8_t> text);
