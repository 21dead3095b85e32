// The main thread's cost of one ThreadTimer tick at step 16 with no device attached:
// the device-instance presence test and the libusb probe for the boot loader, on the
// real window. Prints figures; never fails on speed.
#include "Main.h"
#include "TestEnvironment.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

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
        auto start = std::chrono::steady_clock::now();
        form.ThreadTimerTimer();
        auto end = std::chrono::steady_clock::now();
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
                "max %.0f us; target median <= 1000 us -> %s\n",
                Ticks, median, p90, us.back(), median <= 1000 ? "met" : "NOT met");
    return 0;
}
