#include "TThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <cstdio>
#include <future>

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

void TThread::Synchronize(const std::function<void()> &procedure)
{
    if (IsMainThread()) {
        procedure();
        return;
    }
    std::exception_ptr failure;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [&] {
            try {
                procedure();
            } catch (...) {
                failure = std::current_exception();
            }
        },
        Qt::BlockingQueuedConnection);
    if (failure)
        std::rethrow_exception(failure);
}

void TThread::Queue(std::function<void()> procedure)
{
    auto *app = QCoreApplication::instance();
    if (!app) {
        procedure();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(procedure), Qt::QueuedConnection);
}

int TThread::LiveCount()
{
    return live_;
}
