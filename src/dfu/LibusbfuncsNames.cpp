// Libusbfuncs: what the engine's codes and the device's states are called, for the log
// and for tolvane-dfu: each operation's named results with their meanings, DFU 1.1's
// state and status names, and libusb's error names (the binding resolves only the
// fifteen entry points the engine calls, so the names are the engine's own).
#include "LibusbfuncsInternal.h"

#include "Logger.h"

#include <array>
#include <cstdio>
#include <iterator>

namespace {

using Op = DfuOperation;

constexpr std::array<DfuResultInfo, 36> kResults{{
    {Op::FindDfuDevice, kProbeNoBootLoader, "ProbeNoBootLoader", "no boot loader attached (or libusb could not list devices)"},

    {Op::CheckDfuAccess, kAccessOk, "AccessOk", "the boot loader opened and the read at 0x08010000 was issued"},
    {Op::CheckDfuAccess, kAccessNoBootLoader, "AccessNoBootLoader", "no boot loader attached"},
    {Op::CheckDfuAccess, kAccessAddressTimeout, "AccessAddressTimeout", "Set Address Pointer timed out"},
    {Op::CheckDfuAccess, kAccessOpenFailed, "AccessOpenFailed",
     "the boot loader failed to open (no usable driver or no access), or another failure"},

    {Op::CheckMemsMarker, kMarkerPresent, "MarkerPresent", "two reads found \"MEMS\" at 0x08008000: the record is secured"},
    {Op::CheckMemsMarker, kMarkerAbsent, "MarkerAbsent",
     "no \"MEMS\" marker at 0x08008000, found by three whole reads alike: the record is not secured yet"},
    {Op::CheckMemsMarker, kMarkerNoBootLoader, "MarkerNoBootLoader", "no boot loader attached"},
    {Op::CheckMemsMarker, kMarkerReadFailed, "MarkerReadFailed",
     "the marker at 0x08008000 could not be read whole, the device refused its address, its reads disagreed, or it "
     "is a marker whose write was cut short"},
    {Op::CheckMemsMarker, kMarkerAddressTimeout, "MarkerAddressTimeout",
     "Set Address Pointer 0x08008000 timed out or never finished"},
    {Op::CheckMemsMarker, kMarkerOpenFailed, "MarkerOpenFailed", "the boot loader failed to open"},

    {Op::SaveMemsRecord, kSaveDone, "SaveDone",
     "record read three times alike, copied to 0x08008004, read back equal, marker written and read back twice"},
    {Op::SaveMemsRecord, kSaveNoBootLoader, "SaveNoBootLoader", "no boot loader attached"},
    {Op::SaveMemsRecord, kSaveTransferFailed, "SaveTransferFailed",
     "a read or write of the record or of the marker failed, came short or ended in an error status, the marker's "
     "two read-backs disagreed, or the device refused an address"},
    {Op::SaveMemsRecord, kSaveAddressTimeout, "SaveAddressTimeout", "a Set Address Pointer timed out or never finished"},
    {Op::SaveMemsRecord, kSaveEraseFailed, "SaveEraseFailed",
     "the erase at 0x08008000 failed or never finished, or the boot loader failed to open"},
    {Op::SaveMemsRecord, kSaveMismatch, "SaveMismatch",
     "reads of the record at 0x08020004 differ, or the copy or the marker read back differs from what was written"},

    {Op::EraseSectors, kEraseDone, "EraseDone", "every erase command succeeded"},
    {Op::EraseSectors, kEraseNothing, "EraseNothing", "nothing to erase (FIRST is greater than LAST)"},
    {Op::EraseSectors, kEraseNoBootLoader, "EraseNoBootLoader",
     "no boot loader attached, or an erase command failed with LIBUSB_ERROR_IO"},
    {Op::EraseSectors, kEraseOpenFailed, "EraseOpenFailed",
     "the boot loader failed to open, or an erase command failed with LIBUSB_ERROR_NOT_FOUND"},
    {Op::EraseSectors, kEraseTimedOut, "EraseTimedOut",
     "an erase command timed out, or its erase was still under way after 100 s"},

    {Op::ProgramImage, kProgramDone, "ProgramDone", "the whole image was written and read back equal"},
    {Op::ProgramImage, kProgramNoBootLoader, "ProgramNoBootLoader", "no boot loader attached"},
    {Op::ProgramImage, kProgramFailed, "ProgramFailed",
     "a block did not write and read back equal within the retries, or the image lies outside 0x08000000-0x08007FFF"},
    {Op::ProgramImage, kProgramAddressTimeout, "ProgramAddressTimeout", "Set Address Pointer timed out"},
    {Op::ProgramImage, kProgramOpenFailed, "ProgramOpenFailed", "the boot loader failed to open"},

    {Op::LeaveDfu, kLeaveDone, "LeaveDone",
     "the leave request was sent and the device reset (or it had already re-enumerated)"},
    {Op::LeaveDfu, kLeaveNoBootLoader, "LeaveNoBootLoader", "no boot loader attached"},
    {Op::LeaveDfu, kLeaveAddressFailed, "LeaveAddressFailed",
     "Set Address Pointer 0x08000000 timed out or was refused: the device was not told to leave"},
    {Op::LeaveDfu, kLeaveResetFailed, "LeaveResetFailed", "the device reset failed, or the boot loader failed to open"},

    {Op::LoadHexImage, kHexNoData, "HexNoData", "the image holds no data"},
    {Op::LoadHexImage, kHexNoText, "HexNoText", "no text: the resource is missing or the file is empty"},
    {Op::LoadHexImage, kHexTooLong, "HexTooLong", "the data would not fit the 262144-byte image area"},
    {Op::LoadHexImage, kHexAddressBelowBase, "HexAddressBelowBase",
     "a later extended linear address lies below the first"},
    {Op::LoadHexImage, kHexShortRecord, "HexShortRecord", "a record is shorter than its type needs"},
}};

}  // namespace

// Hands out a view of the constant table, not a copy; it stays valid as long as the program runs.
std::span<const DfuResultInfo> DfuResults()
{
    return kResults;
}

std::string_view DfuOperationName(DfuOperation operation)
{
#define TOLVANE_DFU_OPERATION_NAME(name) #name,
    static constexpr std::string_view kNames[] = {TOLVANE_DFU_OPERATIONS(TOLVANE_DFU_OPERATION_NAME)};
#undef TOLVANE_DFU_OPERATION_NAME
    const auto index = static_cast<std::size_t>(operation);
    return index < std::size(kNames) ? kNames[index] : "?";
}

// Looks for a fixed row first and only then words the open-ended results, so a row wins over the
// general sentences below. For example, FindDfuDevice with 2 has no row and gives "boot loader
// found at index 2 of libusb's device list".
std::string DfuResultMeaning(DfuOperation operation, int value)
{
    // Both fields must match. Some erase rows cover two causes, since the operation's own code and
    // the libusb code are the same number: LIBUSB_ERROR_IO finds the EraseNoBootLoader row here
    // and never reaches the wording below.
    for (const DfuResultInfo &info : kResults)
        if (info.Operation == operation && info.Value == value)
            return std::string(info.Meaning);
    // Any other negative erase result is the libusb code of the failed command, so its name is the
    // most that can be told.
    if (operation == Op::EraseSectors && value < 0)
        return "an erase command failed: " + LibusbErrorName(value);
    // Index 0 is a hit, the first device in the list, so the test includes zero.
    if (operation == Op::FindDfuDevice && value >= 0)
        return "boot loader found at index " + std::to_string(value) + " of libusb's device list";
    // Positive values are image sizes in bytes: 1024 gives "image of 1024 bytes". Zero is not
    // treated as a size.
    if (operation == Op::LoadHexImage && value > 0)
        return "image of " + std::to_string(value) + " bytes";
    return "unexpected result";
}

std::string EraseOutcome::Meaning() const
{
    if (!CommandFailed) {
        if (Result == kEraseNoBootLoader)
            return "no boot loader attached";
        if (Result == kEraseOpenFailed)
            return "the boot loader failed to open";
        return DfuResultMeaning(Op::EraseSectors, Result);
    }
    if (Result == kEraseTimedOut)
        return DfuResultMeaning(Op::EraseSectors, Result);
    return "an erase command failed: " + LibusbErrorName(Result);
}

// Turns bState into its DFU 1.1 name by position, so the order of the array is the protocol's
// numbering and must not be changed: 2 is dfuIDLE, 4 is dfuDNBUSY, 10 is dfuERROR.
std::string DfuStateName(std::uint8_t state)
{
    static const char *const names[] = {"appIDLE",         "appDETACH",   "dfuIDLE",
                                        "dfuDNLOAD-SYNC",  "dfuDNBUSY",   "dfuDNLOAD-IDLE",
                                        "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
                                        "dfuUPLOAD-IDLE",  "dfuERROR"};
    // The device can send any byte, so the range is tested before indexing: 11 gives "state 11".
    // The value is unsigned and needs no lower test.
    return state < std::size(names) ? names[state] : "state " + std::to_string(state);
}

// Works like DfuStateName, with bStatus as the position: 0 is OK, 3 is errWRITE, 8 is errADDRESS,
// 15 is errSTALLEDPKT, and 16 falls outside and gives "status 16".
std::string DfuStatusName(std::uint8_t status)
{
    static const char *const names[] = {"OK",         "errTARGET",   "errFILE",    "errWRITE",
                                        "errERASE",   "errCHECK_ERASED", "errPROG", "errVERIFY",
                                        "errADDRESS", "errNOTDONE",  "errFIRMWARE", "errVENDOR",
                                        "errUSBR",    "errPOR",      "errUNKNOWN", "errSTALLEDPKT"};
    return status < std::size(names) ? names[status] : "status " + std::to_string(status);
}

// A switch rather than an array, because libusb's codes are negative and not contiguous:
// LIBUSB_ERROR_OTHER lies far from the rest.
std::string LibusbErrorName(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    // Also takes positive values, which are byte counts and not errors; 5 would read "libusb error
    // 5".
    default: return "libusb error " + std::to_string(code);
    }
}

namespace dfu_detail {

// Pads to eight digits so that addresses line up in the log: 0x8000 becomes "0x00008000". That is
// ten characters and the terminator, which fits the 16-byte buffer.
std::string Hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// Starts with "; " because it is appended to a finished sentence. It reports the last reply
// AskStatus accepted, so a poll that failed since then does not replace it.
std::string LastStatusText(const Link &link)
{
    // Without this test the default reply, state 0 and status 0, would be logged as a real answer
    // of appIDLE and OK.
    if (!link.anyStatus)
        return "; no GETSTATUS answered yet";
    return "; last GETSTATUS: state " + DfuStateName(link.last.state) + ", status " + DfuStatusName(link.last.status);
}

void LogRequestFailure(const Link &link, const std::string &request, const std::string &outcome)
{
    kLog.Failure(std::string(link.operation) + ": " + request + " " + outcome + LastStatusText(link));
}

// Does not decide whether the transfer succeeded: 5 of 5 still reads "returned 5 of 5 bytes", so
// callers use it once they know the result is wrong. Zero bytes counts as a short transfer, not an
// error.
std::string TransferOutcome(int result, int expected)
{
    if (result < 0)
        return "failed: " + LibusbErrorName(result);
    return "returned " + std::to_string(result) + " of " + std::to_string(expected) + " bytes";
}

}  // namespace dfu_detail
