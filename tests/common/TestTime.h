// The one factor by which every time bound of a test that waits for the program or the
// simulated world is stretched, so that the same test holds on the slowest machine it
// runs on. A bound written in a test is what a quiet machine with a few cores to spare
// needs, with room; the factor adds what a sanitizer and a small machine cost:
//
//   TOLVANE_TEST_TIME_FACTOR, when set to a number above 0, is the factor. Otherwise it
//   is the product of
//   - the build's sanitizer: 3 with ThreadSanitizer, 2 with AddressSanitizer, else 1;
//   - the processors this process may run on (its affinity, as nproc counts them):
//     2 with two or fewer, 1.5 with three or four, else 1.
//
// Bounds the protocol itself sets (a device's time-outs, the window's ticks) are not
// stretched: a test that checks them derives its bound from them.
#pragma once

#include <chrono>
#include <functional>

namespace testtime {

double Factor();

// `ms` stretched by the factor, rounded up.
int Ms(int ms);

inline std::chrono::milliseconds Scaled(std::chrono::milliseconds ms)
{
    return std::chrono::milliseconds(Ms(static_cast<int>(ms.count())));
}

// Looks at `done` every `everyMs` until it holds (true) or `boundMs`, stretched, has
// passed (false). For tests without an event loop to run meanwhile (RunEvents.h).
bool WaitUntil(const std::function<bool()> &done, int boundMs, int everyMs = 10);

}  // namespace testtime
