// What the stand-in pkexec becomes once the root broker has started the program:
// this process (the caller's child, which pkexec's process would be) waits for the
// broker's "exit STATUS" on the descriptor it was given and ends with that status,
// so the caller sees the program's exit as it would from the real pkexec.
#include "BrokerProtocol.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: elevation-waiter FD\n");
        return 127;
    }
    const int fd = std::atoi(argv[1]);
    std::string line;
    while (elevation::ReadLine(fd, line, -1)) {
        if (line.starts_with("exit "))
            return std::atoi(line.c_str() + 5);
    }
    std::fprintf(stderr, "elevation-waiter: the broker went away before the program ended\n");
    return 127;
}
