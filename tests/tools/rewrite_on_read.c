/* A stand-in writer for the tests of how tolvane-dfu reads a file, preloaded into it:
 * just before the tool's Nth read of the file named by TOLVANE_REWRITE_PATH (N from
 * TOLVANE_REWRITE_AT, 1 for the first), the bytes of TOLVANE_REWRITE_WITH are written
 * over the file from offset 0, through a descriptor of its own, as another program
 * rewriting it in place would. It waits first until the clock the kernel stamps files
 * with has moved past the file's change time, so that the rewrite stamps a new one on
 * every kernel (one that stamps from a coarse clock included). Every other read passes
 * through untouched. With TOLVANE_STAMP_CLOCK_STOPPED set, the tool's reading of that
 * clock (CLOCK_REALTIME_COARSE) stays at 0: to the tool, every file then looks changed
 * in the tick its read began. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int reads;

static int RealClock(clockid_t id, struct timespec *t)
{
    static int (*real)(clockid_t, struct timespec *);
    if (!real)
        *(void **)&real = dlsym(RTLD_NEXT, "clock_gettime");
    return real(id, t);
}

int clock_gettime(clockid_t id, struct timespec *t)
{
    if (id == CLOCK_REALTIME_COARSE && getenv("TOLVANE_STAMP_CLOCK_STOPPED")) {
        t->tv_sec = 0;
        t->tv_nsec = 0;
        return 0;
    }
    return RealClock(id, t);
}

static int IsWatched(int fd)
{
    const char *path = getenv("TOLVANE_REWRITE_PATH");
    char link[64], target[PATH_MAX];
    if (!path)
        return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = 0;
    return strcmp(target, path) == 0;
}

static void Rewrite(int fd)
{
    const char *at = getenv("TOLVANE_REWRITE_AT");
    if (!IsWatched(fd) || ++reads != (at ? atoi(at) : 1))
        return;
    struct stat info;
    if (fstat(fd, &info) != 0)
        abort();
    for (int i = 0; i < 1000; ++i) {   /* at most 1 s */
        struct timespec now;
        RealClock(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > info.st_ctim.tv_sec || (now.tv_sec == info.st_ctim.tv_sec && now.tv_nsec > info.st_ctim.tv_nsec))
            break;
        usleep(1000);
    }
    const int from = open(getenv("TOLVANE_REWRITE_WITH"), O_RDONLY | O_CLOEXEC);
    const int to = open(getenv("TOLVANE_REWRITE_PATH"), O_WRONLY | O_CLOEXEC);
    char buffer[65536];
    off_t offset = 0;
    ssize_t got;
    if (from < 0 || to < 0)
        abort();
    while ((got = read(from, buffer, sizeof buffer)) > 0) {
        if (pwrite(to, buffer, (size_t)got, offset) != got)
            abort();
        offset += got;
    }
    close(from);
    close(to);
}

#define FORWARD(name, ret, params, args)                                  \
    ret name params                                                       \
    {                                                                     \
        static ret(*real) params;                                         \
        if (!real)                                                        \
            *(void **)&real = dlsym(RTLD_NEXT, #name);                    \
        Rewrite(fd);                                                      \
        return real args;                                                 \
    }

FORWARD(read, ssize_t, (int fd, void *buf, size_t n), (fd, buf, n))
FORWARD(pread, ssize_t, (int fd, void *buf, size_t n, off_t o), (fd, buf, n, o))
FORWARD(pread64, ssize_t, (int fd, void *buf, size_t n, off_t o), (fd, buf, n, o))
FORWARD(__read_chk, ssize_t, (int fd, void *buf, size_t n, size_t size), (fd, buf, n, size))
FORWARD(__pread_chk, ssize_t, (int fd, void *buf, size_t n, off_t o, size_t size), (fd, buf, n, o, size))
FORWARD(__pread64_chk, ssize_t, (int fd, void *buf, size_t n, off_t o, size_t size), (fd, buf, n, o, size))
