/*
 * Runs child programs and collects what they print, and supplies the tests with elapsed time,
 * repeatable random bytes, whole-file reads and writes and temporary folders. Run builds the
 * arguments and environment, spawns the child with both output streams on one pipe, reads until
 * the pipe ends, then reaps the child and folds its wait status into one number. The parent must
 * close its own write end before reading, or the end of the output would never arrive.
 */
#include "SimTestSupport.h"
#include "TestTime.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace simtest {

double MsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

RunResult Run(const std::vector<std::string> &argv, int boundMs, const std::vector<std::string> &extraEnv)
{
    const int timeoutMs = testtime::Ms(boundMs);
    RunResult r;
    int pipefd[2];
    // Close-on-exec drops the original pipe ends in the child; only the copies made on descriptors
    // 1 and 2 stay open there.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        bool replaced = false;
        // Names are compared up to and including the '=', so an extra "A=1" replaces "A=0" but
        // leaves "AB=0" alone.
        for (const auto &x : extraEnv)
            if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) replaced = true;
        if (!replaced) envStore.push_back(entry);
    }
    for (const auto &e : extraEnv) envStore.push_back(e);
    std::vector<char *> env;
    // Pointers are taken only once envStore is complete, because a growing vector may move its
    // strings and leave earlier pointers dangling.
    for (auto &e : envStore) env.push_back(e.data());
    env.push_back(nullptr);

    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    // The spawn call returns its error number instead of setting errno. On failure the status
    // keeps its initial -1.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        r.output = std::string("cannot start ") + argv[0] + ": " + std::strerror(rc);
        return r;
    }
    char buf[4096];
    bool killed = false;
    for (;;) {
        int left = timeoutMs - static_cast<int>(MsSince(t0));
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
            r.output += "\n[killed after " + std::to_string(timeoutMs) + " ms]\n";
        }
        pollfd p{pipefd[0], POLLIN, 0};
        // After the kill the remaining time is zero or negative, and a negative timeout would make
        // poll wait without limit, so it becomes 100 ms.
        int n = poll(&p, 1, left > 0 ? left : 100);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) continue;
        ssize_t got = read(pipefd[0], buf, sizeof(buf));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        r.output.append(buf, static_cast<size_t>(got));
    }
    close(pipefd[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.ms = MsSince(t0);
    // A child ended by SIGKILL, signal 9, gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
    return r;
}

bool WaitUntil(const std::function<bool()> &done, int timeoutMs)
{
    return testtime::WaitUntil(done, timeoutMs, 5);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    // The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on
    // each run.
    for (auto &b : out) b = static_cast<uint8_t>(gen());
    return out;
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string TempDir(const std::string &prefix)
{
    const char *base = std::getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, terminated copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    char *dir = mkdtemp(buf.data());
    return dir != nullptr ? dir : "";
}

}  // namespace simtest
