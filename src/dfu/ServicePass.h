// ServicePass: one erase-program-verify pass over the boot loader in DFU mode, in the
// updater's order: wait for the boot loader, make sure the MEMS record is secured, load
// the image, erase the first two sectors, program and verify, leave DFU mode. The
// erase-program-verify worker and tolvane-dfu's `pass` both run it; what differs
// between them (how long to wait, how progress and results are shown, whether the pass
// may be given up) comes in through its hooks.
#pragma once

#include "Libusbfuncs.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

// The image a pass programs: an embedded resource by name (the worker's "BL"), or Intel
// HEX text the caller holds (tolvane-dfu's checked file).
struct ServicePassImage {
    std::string ResourceName;              // used when Text is empty
    std::span<const std::uint8_t> Text;

    static ServicePassImage Resource(std::string name) { return {std::move(name), {}}; }
    static ServicePassImage HexText(std::span<const std::uint8_t> text) { return {{}, text}; }
};

struct ServicePassHooks {
    // Asked after each pause of the wait for the boot loader; true ends the wait with
    // kCodeDeviceNotFound. Empty: no wait, the first probe that finds none ends it.
    std::function<bool()> WaitOver;
    // Asked before each step that changes the boot loader's flash or leaves DFU mode
    // ("the erase", "programming", "leaving DFU mode"); true ends the pass there,
    // without a code and without a further request. Empty: never.
    std::function<bool(const char *step)> GivenUpBefore;
    // The progress the pass has reached (5 after the erase, 10 after programming).
    std::function<void(int percent)> Progress;
    // Each operation's result with its meaning and the time it took, as soon as it
    // returns.
    std::function<void(DfuOperation operation, int result, const std::string &meaning, double ms)> Report;
};

// RunServicePass's result when GivenUpBefore ended the pass.
inline constexpr int kServicePassGivenUp = -1;

// Runs the pass: 0 when the boot loader took the image and left; a result code of
// ResultCodes.h when a step failed (logged with the step, its result and its meaning;
// that line is the code's cause unless the step logged its own failure); or
// kServicePassGivenUp. Only a marker read and found absent lets the record be saved:
// any other result but "present" ends the pass with kCodeMemsRecord.
// WARNING: uses the engine's one image record and erase counter; one pass at a time.
int RunServicePass(const ServicePassImage &image, const ServicePassHooks &hooks);
