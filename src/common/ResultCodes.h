// The codes the window shows on its error steps, for the user to quote to support: one
// table, each with its name and a one-line English meaning. The workers, the window and
// tolvane-dfu take their codes and meanings from here.
#pragma once

#include <span>
#include <string>
#include <string_view>

inline constexpr int kCodeDeviceNotFound = 0x0010;       // step 16's wait, or the pass's wait for the boot loader
inline constexpr int kCodeBootLoaderGone = 0x0011;
inline constexpr int kCodeNoHidAfterBootLoader = 0x0012;
inline constexpr int kCodeNoDevice = 0x0013;
inline constexpr int kCodeStatusOrBoot = 0x0014;
inline constexpr int kCodeFirmware = 0x0016;
inline constexpr int kCodeHeader = 0x0017;
inline constexpr int kCodeBlocks = 0x0018;
inline constexpr int kCodeCompletion = 0x0019;
inline constexpr int kCodeBootLoaderInsteadOfDevice = 0x001F;  // the fatal step 32
inline constexpr int kCodeErase = 0x0020;
inline constexpr int kCodeProgram = 0x0031;
inline constexpr int kCodeLeave = 0x0032;
inline constexpr int kCodeDriverTimeLimit = 0x0070;
inline constexpr int kCodeDriverToolNotStarted = 0x0071;
inline constexpr int kCodeDriverToolMissing = 0x0072;
inline constexpr int kCodeElevationFailed = 0x0080;
inline constexpr int kCodeMemsRecord = 0x0090;
inline constexpr int kCodeBootLoaderImage = 0x0091;

struct ResultCodeInfo {
    int Code;
    std::string_view Name;     // the constant's name without "kCode"
    std::string_view Meaning;  // one line, English, lower case first
};

// Every code above, in the order of their values.
std::span<const ResultCodeInfo> ResultCodes();

// The meaning of `code`; empty text for a code that is not in the table.
std::string_view ResultCodeMeaning(int code);

// "0x" followed by the low 16 bits of the code as exactly four upper-case hexadecimal
// digits, as the window's ErrorLabel shows it.
std::string FormatResultCode(int code);
