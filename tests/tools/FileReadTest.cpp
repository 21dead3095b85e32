// How tolvane-dfu reads an image file: a file that another program rewrites in place
// while the tool reads it is refused, so that no copy made of it is part one version,
// part another. The writer is a stand-in preloaded into the tool (rewrite_on_read.c),
// which rewrites the file at a chosen read; the tool's own verify-hex --copy-to shows
// what it took the file to be.
#include "HexText.h"
#include "RunProgram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

void Write(const fs::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FileRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("tolvane-file-read-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / "image.hex";
        Write(file, first);
        file = fs::canonical(file);
    }
    void TearDown() override { fs::remove_all(dir); }

    // verify-hex of the file with a copy, the file rewritten with `with` before the
    // tool's read number `at`.
    testenv::ProgramResult CopyWhileRewritten(const std::string &with, int at, bool clockStopped = false)
    {
        Write(dir / "with.hex", with);
        // A tool built with AddressSanitizer accepts the preload ahead of its runtime.
        const char *asan = std::getenv("ASAN_OPTIONS");
        return testenv::RunProgram({TOLVANE_DFU_TOOL, "verify-hex", file.string(), "--copy-to", (dir / "copy.hex").string()},
                                   {{"LD_PRELOAD", TOLVANE_REWRITE_ON_READ},
                                    {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
                                    {"TOLVANE_REWRITE_PATH", file.string()},
                                    {"TOLVANE_REWRITE_WITH", (dir / "with.hex").string()},
                                    {"TOLVANE_REWRITE_AT", std::to_string(at)},
                                    {"TOLVANE_STAMP_CLOCK_STOPPED", clockStopped ? "1" : ""}});
    }

    fs::path dir, file;
    // Two versions of one image of the same length: more than the tool reads at once
    // (64 KiB), every line of either a valid record, so a mix of the two passes the check.
    std::string first = hextext::Image(hextext::Pattern(0x8000, 1));
    std::string second = hextext::Image(hextext::Pattern(0x8000, 2));
};

TEST_F(FileRead, VersionsAreOneLengthAndMoreThanOneRead)
{
    ASSERT_EQ(first.size(), second.size());
    ASSERT_GT(first.size(), 65536u);
}

// Rewritten in place at the same length between the tool's first and second read of
// it: what the tool read is a mix. Refused, with a line that says why, and no copy.
TEST_F(FileRead, RewrittenInPlaceWhileReadIsRefused)
{
    const auto run = CopyWhileRewritten(second, 2);
    EXPECT_EQ(run.exitCode, 2) << run.errorOutput;
    EXPECT_NE(run.errorOutput.find("tolvane-dfu: cannot read " + file.string() +
                                   ": it changed while it was read (its size or change time moved)"),
              std::string::npos)
        << run.errorOutput;
    EXPECT_FALSE(fs::exists(dir / "copy.hex")) << "a copy was made of a file that changed";
    EXPECT_EQ(Read(file), second) << "the stand-in did not rewrite it";
}

// Rewritten before the first read, after the tool looked at it: its change time moved
// all the same. And a file that grows while it is read.
TEST_F(FileRead, RewrittenBeforeTheFirstReadOrGrownIsRefused)
{
    for (const auto &[with, at] : {std::pair{second, 1}, std::pair{first + first, 2}}) {
        SCOPED_TRACE("read " + std::to_string(at) + ", " + std::to_string(with.size()) + " bytes");
        Write(file, first);
        fs::remove(dir / "copy.hex");
        const auto run = CopyWhileRewritten(with, at);
        EXPECT_EQ(run.exitCode, 2) << run.errorOutput;
        EXPECT_NE(run.errorOutput.find("it changed while it was read"), std::string::npos) << run.errorOutput;
        EXPECT_FALSE(fs::exists(dir / "copy.hex"));
    }
}

// The same stand-in armed for a read that never comes: the file holds still, and the
// tool copies it as it is.
TEST_F(FileRead, FileThatHoldsStillIsCopied)
{
    const auto run = CopyWhileRewritten(second, 100);
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(Read(dir / "copy.hex"), first);
}

// A file changed in the tick its read began (here: every file, the clock the tool reads
// stopped) may change again without a new change time: the tool reads it once more and
// takes it only when both reads are alike. Rewritten at the second read's start
// (the first read took three: 64 KiB, the rest, the end), it is refused, though its size
// and times looked the same after the first read; left alone, it is copied.
TEST_F(FileRead, FileChangedInTheTickItsReadBeganIsReadTwice)
{
    auto run = CopyWhileRewritten(second, 4, true);
    EXPECT_EQ(run.exitCode, 2) << run.errorOutput;
    EXPECT_NE(run.errorOutput.find("it changed while it was read"), std::string::npos) << run.errorOutput;
    EXPECT_FALSE(fs::exists(dir / "copy.hex"));
    EXPECT_EQ(Read(file), second) << "the stand-in did not rewrite it";

    Write(file, first);
    run = CopyWhileRewritten(second, 100, true);
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(Read(dir / "copy.hex"), first);
}

}  // namespace
