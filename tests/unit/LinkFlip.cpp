// What the owner of a folder can do while a root process walks a path through it: over
// and over, swap each NAME with a symbolic link to TARGET/NAME, by an atomic exchange of
// the two entries, so that NAME is the real entry one moment and the link the next.
// Runs until killed; reports on standard error how many exchanges it made.
//
//   link-flip DIR TARGET NAME...
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdio.h>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: link-flip DIR TARGET NAME...\n");
        return 2;
    }
    const std::string dir = argv[1], target = argv[2];
    std::vector<std::string> names(argv + 3, argv + argc);
    for (const std::string &name : names) {
        const std::string link = dir + "/" + name + ".link";
        ::unlink(link.c_str());
        if (::symlink((target + "/" + name).c_str(), link.c_str()) != 0) {
            std::perror("symlink");
            return 2;
        }
    }
    unsigned long flips = 0, failures = 0;
    std::fprintf(stderr, "flipping\n");
    std::fflush(stderr);
    for (;;) {
        for (const std::string &name : names) {
            const std::string real = dir + "/" + name, link = real + ".link";
            if (::renameat2(AT_FDCWD, real.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0)
                ++flips;
            else
                ++failures;
        }
        if ((flips + failures) % 5000 == 0) {
            std::fprintf(stderr, "flips %lu failures %lu\n", flips, failures);
            std::fflush(stderr);
        }
    }
}
