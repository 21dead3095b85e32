// The strict Intel HEX check written a second time from the file format's rules, as an
// oracle (see HexCheckReference.cpp). Its verdict, base and length are the check's; its
// messages are its own.
#pragma once

#include "HexCheck.h"

HexCheckResult CheckHexReference(std::span<const std::uint8_t> text);
