// The diagnostic log keeps nothing on disk: its results, and that no file ever appears.
#include "Logger.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(Logger, ResultsAndNoFile)
{
    EXPECT_EQ(LogWrite("before any open"), 1);
    auto folder = testenv::MakeTempDir("tolvane-log");
    EXPECT_EQ(LogOpen((folder / "log.txt").string()), 1);
    EXPECT_EQ(LogOpen((folder / "missing" / "log.txt").string()), 1);
    EXPECT_EQ(LogWrite("a message"), 1);
    EXPECT_EQ(LogClose(), 0);
    EXPECT_FALSE(fs::exists(folder / "log.txt"));
    EXPECT_FALSE(fs::exists(folder / "missing"));
}
