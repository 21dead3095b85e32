#include "TestTime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include <sched.h>

namespace testtime {

namespace {

double SanitizerFactor()
{
#if defined(__SANITIZE_THREAD__)
    return 3;
#elif defined(__SANITIZE_ADDRESS__)
    return 2;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 3;
#elif __has_feature(address_sanitizer)
    return 2;
#else
    return 1;
#endif
#else
    return 1;
#endif
}

double MachineFactor()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cpus <= 2)
        return 2;
    if (cpus <= 4)
        return 1.5;
    return 1;
}

double Decide()
{
    if (const char *given = std::getenv("TOLVANE_TEST_TIME_FACTOR"); given != nullptr && *given != '\0') {
        char *end = nullptr;
        const double value = std::strtod(given, &end);
        if (end != given && *end == '\0' && value > 0 && std::isfinite(value))
            return value;
        std::fprintf(stderr, "TOLVANE_TEST_TIME_FACTOR=%s is no number above 0; ignored\n", given);
    }
    return SanitizerFactor() * MachineFactor();
}

}  // namespace

double Factor()
{
    static const double factor = Decide();
    return factor;
}

int Ms(int ms)
{
    const double stretched = std::ceil(ms * Factor());
    return stretched >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                        : static_cast<int>(stretched);
}

bool WaitUntil(const std::function<bool()> &done, int boundMs, int everyMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms(boundMs));
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    return true;
}

}  // namespace testtime
