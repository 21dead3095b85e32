// A boot loader this user may not open (what a missing driver looks like), and the
// service tool tolvane-dfu run against the simulated boot loader as staff would run it.
#include "DfuWorld.h"
#include "HexText.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

using namespace dfutest;

namespace {

class Access : public DfuWorld {};

TEST_F(Access, NodeThisUserMayNotOpen)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens any node; this group runs as an ordinary user";
    World().Command("deny dfu");
    Mark();
    EXPECT_EQ(CheckDfuAccess(), kDfuOpenFailed);
    EXPECT_EQ(CallNames(), (Seq{"init", "get_device_list", "open", "free_device_list", "exit"}));
    EXPECT_GE(FindDfuDevice(), 0) << "the probe only lists, so it still finds the device";
    EXPECT_EQ(CheckMemsMarker(), kDfuOpenFailed);
    EXPECT_EQ(EraseSectors(0, 1), kDfuOpenFailed);
    EXPECT_TRUE(DeviceRequests().empty());
    World().Command("grant dfu");
    EXPECT_EQ(CheckDfuAccess(), 1);
}

struct ToolRun {
    int status;
    std::string output;
};

ToolRun RunTool(const std::string &arguments)
{
    ToolRun run{-1, ""};
    FILE *pipe = popen((std::string(TOLVANE_DFU_TOOL) + " --libusb " TOLVANE_SYSTEM_LIBUSB " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        run.output += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Tool : public DfuWorld {
protected:
    void SetUp() override
    {
        DfuWorld::SetUp();
        if (IsSkipped())
            return;
        char folder[] = "/tmp/dfu-tool-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir = folder;
        image = hextext::Pattern(6000, 12);
        hex = dir + "/image.hex";
        std::ofstream(hex) << hextext::Image(image, "\r\n");
    }
    void TearDown() override
    {
        if (!dir.empty()) {
            std::error_code error;
            std::filesystem::remove_all(dir, error);
            EXPECT_FALSE(error) << "cannot remove " << dir << ": " << error.message();
        }
        DfuWorld::TearDown();
    }
    std::string dir, hex;
    std::vector<std::uint8_t> image;
};

TEST_F(Tool, OperationsOneAfterAnother)
{
    FillFlash(kMemsMarkerAddress, 4, 0xFF);
    SetFlash(kMemsSourceAddress, hextext::Pattern(64, 3));
    const ToolRun run = RunTool("check mems save-mems mems erase 0 1 program " + hex + " leave");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char *line : {"CheckDfuAccess: 1 (", "CheckMemsMarker: 0 (", "SaveMemsRecord: 1 (", "CheckMemsMarker: 1 (",
                             "EraseSectors: 5 (", "LoadHexImage: 6000 (", "ProgramImage: 1 (", "LeaveDfu: 1 ("})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << " missing from:\n" << run.output;
    EXPECT_EQ(Flash(0x08000000, image.size()), image);
    EXPECT_EQ(Flash(kMemsRecordAddress, 64), hextext::Pattern(64, 3));
}

TEST_F(Tool, WholePassInTheWorkersOrder)
{
    SetFlash(kMemsMarkerAddress, {'M', 'E', 'M', 'S'});
    Mark();
    const ToolRun run = RunTool("pass " + hex);
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("pass succeeded"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("SaveMemsRecord"), std::string::npos) << "the marker is in place";
    EXPECT_EQ(Flash(0x08000000, image.size()), image);
}

TEST_F(Tool, FailuresExitNonZeroWithTheirMeaning)
{
    World().Command("fault dfu stall match=ERASE after=1");
    ToolRun run = RunTool("erase 0 1 leave");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("EraseSectors: -9 (an erase command failed: LIBUSB_ERROR_PIPE)"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("LeaveDfu"), std::string::npos) << "stops at the first failure";

    World().Command("clear-faults dfu");
    SetFlash(kMemsMarkerAddress, {'M', 'E', 'M', 'S'});
    std::ofstream(dir + "/bad.hex") << ":0400000001\n";
    run = RunTool("pass " + dir + "/bad.hex");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("pass failed: 0x0091"), std::string::npos) << run.output;

    Unplug("dfu1");
    run = RunTool("check");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find("CheckDfuAccess: -1 (no boot loader attached)"), std::string::npos) << run.output;
}

TEST_F(Tool, CommandLine)
{
    ToolRun run = RunTool("--help");
    EXPECT_EQ(run.status, 0);
    for (const char *word : {"probe", "check", "mems", "save-mems", "erase FIRST LAST", "load FILE.hex", "program FILE.hex",
                             "leave", "pass FILE.hex", "verify-hex", "--libusb", "Exit status"})
        EXPECT_NE(run.output.find(word), std::string::npos) << word;
    EXPECT_EQ(RunTool("").status, 2);
    EXPECT_EQ(RunTool("erase 1").status, 2);
    EXPECT_EQ(RunTool("erase one two").status, 2);
    EXPECT_EQ(RunTool("frobnicate").status, 2);
    EXPECT_EQ(RunTool("program /nonexistent.hex").status, 2);
    EXPECT_EQ(std::system((std::string(TOLVANE_DFU_TOOL) + " --libusb /nonexistent.so check >/dev/null 2>&1").c_str()) >> 8, 3);
}

}  // namespace
