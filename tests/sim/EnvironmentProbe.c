// Preloaded into tolvane-sim by its command-line test. Names every setenv or putenv that
// adds a name to the environment after the process has started a thread: adding moves
// the environment to a new array and frees the old one, which another thread's getenv
// may be walking. At exit, a process that started threads says so, which shows that the
// probe was in place.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static atomic_int threadsStarted;

static void Say(const char *text, size_t length)
{
    // No stdio or allocation: the caller may be anywhere in the C library's environment code.
    while (length > 0) {
        ssize_t n = write(2, text, length);
        if (n <= 0)
            return;
        text += n;
        length -= (size_t)n;
    }
}

static void ReportAdded(const char *name, size_t length)
{
    static const char head[] = "environment-probe: ";
    static const char tail[] = " added while threads run\n";
    Say(head, sizeof head - 1);
    Say(name, length);
    Say(tail, sizeof tail - 1);
}

// Whether NAME (LENGTH bytes, not terminated) is in the environment now.
static int Present(const char *name, size_t length)
{
    for (char **entry = environ; entry != NULL && *entry != NULL; ++entry)
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=')
            return 1;
    return 0;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    static int (*next)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    if (!next)
        *(void **)(&next) = dlsym(RTLD_NEXT, "pthread_create");
    atomic_store(&threadsStarted, 1);
    return next(thread, attr, start, arg);
}

int setenv(const char *name, const char *value, int overwrite)
{
    static int (*next)(const char *, const char *, int);
    if (!next)
        *(void **)(&next) = dlsym(RTLD_NEXT, "setenv");
    if (name != NULL && atomic_load(&threadsStarted) && !Present(name, strlen(name)))
        ReportAdded(name, strlen(name));
    return next(name, value, overwrite);
}

int putenv(char *string)
{
    static int (*next)(char *);
    if (!next)
        *(void **)(&next) = dlsym(RTLD_NEXT, "putenv");
    const char *equals = strchr(string, '=');
    if (equals != NULL && atomic_load(&threadsStarted) && !Present(string, (size_t)(equals - string)))
        ReportAdded(string, (size_t)(equals - string));
    return next(string);
}

__attribute__((destructor)) static void SayThreadsRan(void)
{
    static const char text[] = "environment-probe: threads ran\n";
    if (atomic_load(&threadsStarted))
        Say(text, sizeof text - 1);
}
