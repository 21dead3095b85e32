// Libusbfuncs' seam for tests: the binding's state and the single requests the flash
// operations are made of, on a handle the test holds. The program calls none of them; a
// test that proves one request's contract on its own (a failed GETSTATUS, a null handle)
// reaches it here.
#pragma once

#include "Libusbfuncs.h"

// True while a library loaded by LoadLibusb is held.
bool LibusbLoaded();

// True when the device's descriptor says 0483:DF11; a descriptor that cannot be read
// (or a null device) does not match.
bool IsDfuDevice(libusb_device *device);

// GETSTATE; the state byte, 0 when the request failed.
std::uint8_t DfuGetState(libusb_device_handle *handle);

// GETSTATUS, then the wait the device asks for (bwPollTimeout, 24 bits little-endian, in
// milliseconds, on the DFU clock); returns bState. A failed request, and a reply
// that asks for more than kDfuMaxPollTimeoutMs, read as state 0 with no wait.
std::uint8_t DfuGetStatus(libusb_device_handle *handle);

// dfuERROR: CLRSTATUS; dfuIDLE: nothing; any other state (a failed GETSTATE reads as 0):
// ABORT. The state is not read again.
void EnsureDfuIdle(libusb_device_handle *handle);
