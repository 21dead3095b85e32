// Pure rules of the window's start-up: the version code and the program path taken
// from the command line.
#include "Main.h"

#include <gtest/gtest.h>

TEST(WindowsVersion, CodeForMajorAndMinor)
{
    struct Case {
        unsigned major, minor;
        int code;
    };
    for (Case c : {Case{6, 1, 61}, Case{6, 2, 62}, Case{10, 0, 100}, Case{5, 1, 50}, Case{6, 0, 60},
                   Case{6, 3, 63}, Case{6, 4, 63}, Case{7, 0, 100}}) {
        EXPECT_EQ(WindowsVersionCodeFor(c.major, c.minor), c.code) << c.major << "." << c.minor;
    }
}

TEST(ProgramPath, TakenFromTheCommandLine)
{
    struct Case {
        const char *commandLine;
        const char *path;
    };
    for (Case c : {
             // ".EXE" in capitals is found through the lower-cased copy; the case is kept.
             Case{"\"C:\\Program Files\\Tolvane\\UPDATER.EXE\" -pointerase", "\"C:\\Program Files\\Tolvane\\UPDATER.EXE\""},
             Case{"\"C:\\t\\updater.exe\"", "\"C:\\t\\updater.exe\""},
             // Without a leading quote: the path with a lone closing quote.
             Case{"C:\\t\\Updater.Exe -pointdriver", "C:\\t\\Updater.Exe\""},
             // Without ".exe": the first three characters and a quote.
             Case{"/usr/bin/tolvane-updater -x", "/us\""},
             Case{"ab", "ab\""},
         }) {
        EXPECT_EQ(ProgramPathFromCommandLine(c.commandLine), c.path) << c.commandLine;
    }
}
