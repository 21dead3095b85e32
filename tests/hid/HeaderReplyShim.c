/* A HIDAPI for one test: forwards every call to the real library (TOLVANE_REAL_HIDAPI)
 * and changes the reply to each image header (the report after a boot command) in bytes
 * 2-7 only, as a device may answer "AC AC" followed by anything. Each change is noted on
 * standard error. The simulated device cannot answer a header that way itself. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void *real;
static int headerNext, alterNext;

/* The function of that name in the real library, as a plain pointer to be converted
 * through memcpy (ISO C has no cast from an object pointer to a function pointer). */
static void *Real(const char *name)
{
    if (!real) {
        const char *path = getenv("TOLVANE_REAL_HIDAPI");
        real = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
        if (!real) {
            fprintf(stderr, "header reply shim: no real HIDAPI\n");
            abort();
        }
    }
    return dlsym(real, name);
}

#define BIND(f, name)                 \
    do {                              \
        void *p_ = Real(name);        \
        memcpy(&(f), &p_, sizeof(f)); \
    } while (0)

#define FORWARD(ret, name, params, args) \
    ret name params                     \
    {                                   \
        ret(*f) params;                 \
        BIND(f, #name);                 \
        return f args;                  \
    }

FORWARD(int, hid_init, (void), ())
FORWARD(int, hid_exit, (void), ())
FORWARD(void *, hid_enumerate, (unsigned short v, unsigned short p), (v, p))
FORWARD(void *, hid_open, (unsigned short v, unsigned short p, const void *s), (v, p, s))
FORWARD(int, hid_set_nonblocking, (void *d, int on), (d, on))

void hid_free_enumeration(void *list)
{
    void (*f)(void *);
    BIND(f, "hid_free_enumeration");
    f(list);
}

void hid_close(void *d)
{
    void (*f)(void *);
    BIND(f, "hid_close");
    f(d);
}

int hid_write(void *d, const unsigned char *data, size_t n)
{
    int (*f)(void *, const unsigned char *, size_t);
    BIND(f, "hid_write");
    if (n >= 10 && data[1] == 0xDA && data[2] == 0 && data[3] == 0 && data[4] == 0) {
        if (memcmp(data + 5, "BOOT", 4) == 0) {
            headerNext = 1;
        } else if (headerNext) {
            headerNext = 0;
            alterNext = 1;
        }
    }
    return f(d, data, n);
}

static int Altered(unsigned char *data, int got)
{
    if (got >= 8 && alterNext) {
        static const unsigned char tail[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
        alterNext = 0;
        memcpy(data + 2, tail, sizeof tail);
        fprintf(stderr, "header reply altered\n");
    }
    return got;
}

int hid_read(void *d, unsigned char *data, size_t n)
{
    int (*f)(void *, unsigned char *, size_t);
    BIND(f, "hid_read");
    return Altered(data, f(d, data, n));
}

int hid_read_timeout(void *d, unsigned char *data, size_t n, int ms)
{
    int (*f)(void *, unsigned char *, size_t, int);
    BIND(f, "hid_read_timeout");
    return Altered(data, f(d, data, n, ms));
}
