// The steady clock and the manual test clock of the simulated devices.
#include "ModelClock.h"

#include <thread>

namespace sim {

namespace {
class Steady : public ModelClock {
public:
    time_point Now() const override { return std::chrono::steady_clock::now(); }
    void SleepUntil(time_point when) override { std::this_thread::sleep_until(when); }
};
}  // namespace

std::shared_ptr<ModelClock> SteadyModelClock()
{
    static const std::shared_ptr<ModelClock> clock = std::make_shared<Steady>();
    return clock;
}

ManualClock::time_point ManualClock::Now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::SleepUntil(time_point when)
{
    std::lock_guard lock(mutex_);
    if (when > now_)
        now_ = when;
}

void ManualClock::Advance(std::chrono::microseconds by)
{
    std::lock_guard lock(mutex_);
    now_ += by;
}

}  // namespace sim
