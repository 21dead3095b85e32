// The main thread's costs at step 16 and during a transfer, on the real window under
// the offscreen platform:
//  - one ThreadTimer tick at step 16 with no device attached (the device-instance
//    presence test and the libusb probe for the boot loader);
//  - the main thread's CPU while the window waits at step 16 with its event loop
//    running: the spinner's 30 frames a second, the ticks, everything;
//  - a worker's synchronous call to the main thread (TThread::Synchronize), bare and
//    with the progress bar's new value inside it, as the HID worker's UpdateProgress
//    makes it: what the worker waits between an acknowledgement and its next block.
// Run inside the simulated world with nothing plugged. Prints figures beside their
// goals, each "met" or "missed"; never fails on speed.
#include "Main.h"
#include "TThread.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double TickGoalUs = 1000;        // a tick's median
constexpr double WaitingGoalMs = 1.0;      // main thread at step 16, ms of CPU per 100 ms
constexpr double HandOffGoalMs = 0.1;      // a synchronous call's p99.9

const char *Verdict(bool met)
{
    return met ? "met" : "missed";
}

double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Runs the event loop for `ms`.
void RunLoop(int ms)
{
    QTimer::singleShot(ms, QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// `calls` synchronous calls of `procedure` from a worker, one every `gapUs`, while the
// main thread runs its event loop; each call's duration in ms, sorted.
template <typename Procedure>
std::vector<double> HandOffs(int calls, int gapUs, Procedure procedure)
{
    std::vector<double> ms;
    ms.reserve(calls);
    std::thread worker([&] {
        for (int i = 0; i < calls; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(gapUs));
            const auto start = Clock::now();
            TThread::Synchronize([&] { procedure(i); });
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        TThread::Queue([] { QCoreApplication::exit(0); });
    });
    QCoreApplication::exec();
    worker.join();
    std::sort(ms.begin(), ms.end());
    return ms;
}

void PrintHandOffs(const char *what, const std::vector<double> &ms)
{
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, std::size_t(q * ms.size()))]; };
    std::printf("%s (%zu calls): median %.4f ms, p99 %.4f ms, p99.9 %.4f ms (goal <= %.1f ms: %s), max %.4f ms\n",
                what, ms.size(), at(0.5), at(0.99), at(0.999), HandOffGoalMs, Verdict(at(0.999) <= HandOffGoalMs),
                ms.back());
}

}  // namespace

int main()
{
    testenv::PrepareProgramEnvironment();
    TMainForm form(nullptr);
    form.WaitTimer->SetEnabled(false);
    form.ThreadTimer->SetEnabled(false);
    form.ShowStep(StepPressAndHold);

    constexpr int Ticks = 300;
    std::vector<double> us;
    us.reserve(Ticks);
    for (int i = 0; i < Ticks + 20; ++i) {
        auto start = Clock::now();
        form.ThreadTimerTimer();
        auto end = Clock::now();
        if (i >= 20)  // the first ticks warm up caches and libusb's first load
            us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (form.CurrentStep != StepPressAndHold) {
        std::fprintf(stderr, "bench_tick: a device was found; run it in a world without devices\n");
        return 1;
    }
    std::sort(us.begin(), us.end());
    double median = us[us.size() / 2];
    double p90 = us[us.size() * 9 / 10];
    std::printf("ThreadTimer tick at step 16, no device (%d ticks): median %.0f us, 90th percentile %.0f us, "
                "max %.0f us (goal median <= %.0f us: %s)\n",
                Ticks, median, p90, us.back(), TickGoalUs, Verdict(median <= TickGoalUs));

    // The window shown and waiting at step 16, its timers running.
    form.ThreadTimer->SetEnabled(true);
    form.show();
    RunLoop(1000);
    const double cpuBefore = ThreadCpuMs();
    const auto wallBefore = Clock::now();
    RunLoop(3000);
    const double cpuMs = ThreadCpuMs() - cpuBefore;
    const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wallBefore).count();
    const double per100 = cpuMs / (wallMs / 100);
    std::printf("main thread waiting at step 16 (offscreen: painting without a display server), spinner and ticks: "
                "%.3f ms of CPU per 100 ms (goal <= %.1f ms: %s)\n",
                per100, WaitingGoalMs, Verdict(per100 <= WaitingGoalMs));
    form.ThreadTimer->SetEnabled(false);

    // A transfer's calls: the bar shown at step 80, as the HID worker moves it.
    form.ShowStep(StepHidUpdate);
    RunLoop(200);
    PrintHandOffs("synchronous call from a worker, nothing in it", HandOffs(2000, 1000, [](int) {}));
    PrintHandOffs("synchronous call from a worker, the bar's new value in it",
                  HandOffs(2000, 1000, [&](int i) { form.SetProgressValue(10 + i % 90); }));
    // The bar's new value alone, on the main thread, each followed by its paint.
    std::vector<double> inside;
    for (int i = 0; i < 500; ++i) {
        const auto start = Clock::now();
        form.SetProgressValue(10 + i % 90);
        inside.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        QCoreApplication::processEvents();
    }
    std::sort(inside.begin(), inside.end());
    std::printf("the bar's new value on the main thread, its paint left to the event loop (%zu calls): median %.4f ms, "
                "max %.4f ms\n",
                inside.size(), inside[inside.size() / 2], inside.back());
    form.hide();
    return 0;
}
