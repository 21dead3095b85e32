#include "RunProgram.h"
#include "TestTime.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <algorithm>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testenv {

namespace {

// Forks and runs argv with standard error into pipeFds[1] and the environment changed
// by `env` (an empty value unsets). Returns the child's pid.
pid_t Spawn(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
            const std::string &workDir, const int pipeFds[2])
{
    pid_t child = ::fork();
    if (child != 0)
        return child;
    ::dup2(pipeFds[1], 2);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    for (const auto &[name, value] : env) {
        if (value.empty())
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0)
        ::_exit(126);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

}  // namespace

ProgramResult RunProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
                         int timeoutMs, const std::string &workDir)
{
    ProgramResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return result;
    pid_t child = Spawn(argv, env, workDir, pipeFds);
    ::close(pipeFds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testtime::Ms(timeoutMs));
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(child, SIGKILL);
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.errorOutput.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

std::vector<std::string> LinesWith(const std::string &text, const std::string &needle)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos)
            lines.push_back(line);
    return lines;
}

int LineIndexOf(const std::string &text, const std::string &needle)
{
    std::istringstream in(text);
    std::string line;
    int index = 0;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos)
            return index;
        ++index;
    }
    return -1;
}

}  // namespace testenv

namespace testenv {

RunningProgram::RunningProgram(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return;
    pid_ = Spawn(argv, env, "", pipeFds);
    ::close(pipeFds[1]);
    fd_ = pipeFds[0];
}

RunningProgram::~RunningProgram()
{
    if (pid_ > 0 && exitCode_ == -3) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0)
        ::close(fd_);
}

bool RunningProgram::Pump(int timeoutMs)
{
    if (fd_ < 0)
        return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r <= 0)
        return r == 0 || errno == EINTR;
    char buffer[4096];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool RunningProgram::WaitForLine(const std::string &needle, int timeoutMs, const std::string &unless)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testtime::Ms(timeoutMs));
    // From the start of the line under way: npos + 1 wraps to 0 when there is none.
    const std::size_t begun = output_.rfind('\n') + 1;
    for (;;) {
        if (LineIndexOf(output_, needle) >= 0)
            return true;
        if (!unless.empty() && output_.find(unless, begun) != std::string::npos)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Pump(static_cast<int>(std::min<long>(left.count(), 100))))
            return LineIndexOf(output_, needle) >= 0;
    }
}

int RunningProgram::WaitForExit(int timeoutMs)
{
    if (exitCode_ != -3)
        return exitCode_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(testtime::Ms(timeoutMs));
    while (std::chrono::steady_clock::now() < deadline) {
        Pump(20);
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            for (int i = 0; i < 100 && fd_ >= 0 && Pump(5); ++i) {
            }
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return exitCode_;
        }
    }
    return -2;
}

std::string RunningProgram::Output() const
{
    return output_;
}

}  // namespace testenv
