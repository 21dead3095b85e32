// Libusbfuncs: the DFU engine. It binds libusb-1.0 at run time (the program never links
// it), speaks USB DFU 1.1 with the STMicroelectronics DfuSe commands to the boot loader
// 0483:DF11, runs the flash operations the workers call, and loads the Intel HEX image
// those operations program. Free functions with module-level state, no class.
//
// Every device operation is self-contained: it takes its own reference on libusb's
// default context, lists the devices, opens the last boot loader found, claims
// interface 0, brings the device to dfuIDLE, does its requests, and gives everything
// back before it returns.
#pragma once

#include "Identity.h"

#include <libusb.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// ---- the libusb binding ---------------------------------------------------------------

// The fifteen entry points the engine may call, in the order they are resolved: the
// one list of them. X(name) stands for the libusb-1.0 function libusb_<name>.
#define TOLVANE_LIBUSB_SLOTS(X)                                                                                  \
    X(init) X(get_device_list) X(get_device_descriptor) X(open) X(claim_interface) X(close) X(free_device_list) \
    X(exit) X(kernel_driver_active) X(detach_kernel_driver) X(open_device_with_vid_pid) X(release_interface)   \
    X(control_transfer) X(set_auto_detach_kernel_driver) X(reset_device)

// One slot for each, typed as the public libusb-1.0 function of that name.
struct LibusbSlots {
#define TOLVANE_LIBUSB_SLOT(name) decltype(&::libusb_##name) name = nullptr;
    TOLVANE_LIBUSB_SLOTS(TOLVANE_LIBUSB_SLOT)
#undef TOLVANE_LIBUSB_SLOT

    // True when every slot holds an entry point.
    bool Complete() const;
};

#define TOLVANE_LIBUSB_SLOT_COUNT(name) +1
inline constexpr std::size_t kLibusbSlotCount = 0 TOLVANE_LIBUSB_SLOTS(TOLVANE_LIBUSB_SLOT_COUNT);
#undef TOLVANE_LIBUSB_SLOT_COUNT

// The libusb-1.0 names of the slots, in table order.
extern const char *const kLibusbSlotNames[kLibusbSlotCount];

// Loads the library at `path` (the full file name) and resolves the fifteen slots.
// Returns 1 when the library was loaded and every name was found, 0 otherwise (an empty
// path, a file that is not a library, or a library that lacks one of the names, which is
// then freed again). A refused load changes nothing: with no library loaded before, the
// module handle stays null; a library loaded before stays loaded and in use.
int LoadLibusb(const std::string &path);
// As LoadLibusb, for a library the caller has loaded itself (platform::LoadLibrary or
// LoadWorkingFolderLibrary); the binding takes it over, and frees it when it is refused.
// Null is refused.
int LoadLibusbModule(void *module);

// WARNING: unlike the rest of the engine, the binding itself takes one reference on
// libusb's default context (libusb_init) when it takes a library, and gives it back
// (libusb_exit) just before that library is freed, also when the last call in flight
// frees it late. Each device operation and probe still takes and gives back its own;
// this one only keeps libusb from tearing its context down (event thread, udev monitor)
// and building it again on every probe of the window's 100 ms timer.

// Frees the loaded library; does nothing when none is held. The slots are emptied, so a
// device operation started afterwards fails (-1) instead of calling into freed memory.
// WARNING: a device operation already running keeps its own copy of the table; the
// library is then freed only when the last such operation returns, so this never waits.
void UnloadLibusb();

// The current slot table, and a way to replace it. For tests that must put functions
// of their own in front of libusb (a transfer that hangs, a torn reply); the program
// itself only uses LoadLibusb and UnloadLibusb.
LibusbSlots GetLibusbSlots();
void SetLibusbSlots(const LibusbSlots &slots);

// ---- DFU requests and device state ------------------------------------------------------

// DFU 1.1 class requests (bRequest) and their request types.
inline constexpr std::uint8_t kDfuRequestOut = 0x21;  // class, interface, host to device
inline constexpr std::uint8_t kDfuRequestIn = 0xA1;   // class, interface, device to host
inline constexpr std::uint8_t kDfuDnload = 1;
inline constexpr std::uint8_t kDfuUpload = 2;
inline constexpr std::uint8_t kDfuGetStatus = 3;
inline constexpr std::uint8_t kDfuClrStatus = 4;
inline constexpr std::uint8_t kDfuGetState = 5;
inline constexpr std::uint8_t kDfuAbort = 6;

// DfuSe commands carried in a download with block number 0.
inline constexpr std::uint8_t kDfuseSetAddressPointer = 0x21;
inline constexpr std::uint8_t kDfuseErase = 0x41;

// Time limits of the requests, in milliseconds. Every transfer has one: a device that
// stops answering must not hold a worker for ever. The data blocks and the block
// read-back get the erase command's limit, far beyond anything a working device takes
// (a block is taken in milliseconds; the longest the device may still be busy before it
// takes one is an erase).
inline constexpr unsigned kDfuShortTimeoutMs = 50;          // GETSTATE, GETSTATUS, CLRSTATUS, ABORT, Set Address Pointer, leave
inline constexpr unsigned kDfuEraseTimeoutMs = 100000;      // the erase command
inline constexpr unsigned kDfuDataDownloadTimeoutMs = 100000; // data blocks
inline constexpr unsigned kDfuUploadTimeoutMs = 5000;       // record and marker reads
inline constexpr unsigned kDfuLongUploadTimeoutMs = 100000; // block read-back, access check read
// A GETSTATUS that timed out while the device was busy is asked again with this limit:
// the STM32 ROM boot loaders hold the status stage (NAK it) while the flash controller
// works, and answer once it is done. dfu-util gives every request as long.
inline constexpr unsigned kDfuHeldStatusTimeoutMs = 5000;

// How long the engine goes on asking GETSTATUS after a request that set the device to
// work, while the replies say dfuDNBUSY or dfuDNLOAD-SYNC or the device holds the status
// stage. Reported poll times are a lower bound only (the STM32F4 ROM reports 100 ms for
// a sector erase of 250-500 ms); only these bounds end the wait, and a device still busy
// then has failed the request.
// The erase command's own limit: a 128 KB sector takes 1-2 s, and a ROM known to report
// 100 ms for a mass erase takes tens of seconds.
inline constexpr unsigned kDfuEraseWorkBoundMs = 100000;
// A 2048-byte block takes about 10 ms on an STM32F4 (16 us a word) and 55 ms on an
// STM32F1 (52.5 us a half-word): five seconds is a hundred times the slowest.
inline constexpr unsigned kDfuBlockWorkBoundMs = 5000;
// Set Address Pointer and the leave do no flash work at all; five seconds covers a ROM
// that answers late, as dfu-util's request limit does.
inline constexpr unsigned kDfuCommandWorkBoundMs = 5000;

// The longest poll wait the engine sleeps. No erase or write this program asks for comes
// near it; a device that reports more (up to 16,777,215 ms, four and a half hours) is
// taken as a failed status, not slept on.
inline constexpr std::uint32_t kDfuMaxPollTimeoutMs = 60000;

inline constexpr std::size_t kDfuBlockSize = 2048;

// Device states the engine tests (DFU 1.1 numbering).
inline constexpr std::uint8_t kDfuStateIdle = 2;
inline constexpr std::uint8_t kDfuStateDnloadSync = 3;
inline constexpr std::uint8_t kDfuStateDnBusy = 4;
inline constexpr std::uint8_t kDfuStateError = 10;

// Names for the log: DFU 1.1's state and status names ("dfuDNBUSY", "errTARGET"), and
// libusb's error names ("LIBUSB_ERROR_TIMEOUT"; the binding resolves no libusb_error_name).
std::string DfuStateName(std::uint8_t state);
std::string DfuStatusName(std::uint8_t status);
std::string LibusbErrorName(int code);

// Presence probe: the index of the first boot loader in libusb's device list, or -1
// when there is none or anything fails. Leaves no list and no context reference behind.
// Cheap enough for a 100 ms timer; safe beside a running device operation.
int FindDfuDevice();

// ---- flash operations ------------------------------------------------------------------

// Flash addresses the operations use.
inline constexpr std::uint32_t kFlashStart = 0x08000000;       // erased and programmed region
inline constexpr std::uint32_t kFlashEraseStep = 0x4000;       // 16 KB
inline constexpr std::uint32_t kMemsMarkerAddress = 0x08008000;
inline constexpr std::uint32_t kMemsRecordAddress = 0x08008004;
inline constexpr std::uint32_t kAccessCheckAddress = 0x08010000;
inline constexpr std::uint32_t kMemsSourceAddress = 0x08020004;
inline constexpr std::size_t kMemsRecordSize = 64;
// The region EraseSectors(0, 1) erases; ProgramImage writes nothing outside it.
inline constexpr std::uint32_t kProgramRegionSize = 0x8000;

// ---- result codes ----------------------------------------------------------------------
//
// The values several operations share, for code that only tells one outcome from another
// by value (a negative result is a failure everywhere).
inline constexpr int kDfuNoBootLoader = -1;
inline constexpr int kDfuTransferFailed = -2;   // a read or write failed / did not verify
inline constexpr int kDfuAddressTimeout = -4;   // Set Address Pointer timed out
inline constexpr int kDfuOpenFailed = -5;       // the device failed to open (every operation)
inline constexpr int kDfuEraseFailed = -5;      // SaveMemsRecord's erase failed
inline constexpr int kDfuResetFailed = -5;      // LeaveDfu's reset failed
inline constexpr int kDfuRecordMismatch = -10;

// (FindDfuDevice's other results are indexes, LoadHexImage's lengths.)
inline constexpr int kProbeNoBootLoader = -1;

// Each operation's results by name. Operations share values with different meanings, so
// the name says whose and which; DfuResults() gives each its one-line meaning.
inline constexpr int kAccessOk = 1;
inline constexpr int kAccessNoBootLoader = kDfuNoBootLoader;
inline constexpr int kAccessAddressTimeout = kDfuAddressTimeout;
inline constexpr int kAccessOpenFailed = kDfuOpenFailed;

inline constexpr int kMarkerPresent = 1;
inline constexpr int kMarkerAbsent = 0;
inline constexpr int kMarkerNoBootLoader = kDfuNoBootLoader;
inline constexpr int kMarkerReadFailed = kDfuTransferFailed;
inline constexpr int kMarkerAddressTimeout = kDfuAddressTimeout;
inline constexpr int kMarkerOpenFailed = kDfuOpenFailed;

inline constexpr int kSaveDone = 1;
inline constexpr int kSaveNoBootLoader = kDfuNoBootLoader;
inline constexpr int kSaveTransferFailed = kDfuTransferFailed;
inline constexpr int kSaveAddressTimeout = kDfuAddressTimeout;
inline constexpr int kSaveEraseFailed = kDfuEraseFailed;   // also: the boot loader failed to open
inline constexpr int kSaveMismatch = kDfuRecordMismatch;

// EraseSectors' own results. Its other results are the libusb error of the erase command
// that failed, whose values it shares: -1 is also LIBUSB_ERROR_IO, -5 also
// LIBUSB_ERROR_NOT_FOUND. EraseSectorsOutcome says which kind a result is.
inline constexpr int kEraseDone = 5;                       // the bytes of the last erase command
inline constexpr int kEraseNothing = 0;
inline constexpr int kEraseNoBootLoader = kDfuNoBootLoader;
inline constexpr int kEraseOpenFailed = kDfuOpenFailed;
// The command's own: it timed out, or the erase was still under way at the bound.
inline constexpr int kEraseTimedOut = LIBUSB_ERROR_TIMEOUT;

inline constexpr int kProgramDone = 1;
inline constexpr int kProgramNoBootLoader = kDfuNoBootLoader;
inline constexpr int kProgramFailed = kDfuTransferFailed;
inline constexpr int kProgramAddressTimeout = kDfuAddressTimeout;
inline constexpr int kProgramOpenFailed = kDfuOpenFailed;

inline constexpr int kLeaveDone = 1;
inline constexpr int kLeaveNoBootLoader = kDfuNoBootLoader;
inline constexpr int kLeaveAddressFailed = kDfuAddressTimeout;
inline constexpr int kLeaveResetFailed = kDfuResetFailed;   // also: the boot loader failed to open

// The operations whose results have names, in one list: X(name) gives
// DfuOperation::name, and DfuOperationName gives "name".
#define TOLVANE_DFU_OPERATIONS(X) \
    X(FindDfuDevice) X(CheckDfuAccess) X(CheckMemsMarker) X(SaveMemsRecord) X(EraseSectors) X(ProgramImage) \
    X(LeaveDfu) X(LoadHexImage)

enum class DfuOperation {
#define TOLVANE_DFU_OPERATION(name) name,
    TOLVANE_DFU_OPERATIONS(TOLVANE_DFU_OPERATION)
#undef TOLVANE_DFU_OPERATION
};

struct DfuResultInfo {
    DfuOperation Operation;
    int Value;
    std::string_view Name;     // the constant's name without its "k"
    std::string_view Meaning;  // one line, English
};

// Every named result of every operation, operation by operation.
std::span<const DfuResultInfo> DfuResults();
// "CheckMemsMarker", ...
std::string_view DfuOperationName(DfuOperation operation);
// What `value` means as `operation`'s result: the table's line; for the values no table
// can hold (the probe's index, the loader's length, EraseSectors' other negative values,
// the libusb error of the failed command) a line of their own; "unexpected result" for a
// value the operation never returns.
std::string DfuResultMeaning(DfuOperation operation, int value);

// 1: the boot loader opened and the read at 0x08010000 was issued; -1 none; -4 the Set
// Address Pointer timed out; -5 the open failed or anything else failed during the
// cycle. A Set Address Pointer the device refuses does not end it: its read decides
// nothing.
int CheckDfuAccess();
// 1: two whole reads of the four bytes at 0x08008000 found "MEMS"; 0: three whole reads
// found the same other value; -1; -2 a read failed or came short, the reads disagreed,
// they found "MEMS" with one or two bits still erased (a marker whose write was cut
// short), or the device refused the Set Address Pointer (a read elsewhere is no answer);
// -4 it timed out. Only 0 lets the record's sector be erased, and only 1 skips the save.
int CheckMemsMarker();
// Reads the 64-byte record at 0x08020004 three times, and only when the reads are whole
// and equal erases the sector at 0x08008000, copies the record to 0x08008004 and reads it
// back; only when that equals the reads writes "MEMS" at 0x08008000, and reads the
// marker back twice. 1 done and proven; -1; -2 a read or write failed, came short or
// ended in an error status, the marker's two read-backs disagree, or a Set Address
// Pointer was refused; -4 one timed out; -5 the erase failed or did not finish; -10 the
// source's reads, or a read-back, differ.
// WARNING: it saves whatever the marker says; whether to call it is the caller's
// (CheckMemsMarker() == 0, never after a failed marker read).
int SaveMemsRecord();
// Erases the 16 KB steps first..last from 0x08000000. The result of the last erase sent
// (5), its negative libusb error (LIBUSB_ERROR_TIMEOUT also when the device was still
// erasing when kDfuEraseWorkBoundMs ran out), 0 when first > last, -1 no boot loader,
// -5 the boot loader failed to open. Counts each successful erase in the counter given
// to SetErasedSectorsCounter.
int EraseSectors(int first, int last);
// EraseSectors' result, and whether it is the libusb error of a failed erase command
// (true) or one of EraseSectors' own results (false).
struct EraseOutcome {
    int Result = kEraseNothing;
    bool CommandFailed = false;
    // Its meaning, without the doubt the value alone leaves.
    std::string Meaning() const;
};
EraseOutcome EraseSectorsOutcome(int first, int last);
// Writes LoadedImage in 2048-byte blocks and reads each back. 1 done; -1; -2 a block did
// not write and verify within the retries, a block's write was still under way when
// kDfuBlockWorkBoundMs ran out, or the image lies outside 0x08000000-0x08007FFF; -4. A
// block whose work left the device in dfuERROR has the status cleared (CLRSTATUS)
// before its settle's ABORT, so that its retry can be taken; a block whose Set Address
// Pointer was refused or timed out is not downloaded (it would land elsewhere) and
// counts as a failed download.
int ProgramImage();
// Makes the boot loader leave DFU mode and start the code at 0x08000000, then resets it.
// 1 done (also when the reset finds the device re-enumerated or gone, as a device that
// has started its application is); -1; -4 the Set Address Pointer timed out or was
// refused (the device is then not told to leave: it would start elsewhere); -5 the reset
// failed otherwise.
int LeaveDfu();

// Where EraseSectors counts (the window's ErasedSectors); null counts nowhere. The
// counter is set to 0 at the start of every EraseSectors call and grows by one per
// successful erase command, from the thread that runs the erase.
void SetErasedSectorsCounter(std::atomic<std::int32_t> *counter);

// ---- the Intel HEX image loader ---------------------------------------------------------

inline constexpr std::size_t kImageDataSize = 262144;

struct LoadedImageRecord {
    std::int32_t Length = 0;        // where the next data byte goes; after a load, the bytes to program
    std::int32_t Position = 0;      // ProgramImage's read position
    std::int32_t BlockCounter = 0;  // ProgramImage's block counter (low 16 bits used)
    std::uint8_t BaseBits31to24 = 0;  // image base address, upper byte
    std::uint8_t BaseBits23to16 = 0;  // image base address, second byte; lower 16 bits are 0
    std::uint8_t Data[kImageDataSize];

    std::uint32_t Base() const { return (std::uint32_t(BaseBits31to24) << 24) | (std::uint32_t(BaseBits23to16) << 16); }
};

// The one image record of the process. Filled by the loader and consumed by
// ProgramImage on the same thread.
// WARNING: not guarded; loads and ProgramImage must not run on two threads at once.
extern LoadedImageRecord LoadedImage;
// Offset of the next character ReadHexLine reads; 0 at the start of every load.
extern std::int32_t HexLineCursor;

// Loader results beside the length (0 or more).
inline constexpr int kHexNoData = 0;           // a text without data records
inline constexpr int kHexNoText = -1;          // resource missing or empty
inline constexpr int kHexTooLong = -2;         // data beyond the 262144-byte area
inline constexpr int kHexAddressBelowBase = -3; // a later extended linear address below the first
inline constexpr int kHexShortRecord = -4;     // a record shorter than its type needs

// Loads the embedded resource `resourceName` as Intel HEX into LoadedImage. Returns the
// image length, or one of the negative results above. Every load starts afresh: the
// data area filled with 0xFF and the base 0; data records are laid one after another in
// file order, the first extended linear address record sets the base and later ones set
// the distance from it.
// Checksums, start codes and load offsets are not read; hex digits are upper case.
int LoadHexImage(const std::string &resourceName);
// The same loader on the given text.
int LoadHexText(std::span<const std::uint8_t> text);

// Reads one line of `text` from HexLineCursor into `line`: LF or NUL ends it (and is
// consumed), CR is dropped, the end of the text ends it too. Returns the characters kept.
int ReadHexLine(std::span<const std::uint8_t> text, std::string &line);
// The byte whose two hex characters start at `index` of `line`; -1 when they are not
// both inside the line.
int HexByteAt(std::string_view line, std::size_t index);
// '0'-'9' give 0-9 and 'A'-'F' give 10-15. Other characters are not refused: they give
// what the same arithmetic gives (c - '0' up to '9', c - 'A' + 10 above), kept to 8 bits
// by HexByteAt.
int HexDigitValue(char c);
