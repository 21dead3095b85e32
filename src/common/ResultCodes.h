// The codes the window shows on its error steps, for the user to quote to support: one
// table, each with its name and a one-line English meaning. The workers, the window and
// tolvane-dfu take their codes and meanings from here.
#pragma once

#include <span>
#include <string>
#include <string_view>

// The one list of the codes, in the order of their values: X(name, value, meaning)
// gives the constant kCode<name> and the table's row. A new code goes in its place here.
#define TOLVANE_RESULT_CODES(X)                                                                                  \
    /* step 16's wait, or the pass's wait for the boot loader */                                                \
    X(DeviceNotFound, 0x0010, "the device did not show up in time")                                            \
    X(BootLoaderGone, 0x0011, "the boot loader disappeared while its driver was being installed")              \
    X(NoHidAfterBootLoader, 0x0012, "the device did not come back over HID after the boot loader was programmed") \
    X(NoDevice, 0x0013, "no HID connection could be made and no device is present")                            \
    X(StatusOrBoot, 0x0014, "a status query or boot command failed")                                           \
    X(Firmware, 0x0016, "a firmware image is missing or empty")                                                \
    X(Header, 0x0017, "the image header was not acknowledged")                                                 \
    X(Blocks, 0x0018, "the block transfer failed")                                                             \
    X(Completion, 0x0019, "the completion wait failed")                                                        \
    /* the fatal step 32 */                                                                                     \
    X(BootLoaderInsteadOfDevice, 0x001F, "the DFU boot loader was found before the device in application mode") \
    X(Erase, 0x0020, "erasing the boot loader's flash sectors failed")                                          \
    X(Program, 0x0031, "programming and verifying the boot-loader image failed")                               \
    X(Leave, 0x0032, "leaving DFU mode did not succeed")                                                       \
    X(DriverTimeLimit, 0x0070, "the boot loader's driver did not come into place in time")                     \
    X(DriverToolNotStarted, 0x0071, "the driver-installation tool could not be started")                       \
    X(DriverToolMissing, 0x0072, "the driver-installation tool is missing from the working folder")            \
    X(ElevationFailed, 0x0080, "the elevated copy of the program could not be started")                        \
    X(MemsRecord, 0x0090, "the MEMS record could not be secured")                                              \
    X(BootLoaderImage, 0x0091, "the DFU firmware image could not be loaded")

#define TOLVANE_RESULT_CODE_CONSTANT(name, value, meaning) inline constexpr int kCode##name = value;
TOLVANE_RESULT_CODES(TOLVANE_RESULT_CODE_CONSTANT)
#undef TOLVANE_RESULT_CODE_CONSTANT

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
