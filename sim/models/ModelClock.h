// The time source of the simulated devices. Real runs use the steady clock; tests
// put in a manual clock so that timing profiles are checked without waiting.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace sim {

class ModelClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~ModelClock() = default;
    virtual time_point Now() const = 0;
    // Blocks the caller until Now() >= when (a manual clock just moves there).
    virtual void SleepUntil(time_point when) = 0;
};

// The process's steady clock.
std::shared_ptr<ModelClock> SteadyModelClock();

// A clock that moves only when told to (tests).
class ManualClock : public ModelClock {
public:
    explicit ManualClock(time_point start = std::chrono::steady_clock::now()) : now_(start) {}
    time_point Now() const override;
    void SleepUntil(time_point when) override;
    void Advance(std::chrono::microseconds by);

private:
    mutable std::mutex mutex_;
    time_point now_;
};

}  // namespace sim
