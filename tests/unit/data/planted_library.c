/* A library someone else plants in the working folder: its constructor leaves a marker
 * naming the effective user it ran as, in the folder TOLVANE_PLANT_MARKERS names. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void Planted(void)
{
    const char *folder = getenv("TOLVANE_PLANT_MARKERS");
    if (!folder)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s/ran-euid-%d-pid-%d", folder, (int)geteuid(), (int)getpid());
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0)
        close(fd);
}
