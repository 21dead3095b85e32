// The worker base class: starting workers that end at once, free themselves, or are
// waited for.
#include "TThread.h"
#include "TestTime.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
    const auto until = std::chrono::steady_clock::now() + testtime::Scaled(std::chrono::seconds(30));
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

namespace {

int appArgc = 1;
char appName[] = "thread-tests";
char *appArgv[] = {appName, nullptr};

}  // namespace

// From a worker: Synchronize runs on the GUI thread and waits, Queue keeps its place in
// the order, and an exception raised on the GUI thread is raised again in the worker.
TEST(Thread, SynchronizeAndQueueRunOnTheGuiThreadInOrder)
{
    std::unique_ptr<QCoreApplication> owned;
    if (QCoreApplication::instance() == nullptr)
        owned = std::make_unique<QCoreApplication>(appArgc, appArgv);
    const auto gui = std::this_thread::get_id();
    std::vector<int> order;   // written on the GUI thread only
    bool allOnGui = true;
    std::string raised;
    QEventLoop loop;
    std::thread worker([&] {
        auto step = [&](int n) {
            return [&, n] {
                allOnGui = allOnGui && std::this_thread::get_id() == gui;
                order.push_back(n);
            };
        };
        TThread::Synchronize(step(1));
        TThread::Queue(step(2));
        TThread::Synchronize(step(3));
        try {
            TThread::Synchronize([] { throw std::runtime_error("raised on the GUI thread"); });
        } catch (const std::runtime_error &e) {
            raised = e.what();
        }
        TThread::Queue([&] { loop.quit(); });
    });
    QTimer::singleShot(testtime::Ms(10000), &loop, &QEventLoop::quit);
    loop.exec();
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(allOnGui);
    EXPECT_EQ(raised, "raised on the GUI thread");
}

// A worker waiting in Synchronize goes on when the application object goes away without
// having run its call.
TEST(Thread, SynchronizeReturnsWhenTheApplicationEndsFirst)
{
    if (QCoreApplication::instance() != nullptr)
        GTEST_SKIP() << "needs a process without an application object";
    auto *app = new QCoreApplication(appArgc, appArgv);
    std::atomic<bool> posting{false}, ran{false};
    auto returned = std::make_shared<std::promise<void>>();
    std::future<void> done = returned->get_future();
    std::thread([&posting, &ran, returned] {
        posting = true;
        TThread::Synchronize([&ran] { ran = true; });
        returned->set_value();
    }).detach();
    while (!posting)
        std::this_thread::yield();
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(300)));
    delete app;
    ASSERT_EQ(done.wait_for(testtime::Scaled(std::chrono::seconds(10))), std::future_status::ready) << "the worker still waits";
    if (ran)
        GTEST_SKIP() << "the worker reached Synchronize only after the application had gone";
}
