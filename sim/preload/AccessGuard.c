// Preloaded before umockdev's preload into programs that run inside the world. An open
// of an emulated device node that the kernel would refuse (no read or write permission)
// is refused here, before umockdev's open wrapper sees it: umockdev 0.17 keeps a slot of
// its fixed 50-entry table for every failed open of an emulated node and aborts the
// program once the table is full, which a program retrying a denied device reaches
// within seconds.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The world's device nodes: what its `deny` and `grant` are about.
static int WorldNode(const char *path)
{
    return strncmp(path, "/dev/bus/usb/", 13) == 0 || strncmp(path, "/dev/hidraw", 11) == 0;
}

static int Refused(const char *path, int flags)
{
    if (!path || strncmp(path, "/dev/", 5) != 0)
        return 0;
    int wanted = (flags & O_ACCMODE) == O_RDONLY ? R_OK : (flags & O_ACCMODE) == O_WRONLY ? W_OK : (R_OK | W_OK);
    int saved = errno;
    // access() and stat() are umockdev's wrappers: they look at the node in the emulated /dev.
    int refused = access(path, wanted) != 0 && errno == EACCES;
    // A node the world denies is the kernel's root-owned node of mode 0644: closed to
    // every user but root. The node's file here belongs to whoever runs the world, who
    // may be the very user of the program (tests run unprivileged), so its other-users
    // bits decide for everyone but root.
    struct stat st;
    if (!refused && geteuid() != 0 && WorldNode(path) && stat(path, &st) == 0) {
        mode_t need = ((wanted & R_OK) ? S_IROTH : 0) | ((wanted & W_OK) ? S_IWOTH : 0);
        refused = (st.st_mode & need) != need;
    }
    errno = saved;
    return refused;
}

static mode_t ModeArgument(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

#define GUARDED_OPEN(name)                                                       \
    int name(const char *path, int flags, ...)                                   \
    {                                                                            \
        static int (*next)(const char *, int, ...);                              \
        va_list ap;                                                              \
        va_start(ap, flags);                                                     \
        mode_t mode = ModeArgument(flags, ap);                                   \
        va_end(ap);                                                              \
        if (Refused(path, flags)) {                                              \
            errno = EACCES;                                                      \
            return -1;                                                           \
        }                                                                        \
        if (!next)                                                               \
            *(void **)(&next) = dlsym(RTLD_NEXT, #name);                        \
        return next(path, flags, mode);                                          \
    }

GUARDED_OPEN(open)
GUARDED_OPEN(open64)

#define GUARDED_OPEN2(name)                                                      \
    int name(const char *path, int flags)                                        \
    {                                                                            \
        static int (*next)(const char *, int);                                   \
        if (Refused(path, flags)) {                                              \
            errno = EACCES;                                                      \
            return -1;                                                           \
        }                                                                        \
        if (!next)                                                               \
            *(void **)(&next) = dlsym(RTLD_NEXT, #name);                        \
        return next(path, flags);                                                \
    }

GUARDED_OPEN2(__open_2)
GUARDED_OPEN2(__open64_2)

#define GUARDED_OPENAT(name)                                                     \
    int name(int dirfd, const char *path, int flags, ...)                        \
    {                                                                            \
        static int (*next)(int, const char *, int, ...);                         \
        va_list ap;                                                              \
        va_start(ap, flags);                                                     \
        mode_t mode = ModeArgument(flags, ap);                                   \
        va_end(ap);                                                              \
        if (Refused(path, flags)) {                                              \
            errno = EACCES;                                                      \
            return -1;                                                           \
        }                                                                        \
        if (!next)                                                               \
            *(void **)(&next) = dlsym(RTLD_NEXT, #name);                        \
        return next(dirfd, path, flags, mode);                                   \
    }

GUARDED_OPENAT(openat)
GUARDED_OPENAT(openat64)
