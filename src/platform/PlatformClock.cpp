// The clocks of the engines' waits and time limits (Platform.h, the clock).
#include "Platform.h"

#include <array>
#include <memory>
#include <mutex>

namespace platform {

namespace {

std::mutex clockLock;
// Null: real time. Each call takes its own reference, so a clock replaced while a wait
// runs stays whole until that wait has ended.
std::array<std::shared_ptr<const Clock>, 3> clocks;

std::shared_ptr<const Clock> ClockFor(ClockOf who)
{
    std::lock_guard<std::mutex> guard(clockLock);
    return clocks[static_cast<std::size_t>(who)];
}

}  // namespace

void SetClock(ClockOf who, Clock clock)
{
    auto replacement = (clock.NowMs || clock.SleepMs) ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
    std::lock_guard<std::mutex> guard(clockLock);
    clocks[static_cast<std::size_t>(who)] = std::move(replacement);
}

std::uint64_t NowMs(ClockOf who)
{
    const auto clock = ClockFor(who);
    return clock && clock->NowMs ? clock->NowMs() : TickCountMs();
}

void SleepMs(ClockOf who, unsigned milliseconds)
{
    const auto clock = ClockFor(who);
    if (clock && clock->SleepMs)
        clock->SleepMs(milliseconds);
    else
        Sleep(milliseconds);
}

}  // namespace platform
