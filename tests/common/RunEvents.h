// Runs the real event loop of the test's application object, so that a worker's
// Synchronize and Queue calls, the window's timers and the removal notices run as they
// would in the program. Every bound is stretched by the test time factor (TestTime.h).
#pragma once

#include "TestTime.h"

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace testwait {

// Until `done` holds (true) or `boundMs`, stretched, has passed (false). `done` is
// looked at every 5 ms, on the GUI thread.
inline bool RunEventsUntil(const std::function<bool()> &done, int boundMs)
{
    if (done())
        return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(testtime::Ms(boundMs));
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (done() || std::chrono::steady_clock::now() > end)
            loop.quit();
    });
    check.start();
    loop.exec();
    return done();
}

// For `ms`, stretched: a time in which the program settles, or in which it must show
// that something more does not happen.
inline void RunEventsFor(int ms)
{
    RunEventsUntil([] { return false; }, ms);
}

}  // namespace testwait
