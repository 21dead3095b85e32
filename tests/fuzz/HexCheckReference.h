// The first, map-based form of the strict Intel HEX check (see HexCheckReference.cpp).
#pragma once

#include "HexCheck.h"

HexCheckResult CheckHexReference(std::span<const std::uint8_t> text);
