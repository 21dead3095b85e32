/*
 * Keeps one constant table of error codes with their texts, hands it out whole or searches it for
 * one code's meaning, and separately formats any number as a code without consulting the table.
 */
#include "ResultCodes.h"

#include <array>
#include <cstdio>

namespace {

// The size is fixed by hand: an extra row fails to compile, but a missing one leaves a zeroed
// entry with code 0 and empty texts. Rows follow ascending code value, as the header promises.
constexpr std::array<ResultCodeInfo, 19> kTable{{
    {kCodeDeviceNotFound, "DeviceNotFound", "the device did not show up in time"},
    {kCodeBootLoaderGone, "BootLoaderGone", "the boot loader disappeared while its driver was being installed"},
    {kCodeNoHidAfterBootLoader, "NoHidAfterBootLoader",
     "the device did not come back over HID after the boot loader was programmed"},
    {kCodeNoDevice, "NoDevice", "no HID connection could be made and no device is present"},
    {kCodeStatusOrBoot, "StatusOrBoot", "a status query or boot command failed"},
    {kCodeFirmware, "Firmware", "a firmware image is missing or empty"},
    {kCodeHeader, "Header", "the image header was not acknowledged"},
    {kCodeBlocks, "Blocks", "the block transfer failed"},
    {kCodeCompletion, "Completion", "the completion wait failed"},
    {kCodeBootLoaderInsteadOfDevice, "BootLoaderInsteadOfDevice",
     "the DFU boot loader was found before the device in application mode"},
    {kCodeErase, "Erase", "erasing the boot loader's flash sectors failed"},
    {kCodeProgram, "Program", "programming and verifying the boot-loader image failed"},
    {kCodeLeave, "Leave", "leaving DFU mode did not succeed"},
    {kCodeDriverTimeLimit, "DriverTimeLimit", "the boot loader's driver did not come into place in time"},
    {kCodeDriverToolNotStarted, "DriverToolNotStarted", "the driver-installation tool could not be started"},
    {kCodeDriverToolMissing, "DriverToolMissing", "the driver-installation tool is missing from the working folder"},
    {kCodeElevationFailed, "ElevationFailed", "the elevated copy of the program could not be started"},
    {kCodeMemsRecord, "MemsRecord", "the MEMS record could not be secured"},
    {kCodeBootLoaderImage, "BootLoaderImage", "the DFU firmware image could not be loaded"},
}};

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
