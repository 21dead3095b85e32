#include "TThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>

std::atomic<int> TThread::live_{0};

TThread::TThread() = default;

TThread::~TThread()
{
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void TThread::Start()
{
    ++live_;
    // The new thread waits until thread_ holds it: a worker that ends at once and frees
    // itself must neither detach an empty thread nor be written to after its deletion.
    std::promise<void> assigned;
    std::future<void> ready = assigned.get_future();
    thread_ = std::thread([this, ready = std::move(ready)] {
        ready.wait();
        Run();
    });
    assigned.set_value();
}

void TThread::WaitFor()
{
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void TThread::Run()
{
    try {
        Execute();
    } catch (const std::exception &e) {
        // An exception ends the worker without any report to the window.
        std::fprintf(stderr, "worker thread ended by exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "worker thread ended by exception\n");
    }
    finished_ = true;
    --live_;
    if (FreeOnTerminate) {
        thread_.detach();
        delete this;
    }
}

bool TThread::IsMainThread()
{
    auto *app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

namespace {

// One hand-off from a worker to the GUI thread. Qt's event queue carries only the wake-up;
// the work itself and its outcome go through this mutex, so the order of the two threads
// is plain to the reader and to thread checkers (Qt's own locks are invisible to them).
struct HandOff {
    std::mutex mutex;
    std::condition_variable done;
    std::function<void()> procedure;
    std::exception_ptr failure;
    bool finished = false;

    // On the GUI thread.
    void Run()
    {
        std::function<void()> work;
        {
            std::lock_guard<std::mutex> lock(mutex);
            work = std::move(procedure);
        }
        std::exception_ptr raised;
        try {
            work();
        } catch (...) {
            raised = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        failure = raised;
        finished = true;
        done.notify_all();
    }

    // The wake-up was dropped unrun (the application object went first): the waiting
    // worker goes on, as with Qt's own blocking call.
    void Dropped()
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    }
};

// What goes through Qt's queue: runs the hand-off, and releases its waiter when Qt
// destroys the call without running it.
class WakeUp {
public:
    explicit WakeUp(std::shared_ptr<HandOff> handOff) : handOff_(std::move(handOff)) {}
    ~WakeUp() { handOff_->Dropped(); }
    void operator()() const { handOff_->Run(); }

private:
    std::shared_ptr<HandOff> handOff_;
};

void Post(QObject *target, std::shared_ptr<HandOff> handOff)
{
    auto wake = std::make_shared<WakeUp>(std::move(handOff));
    QMetaObject::invokeMethod(target, [wake] { (*wake)(); }, Qt::QueuedConnection);
}

}  // namespace

void TThread::Synchronize(const std::function<void()> &procedure)
{
    if (IsMainThread()) {
        procedure();
        return;
    }
    auto handOff = std::make_shared<HandOff>();
    {
        std::lock_guard<std::mutex> lock(handOff->mutex);
        handOff->procedure = [&procedure] { procedure(); };
    }
    Post(QCoreApplication::instance(), handOff);
    std::unique_lock<std::mutex> lock(handOff->mutex);
    handOff->done.wait(lock, [&] { return handOff->finished; });
    if (handOff->failure)
        std::rethrow_exception(handOff->failure);
}

void TThread::Queue(std::function<void()> procedure)
{
    auto *app = QCoreApplication::instance();
    if (!app) {
        procedure();
        return;
    }
    auto handOff = std::make_shared<HandOff>();
    {
        std::lock_guard<std::mutex> lock(handOff->mutex);
        handOff->procedure = std::move(procedure);
    }
    Post(app, std::move(handOff));
}

int TThread::LiveCount()
{
    return live_;
}
