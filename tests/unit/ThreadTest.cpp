// The worker base class: starting workers that end at once, free themselves, or are
// waited for.
#include "TThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> executed{0};

class QuickWorker : public TThread {
public:
    explicit QuickWorker(bool freeItself) { FreeOnTerminate = freeItself; }

protected:
    void Execute() override { ++executed; }
};

void WaitUntilNoneLive()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (TThread::LiveCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

// Workers that return at once and free themselves: the start must be complete before
// the worker can end and delete itself (this crashed within some hundred starts).
TEST(Thread, ThousandsOfSelfFreeingWorkersThatEndAtOnce)
{
    executed = 0;
    constexpr int count = 5000;
    for (int i = 0; i < count; ++i)
        TThread::CreateRunning<QuickWorker>(true);
    WaitUntilNoneLive();
    EXPECT_EQ(TThread::LiveCount(), 0);
    EXPECT_EQ(executed.load(), count);
}

TEST(Thread, WaitedForWorkerEndsAndIsFinished)
{
    executed = 0;
    auto *worker = TThread::CreateRunning<QuickWorker>(false);
    worker->WaitFor();
    EXPECT_TRUE(worker->Finished());
    EXPECT_EQ(executed.load(), 1);
    delete worker;
}
