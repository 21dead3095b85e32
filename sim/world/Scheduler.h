// A timer thread for the world's short, precise deadlines (an input report that is due,
// a reap that must give up, a leave that must happen): a callback runs on the
// scheduler's own thread at its time. Callbacks must be quick and must not block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace sim {

class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    using Id = uint64_t;

    Scheduler();
    ~Scheduler();   // stops the thread; callbacks not yet run are dropped
    // Stops the thread now (callbacks not yet run are dropped; later ones never run).
    void Stop();
    Scheduler(const Scheduler &) = delete;
    Scheduler &operator=(const Scheduler &) = delete;

    Id At(Clock::time_point when, std::function<void()> fn);
    Id After(std::chrono::microseconds delay, std::function<void()> fn) { return At(Clock::now() + delay, std::move(fn)); }
    // True when the callback had not run yet and now never will.
    bool Cancel(Id id);

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::pair<Id, std::function<void()>>> queue_;
    Id next_ = 1;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace sim
