// Libusbfuncs: the flash operations the workers call, each one device cycle of its own.
// See Libusbfuncs.h for the contract of each call.
#include "LibusbfuncsInternal.h"

#include <algorithm>
#include <cstring>

using namespace dfu_detail;

namespace {

std::atomic<std::atomic<std::int32_t> *> erasedSectorsCounter{nullptr};

constexpr unsigned char kMemsMarker[4] = {'M', 'E', 'M', 'S'};

// One block of ProgramImage: point at the image base and keep the device in
// dfuDNLOAD-IDLE (no ABORT), then the data download and its settle.
int DownloadBlock(const LibusbSlots &usb, libusb_device_handle *h, std::uint32_t base, std::uint16_t block,
                  const unsigned char *data, std::uint16_t length)
{
    SetAddressPointer(usb, h, base);
    GetStatus(usb, h);
    GetStatus(usb, h);
    const int result = Download(usb, h, block, data, length, kDfuDataDownloadTimeoutMs);
    GetStatus(usb, h);
    // A block whose work failed leaves dfuERROR, which ABORT cannot leave: without the
    // clear, every retry would be refused.
    if (GetStatus(usb, h) == kDfuStateError)
        ClearStatus(usb, h);
    Abort(usb, h);
    return result;
}

}  // namespace

void SetErasedSectorsCounter(std::atomic<std::int32_t> *counter)
{
    erasedSectorsCounter = counter;
}

int CheckDfuAccess()
{
    // Every failure from the open onwards, whatever raised it, reads as "no access".
    try {
        return InDeviceCycle([](const LibusbSlots &usb, libusb_device_handle *h) {
            if (AddressTimedOut(usb, h, kAccessCheckAddress))
                return kDfuAddressTimeout;
            Settle(usb, h);
            unsigned char probe[16] = {};
            Upload(usb, h, 2, probe, sizeof probe, kDfuLongUploadTimeoutMs);
            return 1;
        });
    } catch (...) {
        return kDfuOpenFailed;
    }
}

int CheckMemsMarker()
{
    return InDeviceCycle([](const LibusbSlots &usb, libusb_device_handle *h) {
        if (AddressTimedOut(usb, h, kMemsMarkerAddress))
            return kDfuAddressTimeout;
        Settle(usb, h);
        unsigned char marker[4] = {};
        if (Upload(usb, h, 2, marker, sizeof marker, kDfuUploadTimeoutMs) <= 0)
            return kDfuTransferFailed;
        return std::memcmp(marker, kMemsMarker, sizeof marker) == 0 ? 1 : 0;
    });
}

int SaveMemsRecord()
{
    return InDeviceCycle([](const LibusbSlots &usb, libusb_device_handle *h) {
        unsigned char record[kMemsRecordSize] = {};
        unsigned char readBack[kMemsRecordSize] = {};
        constexpr int full = int(kMemsRecordSize);

        if (AddressTimedOut(usb, h, kMemsSourceAddress))
            return kDfuAddressTimeout;
        Settle(usb, h);
        // A short read would copy part of the record and pad the rest: the copy must be
        // whole, so anything but the full 64 bytes fails the read.
        const int read = Upload(usb, h, 2, record, full, kDfuUploadTimeoutMs);
        if (read != full)
            return kDfuTransferFailed;
        Settle(usb, h);

        if (Erase(usb, h, kMemsMarkerAddress) < 0)
            return kDfuEraseFailed;

        if (AddressTimedOut(usb, h, kMemsRecordAddress))
            return kDfuAddressTimeout;
        Settle(usb, h);
        if (Download(usb, h, 2, record, full, kDfuDataDownloadTimeoutMs) <= 0)
            return kDfuTransferFailed;
        Settle(usb, h);

        if (AddressTimedOut(usb, h, kMemsRecordAddress))
            return kDfuAddressTimeout;
        Settle(usb, h);
        if (Upload(usb, h, 2, readBack, full, kDfuUploadTimeoutMs) != full)
            return kDfuTransferFailed;
        Settle(usb, h);
        if (std::memcmp(record, readBack, sizeof record) != 0)
            return kDfuRecordMismatch;

        if (AddressTimedOut(usb, h, kMemsMarkerAddress))
            return kDfuAddressTimeout;
        Settle(usb, h);
        if (Download(usb, h, 2, kMemsMarker, sizeof kMemsMarker, kDfuDataDownloadTimeoutMs) <= 0)
            return kDfuTransferFailed;
        Settle(usb, h);
        return 1;
    });
}

int EraseSectors(int first, int last)
{
    std::atomic<std::int32_t> *counter = erasedSectorsCounter.load();
    if (counter)
        counter->store(0);
    return InDeviceCycle([&](const LibusbSlots &usb, libusb_device_handle *h) {
        int result = 0;
        // 64-bit steps: no step number can overflow the address arithmetic.
        for (std::int64_t step = first; step <= last; ++step) {
            const auto address = static_cast<std::uint32_t>(std::int64_t(kFlashStart) + step * kFlashEraseStep);
            result = Erase(usb, h, address);
            if (result < 0)
                return result;
            if (counter)
                counter->fetch_add(1);
        }
        return result;
    });
}

int ProgramImage()
{
    LoadedImageRecord &image = LoadedImage;
    // Only the region EraseSectors(0, 1) erased is written: an image elsewhere or longer
    // would program over flash that still holds data (the MEMS record at 0x08008000
    // first), so it is refused before anything is sent.
    if (image.Length < 0 || std::size_t(image.Length) > kImageDataSize ||
        (image.Length > 0 && (image.Base() != kFlashStart || std::uint32_t(image.Length) > kProgramRegionSize)))
        return kDfuTransferFailed;

    return InDeviceCycle([&](const LibusbSlots &usb, libusb_device_handle *h) {
        if (AddressTimedOut(usb, h, kFlashStart))
            return kDfuAddressTimeout;
        Settle(usb, h);

        image.Position = 0;
        image.BlockCounter = 0;
        int downloadFailures = 0;
        int mismatches = 0;
        unsigned char readBack[kDfuBlockSize] = {};
        while (image.Position < image.Length) {
            const auto length =
                static_cast<std::uint16_t>(std::min<std::int32_t>(kDfuBlockSize, image.Length - image.Position));
            const unsigned char *bytes = image.Data + image.Position;
            const auto block = static_cast<std::uint16_t>(image.BlockCounter + 2);

            if (DownloadBlock(usb, h, image.Base(), block, bytes, length) < 0) {
                if (++downloadFailures > 10)
                    return kDfuTransferFailed;
            } else {
                downloadFailures = 0;
            }
            // Read back also after a failed download. Why the count is tested: the buffer
            // still holds the previous block, so a read that fails or comes short must
            // not let that content pass as this block's.
            const int read = Upload(usb, h, block, readBack, std::uint16_t(kDfuBlockSize), kDfuLongUploadTimeoutMs);
            const bool equal = read >= int(length) && std::memcmp(readBack, bytes, length) == 0;
            if (equal) {
                image.Position += std::int32_t(kDfuBlockSize);
                image.BlockCounter += 1;
                mismatches = 0;
            } else if (++mismatches >= 2) {
                return kDfuTransferFailed;
            }
            Abort(usb, h);
        }
        image.Position = 0;
        image.BlockCounter = 0;
        return 1;
    });
}

int LeaveDfu()
{
    return InDeviceCycle([](const LibusbSlots &usb, libusb_device_handle *h) {
        if (AddressTimedOut(usb, h, kFlashStart))
            return kDfuAddressTimeout;
        // No ABORT: the zero-length download must find the device in dfuDNLOAD-IDLE.
        GetStatus(usb, h);
        GetStatus(usb, h);
        Download(usb, h, 0, nullptr, 0, kDfuShortTimeoutMs);
        GetStatus(usb, h);
        const int reset = usb.reset_device(h);
        // Why these two count as done: a boot loader that has started its application
        // comes back from the reset with other descriptors or not at all, which libusb
        // reports as LIBUSB_ERROR_NOT_FOUND (re-enumerated: the handle is stale) or
        // NO_DEVICE (gone). That is the leave succeeding; only a reset that failed
        // otherwise is a failure.
        if (reset == 0 || reset == LIBUSB_ERROR_NOT_FOUND || reset == LIBUSB_ERROR_NO_DEVICE)
            return 1;
        return kDfuResetFailed;
    });
}
