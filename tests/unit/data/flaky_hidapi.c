/* A stand-in HIDAPI whose hid_init fails the first time a process calls it and succeeds
 * afterwards: the library is unloaded between the two tries, so the first failure is
 * remembered in a file named after the process, in TOLVANE_FLAKY_STATE. No devices. */
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int hid_init(void)
{
    const char *folder = getenv("TOLVANE_FLAKY_STATE");
    if (!folder)
        return 0;
    char path[4096];
    snprintf(path, sizeof path, "%s/failed-once-%d", folder, (int)getpid());
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0; /* failed before: succeed now */
    close(fd);
    return -1;
}
int hid_exit(void) { return 0; }
void *hid_enumerate(unsigned short v, unsigned short p) { (void)v; (void)p; return NULL; }
void hid_free_enumeration(void *d) { (void)d; }
void *hid_open(unsigned short v, unsigned short p, const void *s) { (void)v; (void)p; (void)s; return NULL; }
int hid_write(void *d, const unsigned char *b, size_t n) { (void)d; (void)b; (void)n; return -1; }
int hid_read(void *d, unsigned char *b, size_t n) { (void)d; (void)b; (void)n; return -1; }
int hid_read_timeout(void *d, unsigned char *b, size_t n, int ms) { (void)d; (void)b; (void)n; (void)ms; return -1; }
int hid_set_nonblocking(void *d, int on) { (void)d; (void)on; return -1; }
void hid_close(void *d) { (void)d; }
