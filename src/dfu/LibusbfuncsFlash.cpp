// Libusbfuncs: the flash operations the workers call, each one device cycle of its own.
// See Libusbfuncs.h for the contract of each call.
//
// The record's rules live here, in CheckMemsMarker and SaveMemsRecord themselves, so
// that every caller gets them (the worker's pass, and tolvane-dfu's pass, mems and
// save-mems with or without --allow-mems-rewrite): a read the record's safety rests on
// counts only when it returned every byte and its Set Address Pointer was taken; "secured"
// rests on two reads of "MEMS", "no marker" on three equal reads of something else, and
// reads that disagree or a torn marker are a failed read; the marker is written only over
// a copy equal to three reads of its source, and is itself read back twice.
#include "LibusbfuncsInternal.h"

#include "Logger.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

using namespace dfu_detail;

namespace {

std::atomic<std::atomic<std::int32_t> *> erasedSectorsCounter{nullptr};

constexpr unsigned char kMemsMarker[4] = {'M', 'E', 'M', 'S'};

std::string UploadText(std::uint32_t address, std::uint16_t block, std::uint16_t length)
{
    return "UPLOAD at " + Hex32(address) + " (wValue " + std::to_string(block) + ", length " + std::to_string(length) + ")";
}

std::string DownloadText(std::uint32_t address, std::uint16_t block, std::uint16_t length)
{
    return "DNLOAD at " + Hex32(address) + " (wValue " + std::to_string(block) + ", length " + std::to_string(length) + ")";
}

// The result of an operation whose Set Address Pointer was not taken: -4 when it timed
// out (or its work never ended), `refused` otherwise.
int PointerFailure(Link &link, std::uint32_t address, const PointerOutcome &p, int refused)
{
    LogPointerFailure(link, address, p);
    return p.outcome == Pointer::TimedOut ? kDfuAddressTimeout : refused;
}

// Reads `length` bytes at `address` (block 2) after pointing there, then settles. 0 when
// every byte came; otherwise the operation's result, the failure logged.
int ReadAt(Link &link, std::uint32_t address, unsigned char *data, std::uint16_t length, bool settleAfter)
{
    const PointerOutcome p = PointAt(link, address, true);
    if (p.outcome != Pointer::Taken)
        return PointerFailure(link, address, p, kDfuTransferFailed);
    const int read = Upload(link, 2, data, length, kDfuUploadTimeoutMs);
    // A read that came short is no read: the rest of the buffer is not the device's.
    if (read != int(length)) {
        LogRequestFailure(link, UploadText(address, 2, length), TransferOutcome(read, length));
        return kDfuTransferFailed;
    }
    if (settleAfter)
        Settle(link);
    return 0;
}

// Writes `length` bytes at `address` (block 2) after pointing there, and waits for the
// work. 0 when the device took them and reported no error; otherwise the operation's
// result, the failure logged.
int WriteAt(Link &link, std::uint32_t address, const unsigned char *data, std::uint16_t length)
{
    const PointerOutcome p = PointAt(link, address, true);
    if (p.outcome != Pointer::Taken)
        return PointerFailure(link, address, p, kDfuTransferFailed);
    const int written = Download(link, 2, data, length, kDfuDataDownloadTimeoutMs);
    const WorkWait wait = Settle(link, written > 0 ? Work::Block : Work::None, "write at " + Hex32(address));
    if (written != int(length)) {
        LogRequestFailure(link, DownloadText(address, 2, length), TransferOutcome(written, length));
        return kDfuTransferFailed;
    }
    if (wait.overdue || wait.refused) {
        LogRequestFailure(link, DownloadText(address, 2, length),
                          wait.overdue ? "was still being written after " + std::to_string(kDfuBlockWorkBoundMs) + " ms"
                                       : "ended in an error status");
        return kDfuTransferFailed;
    }
    return 0;
}

int FirstDifference(const unsigned char *a, const unsigned char *b, std::size_t n)
{
    return int(std::mismatch(a, a + n, b).first - a);
}

std::string HexBytes(const unsigned char *bytes, std::size_t n)
{
    std::string text;
    char two[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, i ? " %02X" : "%02X", bytes[i]);
        text += two;
    }
    return text;
}

// A marker whose write was cut short: NOR programming only clears bits, so it holds
// "MEMS" with a few of its bits still erased. Within two bits of "MEMS", not "MEMS"
// itself; erased flash and other content lie further away.
bool TornMarker(const unsigned char *bytes)
{
    int bits = 0;
    for (int i = 0; i < 4; ++i)
        bits += std::popcount(unsigned(bytes[i] ^ kMemsMarker[i]));
    return bits > 0 && bits <= 2;
}

// Reads of the marker that disagree are no answer either way: the failure, with what
// each read returned, for support to decide on.
int MarkerReadsDisagree(const char *operation, const unsigned char (*reads)[4], int count, const char *after)
{
    std::string what;
    for (int n = 0; n < count; ++n)
        what += (n ? ", " : "") + HexBytes(reads[n], 4);
    kLog.Failure(std::string(operation) + ": " + std::to_string(count) +
               " reads of the marker at 0x08008000 disagree (" + what + "); " + after);
    return kDfuTransferFailed;
}

// One block of ProgramImage: point at the image base and keep the device in
// dfuDNLOAD-IDLE (no ABORT), then the data download and its settle. The data is sent
// only where the pointer was taken: elsewhere it would land on whatever the pointer
// still names (the record's sector, after the pass's MEMS step).
struct BlockOutcome {
    int result = 0;          // the data download's, or the pointer's failure
    bool overdue = false;    // the block's write never ended within its bound
    std::string failure;     // why it failed, for the log
};

BlockOutcome DownloadBlock(Link &link, std::uint32_t base, std::uint16_t block, const unsigned char *data,
                           std::uint16_t length)
{
    BlockOutcome out;
    const PointerOutcome p = PointAt(link, base, false);
    if (p.outcome != Pointer::Taken) {
        out.result = p.result < 0 ? p.result : LIBUSB_ERROR_PIPE;
        out.failure = p.outcome == Pointer::TimedOut ? "its Set Address Pointer timed out"
                                                     : "its Set Address Pointer was refused";
        if (p.outcome == Pointer::Refused) {
            if (p.wait.last.state == kDfuStateError)
                ClearStatus(link);
            Abort(link);
        }
        return out;
    }
    out.result = Download(link, block, data, length, kDfuDataDownloadTimeoutMs);
    const WorkWait wait = AwaitWork(link, out.result > 0 ? Work::Block : Work::None, 2,
                                    "block " + std::to_string(block) + " at " + Hex32(base + (block - 2u) * kDfuBlockSize));
    // A block whose work failed leaves dfuERROR, which ABORT cannot leave: without the
    // clear, every retry would be refused.
    if (wait.last.Answered() && wait.last.state == kDfuStateError)
        ClearStatus(link);
    Abort(link);
    if (out.result > 0 && wait.overdue) {
        out.overdue = true;
        out.failure = "its write was still under way after " + std::to_string(kDfuBlockWorkBoundMs) + " ms";
    } else if (out.result < 0) {
        out.failure = "its download failed: " + LibusbErrorName(out.result);
    }
    return out;
}

}  // namespace

void SetErasedSectorsCounter(std::atomic<std::int32_t> *counter)
{
    erasedSectorsCounter = counter;
}

int CheckDfuAccess()
{
    // Every failure from the open onwards, whatever raised it, reads as "no access". Its
    // failures are its answers, asked for again and again while a driver is missing: the
    // log gets none of them.
    try {
        return InDeviceCycle(
            "CheckDfuAccess",
            [](Link &link) {
                if (PointAt(link, kAccessCheckAddress, true).outcome == Pointer::TimedOut)
                    return kDfuAddressTimeout;
                unsigned char probe[16] = {};
                Upload(link, 2, probe, sizeof probe, kDfuLongUploadTimeoutMs);
                return 1;
            },
            false);
    } catch (...) {
        return kDfuOpenFailed;
    }
}

int CheckMemsMarker()
{
    return InDeviceCycle("CheckMemsMarker", [](Link &link) {
        unsigned char reads[3][4] = {};
        auto read = [&](int n) {
            // Each read through a pointer of its own, after the one before was ended.
            if (n > 0)
                Abort(link);
            return ReadAt(link, kMemsMarkerAddress, reads[n], sizeof reads[n], false);
        };
        if (const int failed = read(0))
            return failed;
        if (const int failed = read(1))
            return failed;
        if (std::memcmp(reads[0], reads[1], 4) != 0)
            return MarkerReadsDisagree("CheckMemsMarker", reads, 2, "nothing erased");
        if (std::memcmp(reads[0], kMemsMarker, 4) == 0)
            return 1;
        if (TornMarker(reads[0])) {
            kLog.Failure("CheckMemsMarker: the marker at 0x08008000 read " + HexBytes(reads[0], 4) +
                       " twice: \"MEMS\" with bits still erased, a marker whose write was cut short; nothing erased");
            return kDfuTransferFailed;
        }
        // "No marker" lets the caller erase the sector of a record that may be secured:
        // a third read, so that no two reads changed alike can decide it.
        if (const int failed = read(2))
            return failed;
        if (std::memcmp(reads[0], reads[2], 4) != 0)
            return MarkerReadsDisagree("CheckMemsMarker", reads, 3, "nothing erased");
        return 0;
    });
}

int SaveMemsRecord()
{
    return InDeviceCycle("SaveMemsRecord", [](Link &link) {
        constexpr std::uint16_t full = kMemsRecordSize;
        unsigned char record[kMemsRecordSize] = {};
        unsigned char again[kMemsRecordSize] = {};
        unsigned char readBack[kMemsRecordSize] = {};

        // The source three times, each read whole and through a pointer of its own,
        // before anything is erased: a transfer that came back changed, or two that came
        // back changed alike, must not become the secured record.
        if (const int failed = ReadAt(link, kMemsSourceAddress, record, full, true))
            return failed;
        for (int n = 2; n <= 3; ++n) {
            if (const int failed = ReadAt(link, kMemsSourceAddress, again, full, true))
                return failed;
            if (std::memcmp(record, again, full) != 0) {
                kLog.Failure("SaveMemsRecord: read " + std::to_string(n) +
                           " of the record at 0x08020004 differs from the first (at byte " +
                           std::to_string(FirstDifference(record, again, full)) + "); nothing erased");
                return kDfuRecordMismatch;
            }
        }

        if (const int erased = Erase(link, kMemsMarkerAddress); erased < 0) {
            LogRequestFailure(link, "DNLOAD erase 0x08008000 (wValue 0, length 5)",
                              erased == LIBUSB_ERROR_TIMEOUT ? "failed or was still under way after " +
                                                                   std::to_string(kDfuEraseWorkBoundMs) + " ms"
                                                             : TransferOutcome(erased, 5));
            return kDfuEraseFailed;
        }

        if (const int failed = WriteAt(link, kMemsRecordAddress, record, full))
            return failed;
        if (const int failed = ReadAt(link, kMemsRecordAddress, readBack, full, true))
            return failed;
        if (std::memcmp(record, readBack, full) != 0) {
            kLog.Failure("SaveMemsRecord: the record read back from 0x08008004 differs from its source (first at byte " +
                       std::to_string(FirstDifference(record, readBack, full)) + "); no marker written");
            return kDfuRecordMismatch;
        }

        if (const int failed = WriteAt(link, kMemsMarkerAddress, kMemsMarker, sizeof kMemsMarker))
            return failed;
        // The marker is what later passes trust: read it back twice, each through a
        // pointer of its own, so that one that landed elsewhere is not taken for written
        // and one read alone does not call the record secured.
        unsigned char marker[2][4] = {};
        for (int n = 0; n < 2; ++n)
            if (const int failed = ReadAt(link, kMemsMarkerAddress, marker[n], sizeof marker[n], true))
                return failed;
        if (std::memcmp(marker[0], marker[1], 4) != 0)
            return MarkerReadsDisagree("SaveMemsRecord", marker, 2, "the record is not taken for secured");
        if (std::memcmp(marker[0], kMemsMarker, 4) != 0) {
            kLog.Failure("SaveMemsRecord: the marker read back from 0x08008000 is " + HexBytes(marker[0], 4) +
                       ", not \"MEMS\"");
            return kDfuRecordMismatch;
        }
        return 1;
    });
}

int EraseSectors(int first, int last)
{
    return EraseSectorsOutcome(first, last).Result;
}

EraseOutcome EraseSectorsOutcome(int first, int last)
{
    std::atomic<std::int32_t> *counter = erasedSectorsCounter.load();
    if (counter)
        counter->store(0);
    EraseOutcome outcome;
    outcome.Result = InDeviceCycle("EraseSectors", [&](Link &link) {
        int result = 0;
        // 64-bit steps: no step number can overflow the address arithmetic.
        for (std::int64_t step = first; step <= last; ++step) {
            const auto address = static_cast<std::uint32_t>(std::int64_t(kFlashStart) + step * kFlashEraseStep);
            result = Erase(link, address);
            if (result < 0) {
                LogRequestFailure(link, "DNLOAD erase " + Hex32(address) + " (wValue 0, length 5)",
                                  result == LIBUSB_ERROR_TIMEOUT ? "failed or was still under way after " +
                                                                       std::to_string(kDfuEraseWorkBoundMs) + " ms"
                                                                 : TransferOutcome(result, 5));
                outcome.CommandFailed = true;
                return result;
            }
            if (counter)
                counter->fetch_add(1);
        }
        return result;
    });
    return outcome;
}

int ProgramImage()
{
    LoadedImageRecord &image = LoadedImage;
    // Only the region EraseSectors(0, 1) erased is written: an image elsewhere or longer
    // would program over flash that still holds data (the MEMS record at 0x08008000
    // first), so it is refused before anything is sent.
    if (image.Length < 0 || std::size_t(image.Length) > kImageDataSize ||
        (image.Length > 0 && (image.Base() != kFlashStart || std::uint32_t(image.Length) > kProgramRegionSize))) {
        kLog.Failure("ProgramImage: the image (" + std::to_string(image.Length) + " bytes at " + Hex32(image.Base()) +
                   ") lies outside 0x08000000-0x08007FFF; nothing sent");
        return kDfuTransferFailed;
    }

    return InDeviceCycle("ProgramImage", [&](Link &link) {
        // Every block sets the pointer again: a refusal here ends nothing by itself.
        if (const PointerOutcome p = PointAt(link, kFlashStart, true); p.outcome == Pointer::TimedOut) {
            LogPointerFailure(link, kFlashStart, p);
            return kDfuAddressTimeout;
        }

        image.Position = 0;
        image.BlockCounter = 0;
        int downloadFailures = 0;
        int mismatches = 0;
        std::string retried;   // why the block under way is being written again
        unsigned char readBack[kDfuBlockSize] = {};
        while (image.Position < image.Length) {
            const auto length =
                static_cast<std::uint16_t>(std::min<std::int32_t>(kDfuBlockSize, image.Length - image.Position));
            const unsigned char *bytes = image.Data + image.Position;
            const auto block = static_cast<std::uint16_t>(image.BlockCounter + 2);
            const std::string where = "block " + std::to_string(block) + " (DNLOAD wValue " + std::to_string(block) +
                                      ", length " + std::to_string(length) + ") at " +
                                      Hex32(image.Base() + std::uint32_t(image.Position));

            const BlockOutcome written = DownloadBlock(link, image.Base(), block, bytes, length);
            if (written.overdue) {
                LogRequestFailure(link, DownloadText(image.Base() + std::uint32_t(image.Position), block, length),
                                  written.failure);
                return kDfuTransferFailed;
            }
            if (written.result < 0) {
                if (++downloadFailures > 10) {
                    kLog.Failure("ProgramImage: " + where + " not written: " + written.failure + ", 11 times in a row" +
                               LastStatusText(link));
                    return kDfuTransferFailed;
                }
                retried = written.failure;
            } else {
                downloadFailures = 0;
            }
            // Read back also after a failed download. Why the count is tested: the buffer
            // still holds the previous block, so a read that fails or comes short must
            // not let that content pass as this block's.
            const int read = Upload(link, block, readBack, std::uint16_t(kDfuBlockSize), kDfuLongUploadTimeoutMs);
            const bool equal = read >= int(length) && std::memcmp(readBack, bytes, length) == 0;
            if (equal) {
                if (!retried.empty())
                    kLog.Write("ProgramImage: " + where + " written again (" + retried + "), now read back equal");
                retried.clear();
                image.Position += std::int32_t(kDfuBlockSize);
                image.BlockCounter += 1;
                mismatches = 0;
            } else {
                const std::string why = read < int(length) ? "its read-back " + TransferOutcome(read, length)
                                                           : "its read-back differs at byte " +
                                                                 std::to_string(FirstDifference(readBack, bytes, length));
                if (++mismatches >= 2) {
                    kLog.Failure("ProgramImage: " + where + " not verified twice in a row: " + why + LastStatusText(link));
                    return kDfuTransferFailed;
                }
                retried = why;
            }
            Abort(link);
        }
        image.Position = 0;
        image.BlockCounter = 0;
        return 1;
    });
}

int LeaveDfu()
{
    return InDeviceCycle("LeaveDfu", [](Link &link) {
        // No ABORT: the zero-length download must find the device in dfuDNLOAD-IDLE. A
        // pointer that was not taken ends it: the device would start whatever code the
        // pointer still names.
        if (const PointerOutcome p = PointAt(link, kFlashStart, false); p.outcome != Pointer::Taken)
            return PointerFailure(link, kFlashStart, p, kDfuAddressTimeout);
        const int leave = Download(link, 0, nullptr, 0, kDfuShortTimeoutMs);
        // One GETSTATUS starts the leave; more only while the device says it still works.
        AwaitWork(link, Work::None, 1, "leave");
        const int reset = link.usb.reset_device(link.handle);
        // Why these two count as done: a boot loader that has started its application
        // comes back from the reset with other descriptors or not at all, which libusb
        // reports as LIBUSB_ERROR_NOT_FOUND (re-enumerated: the handle is stale) or
        // NO_DEVICE (gone). That is the leave succeeding; only a reset that failed
        // otherwise is a failure.
        if (reset == 0 || reset == LIBUSB_ERROR_NOT_FOUND || reset == LIBUSB_ERROR_NO_DEVICE)
            return 1;
        kLog.Failure("LeaveDfu: libusb_reset_device failed: " + LibusbErrorName(reset) + " (the leave request " +
                   (leave >= 0 ? "was taken" : TransferOutcome(leave, 0)) + ")" + LastStatusText(link));
        return kDfuResetFailed;
    });
}
