// Runs the real event loop until a condition holds or the time is up, so a worker's
// Synchronize calls and the window's timers run as they would in the program.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace e2e {

inline bool RunUntil(const std::function<bool()> &done, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || std::chrono::steady_clock::now() > end)
            loop.quit();
    });
    check.start();
    if (!done())
        loop.exec();
    return done();
}

}  // namespace e2e
