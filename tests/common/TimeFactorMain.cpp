// Prints the test time factor (TestTime.h), for test scripts that are no C++ programs.
#include "TestTime.h"

#include <cstdio>

int main()
{
    std::printf("%g\n", testtime::Factor());
    return 0;
}
