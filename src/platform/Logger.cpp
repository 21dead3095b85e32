#include "Logger.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {
std::mutex failureLock;
std::string lastFailure;
}  // namespace

int LogOpen(const std::string &)
{
    return 1;
}

int LogWrite(const std::string &message)
{
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    // One fprintf per message keeps lines from two threads whole.
    std::fprintf(stderr, "%s.%03d %s\n", stamp, static_cast<int>(millis), message.c_str());
    return 1;
}

// No file was opened, so none is closed.
int LogClose()
{
    return 0;
}

void LogFailure(const std::string &message)
{
    {
        std::lock_guard<std::mutex> guard(failureLock);
        lastFailure = message;
    }
    LogWrite(message);
}

bool FailureLogged()
{
    std::lock_guard<std::mutex> guard(failureLock);
    return !lastFailure.empty();
}

std::string TakeLoggedFailure()
{
    std::lock_guard<std::mutex> guard(failureLock);
    std::string taken;
    taken.swap(lastFailure);
    return taken;
}
