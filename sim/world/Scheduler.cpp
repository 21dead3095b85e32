/*
 * Runs callbacks at their due times, one after another, on a single thread. At() files an entry in
 * a multimap sorted by time and wakes Run(), which waits for the earliest entry, takes it out and
 * calls it with the mutex released, so a callback may itself call At() or Cancel(). Stop() empties
 * the queue and joins the thread, unless a callback calls it, since a thread cannot join itself.
 */
#include "Scheduler.h"

namespace sim {

Scheduler::Scheduler() : thread_([this] { Run(); }) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Scheduler::Id Scheduler::At(Clock::time_point when, std::function<void()> fn)
{
    Id id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = next_++;
        if (stop_) return id;
        queue_.emplace(when, std::make_pair(id, std::move(fn)));
    }
    cv_.notify_all();
    return id;
}

bool Scheduler::Cancel(Id id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->second.first == id) {
            queue_.erase(it);
            return true;
        }
    }
    return false;
}

void Scheduler::Run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        if (queue_.empty()) {
            cv_.wait(lock);
            continue;
        }
        auto first = queue_.begin();
        // A copy: Cancel() may erase the entry while this waits.
        const Clock::time_point due = first->first;
        if (due > Clock::now()) {
            // An earlier entry may arrive, or this one be cancelled, during the wait, so the loop
            // looks at the front again.
            cv_.wait_until(lock, due);
            continue;
        }
        auto fn = std::move(first->second.second);
        queue_.erase(first);
        lock.unlock();
        fn();
        lock.lock();
    }
}

}  // namespace sim
