// The control side of the stand-in HIDAPI library that the HID fuzz target loads as
// "./hidapi.dll", exactly as TFHid does. The library answers the HIDAPI calls from a
// script of bytes (the fuzzer's input) and keeps a clock of its own, which the target
// makes the protocol's clock, so that every time-out passes without waiting.
//
// Script: byte 0 gives the device records (low 3 bits: how many, bit 3: hid_init
// fails, bit 4: timed reads after the end of the script wait exactly as long as asked,
// not 500 ms each); one flag byte per record follows (bits 0-1: identity 7C4E:000A, 7C4E:other,
// other:000A, other:other; bit 2: hid_open fails; bit 3: a serial number; bit 4: no
// path). The rest is consumed one event per hid_read or hid_read_timeout call:
//   0 nothing waits (a timed read lets its whole wait pass)   1 a read error (-1)
//   2 a short reply: the right acknowledgement cut to 1-7 bytes (next byte)
//   3 the right acknowledgement of the last report written, byte 6 and 7 and length from
//     the next three bytes (byte 6 is 3 unless the first of them has its top bit set)
//   4 a raw reply of 8-64 bytes taken from the script
//   5 the acknowledgement of the block before the last one written
//   6 time passes (next two bytes, ms), then nothing waits
//   7 a removal notice (next byte picks the device name), then nothing waits
// When the script runs out, nothing waits any more.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

struct HidStandInCounts {
    int inits, exits;            // hid_init / hid_exit calls
    int enumerations, freed;     // lists handed out / given back
    int opened, closed;          // devices opened / closed
    int reads;                   // reads since the last write
    int shortBeforeWrite;        // short replies between the two last writes
    std::uint64_t previousWriteAt, lastWriteAt;  // the clock at the two last writes
    int replyLength;             // the last reply since the last write (0: none)
    std::uint8_t reply[64];
};

using HidStandInWriteHook = void (*)(const std::uint8_t *data, std::size_t size);
using HidStandInRemovalHook = void (*)(const char *name);

using HidStandInBeginFunction = void (*)(const std::uint8_t *script, std::size_t size);
using HidStandInNowFunction = std::uint64_t (*)();
using HidStandInAdvanceFunction = void (*)(unsigned milliseconds);
using HidStandInCountsFunction = HidStandInCounts (*)();
using HidStandInHooksFunction = void (*)(HidStandInWriteHook, HidStandInRemovalHook);

}
