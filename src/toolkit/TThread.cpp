#include "TThread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <utility>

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

// One hand-off from a worker to the GUI thread, passed through a mutex of ours so that the
// order of the two threads is plain to the reader and to thread checkers (Qt's own locks
// are invisible to them).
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
        // Moved, not copied: this thread keeps no reference to the exception once the
        // lock is released, so the worker that takes it (TakeFailure) releases it alone.
        std::lock_guard<std::mutex> lock(mutex);
        failure = std::exchange(raised, nullptr);
        finished = true;
        done.notify_all();
    }

    // On the waiting worker, under `mutex`: the exception leaves the hand-off, so the
    // worker is its only owner. The exception's reference count lives in the C++
    // runtime, which thread checkers do not see; with a single owner no count is
    // shared between the threads.
    std::exception_ptr TakeFailure() { return std::exchange(failure, nullptr); }

    // Never to run (the application object went first): the waiting worker goes on, as
    // with Qt's own blocking call.
    void Drop()
    {
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    }
};

// The GUI thread's end of the hand-offs. Qt's queue carries only a bare QEvent as the
// wake-up, made and destroyed inside Qt; everything else stays in this queue.
class Dispatcher : public QObject {
public:
    static void Post(std::shared_ptr<HandOff> handOff)
    {
        Dispatcher *target;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(std::move(handOff));
            target = instance_;
        }
        if (target == nullptr)
            target = Create();
        if (target == nullptr) {
            DropAll();   // the application has gone meanwhile
            return;
        }
        QCoreApplication::postEvent(target, new QEvent(QEvent::User));
    }

    // In the application object's constructor, on the GUI thread: the dispatcher is the
    // application's child, so the application's end drops what it has not run, and the
    // next application gets a dispatcher of its own.
    static void Start()
    {
        auto *made = new Dispatcher;
        made->setParent(QCoreApplication::instance());
        std::lock_guard<std::mutex> lock(mutex_);
        instance_ = made;
    }

    ~Dispatcher() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (instance_ == this)
                instance_ = nullptr;
        }
        DropAll();
    }

protected:
    // Each wake-up on the GUI thread runs the oldest pending hand-off, one per event
    // posted, so hand-offs keep their place among the other events in Qt's queue (two
    // calls in a row let the GUI thread handle what was posted between them). The event
    // itself is not looked at, since it was made on another thread. (Events sent on the
    // creating thread before the move go to QObject.)
    bool event(QEvent *e) override
    {
        if (!IsGuiThread())
            return QObject::event(e);
        std::shared_ptr<HandOff> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty())
                return true;
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        next->Run();
        return true;
    }

private:
    static bool IsGuiThread()
    {
        auto *app = QCoreApplication::instance();
        return app != nullptr && QThread::currentThread() == app->thread();
    }

private:
    static void DropAll()
    {
        std::deque<std::shared_ptr<HandOff>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped.swap(pending_);
        }
        for (auto &h : dropped)
            h->Drop();
    }

    // Only when the application was made before this library could see it.
    static Dispatcher *Create()
    {
        std::lock_guard<std::mutex> creating(createMutex_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (instance_ != nullptr)
                return instance_;
        }
        auto *app = QCoreApplication::instance();
        if (app == nullptr)
            return nullptr;
        auto *made = new Dispatcher;
        made->moveToThread(app->thread());
        std::lock_guard<std::mutex> lock(mutex_);
        instance_ = made;
        return made;
    }

    static std::mutex createMutex_;
    static std::mutex mutex_;
    static Dispatcher *instance_;
    static std::deque<std::shared_ptr<HandOff>> pending_;
};

std::mutex Dispatcher::createMutex_;
std::mutex Dispatcher::mutex_;
Dispatcher *Dispatcher::instance_ = nullptr;
std::deque<std::shared_ptr<HandOff>> Dispatcher::pending_;

void StartDispatcher()
{
    Dispatcher::Start();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartDispatcher)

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
    Dispatcher::Post(handOff);
    std::exception_ptr failure;
    {
        std::unique_lock<std::mutex> lock(handOff->mutex);
        handOff->done.wait(lock, [&] { return handOff->finished; });
        failure = handOff->TakeFailure();
    }
    if (failure)
        std::rethrow_exception(std::move(failure));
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
    Dispatcher::Post(std::move(handOff));
}

int TThread::LiveCount()
{
    return live_;
}
