// Two instances of the shipped program started at once on the same device and working
// folder (a double click on the menu entry): only one may reach the device. The other
// tells the user that the program is already running and ends, so the device receives
// each image once and whole.
#include "RunProgram.h"
#include "SimClient.h"
#include "TestEnvironment.h"
#include "WorldReset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testenv::LineIndexOf;

namespace {

const char *const kAlreadyRunningBox = "dialog: Tolvane Aktualizator: Program Tolvane Aktualizator jest już uruchomiony.";

class TwoInstancesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim";
        world = std::make_unique<sim::SimClient>();
        appdata = testenv::MakeTempDir("tolvane-two");
    }

    // A start that goes to the device without a click: the press-and-hold step, which
    // no elevated restart hands over, so it counts as a plain start.
    std::unique_ptr<testenv::RunningProgram> Start()
    {
        return std::make_unique<testenv::RunningProgram>(
            std::vector<std::string>{TOLVANE_UPDATER_PATH, "-pointpressnhold"},
            std::map<std::string, std::string>{{"APPDATA", appdata.string()},
                                               {"HOME", appdata.string()},
                                               {"QT_QPA_PLATFORM", "offscreen"},
                                               {"TOLVANE_TRACE", "steps,dialog-autoclose=200"}});
    }

    // Until the program has ended or its route has (224 or 240).
    static bool Settled(testenv::RunningProgram &program)
    {
        if (program.WaitForExit(20) != -2)
            return true;
        const std::string output = program.Output();
        return LineIndexOf(output, "step 224 entered") >= 0 || LineIndexOf(output, "step 240 entered") >= 0;
    }

    std::unique_ptr<sim::SimClient> world;
    fs::path appdata;
};

TEST_F(TwoInstancesTest, TwoPlainStartsAtOnceReachTheDeviceOnce)
{
    int tries = 3;
    if (const char *n = std::getenv("TOLVANE_TWO_INSTANCE_TRIES"))
        tries = std::max(1, std::atoi(n));
    int updated = 0, bothFailed = 0, hung = 0, told = 0, wrongImages = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        e2e::ResetWorld(*world);
        world->Command("plug hid");
        const std::size_t imagesBefore = world->HidImages().size();
        std::unique_ptr<testenv::RunningProgram> programs[2] = {Start(), Start()};
        bool settled[2] = {false, false};
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        while (!(settled[0] && settled[1]) && Clock::now() < deadline)
            for (int i = 0; i < 2; ++i)
                settled[i] = settled[i] || Settled(*programs[i]);

        int reached224 = 0, reached240 = 0, notices = 0, reachedDevice = 0;
        for (int i = 0; i < 2; ++i) {
            const std::string output = programs[i]->Output();
            reached224 += LineIndexOf(output, "step 224 entered") >= 0 ? 1 : 0;
            reached240 += LineIndexOf(output, "step 240 entered") >= 0 ? 1 : 0;
            const bool notice = LineIndexOf(output, kAlreadyRunningBox) >= 0;
            notices += notice ? 1 : 0;
            reachedDevice += LineIndexOf(output, "HID instance created") >= 0 ? 1 : 0;
            if (notice) {
                // Told, and gone without a window, a library or a file of the folder.
                EXPECT_EQ(programs[i]->WaitForExit(5000), 0) << output;
                for (const char *line : {"hidapi", "libusb", "HID instance", "entered"})
                    EXPECT_EQ(LineIndexOf(output, line), -1) << line << ":\n" << output;
            }
        }
        const auto images = world->HidImages();
        const bool imagesRight = images.size() == imagesBefore + 2 &&
                                 images[imagesBefore] == testenv::ResourceBytes("FWCLEARED") &&
                                 images[imagesBefore + 1] == testenv::ResourceBytes("FWWF");
        updated += reached224 > 0 ? 1 : 0;
        bothFailed += reached240 == 2 ? 1 : 0;
        hung += !(settled[0] && settled[1]) ? 1 : 0;
        told += notices == 1 ? 1 : 0;
        wrongImages += imagesRight ? 0 : 1;
        EXPECT_EQ(notices, 1) << programs[0]->Output() << "----\n" << programs[1]->Output();
        EXPECT_EQ(reachedDevice, 1);
        EXPECT_EQ(reached224, 1);
        EXPECT_EQ(reached240, 0);
        EXPECT_TRUE(imagesRight) << "images since the start: " << images.size() - imagesBefore;
    }
    std::printf("two plain starts at once, %d tries: %d updated the device, %d ended with an error code in both, "
                "%d hung, %d told the other instance it runs already, %d left the device with images other "
                "than the two whole ones\n",
                tries, updated, bothFailed, hung, told, wrongImages);
}

}  // namespace
