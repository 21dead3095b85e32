#include "ResultCodes.h"

#include <cstdio>

namespace {

#define TOLVANE_RESULT_CODE_ROW(name, value, meaning) ResultCodeInfo{value, #name, meaning},
constexpr ResultCodeInfo kTable[] = {TOLVANE_RESULT_CODES(TOLVANE_RESULT_CODE_ROW)};
#undef TOLVANE_RESULT_CODE_ROW

}  // namespace

std::span<const ResultCodeInfo> ResultCodes()
{
    // The span refers to static storage, so it stays valid after the return.
    return kTable;
}

std::string_view ResultCodeMeaning(int code)
{
    // A linear search where the first match wins, so a duplicated code would hide the later row's
    // meaning.
    for (const ResultCodeInfo &info : kTable)
        if (info.Code == code)
            return info.Meaning;
    return {};
}

std::string FormatResultCode(int code)
{
    char text[16];
    // The cast and mask keep the output within four digits: 0x1F gives "0x001F", -1 gives
    // "0xFFFF", and 0x12345 loses its top digit to give "0x2345".
    std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code) & 0xFFFFu);
    return text;
}
