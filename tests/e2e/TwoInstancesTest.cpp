// Two instances of the shipped program on one device: only one may reach it, whatever
// their working folders or users. Started at once in the same folder (a double click on
// the menu entry), in two folders of one user, and as the user beside a start as root
// with a folder of its own (as sudo makes it; through the root broker of
// tests/elevation): the other tells the user that the program is already running and
// ends, so the device receives each image once and whole.
#include "RunProgram.h"
#include "SimClient.h"
#include "TestEnvironment.h"
#include "WorldReset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
        // Root makes no folder in one of the user's: the user's own start made it.
        std::filesystem::create_directory(otherAppdata / "Tolvane");
    }

    static std::map<std::string, std::string> Env(const fs::path &folder)
    {
        return {{"APPDATA", folder.string()},
                {"HOME", folder.string()},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"TOLVANE_TRACE", "steps,dialog-autoclose=200"}};
    }

    // A start that goes to the device without a click: the press-and-hold step, which
    // no elevated restart hands over, so it counts as a plain start.
    static std::unique_ptr<testenv::RunningProgram> Start(const fs::path &folder)
    {
        return std::make_unique<testenv::RunningProgram>(
            std::vector<std::string>{TOLVANE_UPDATER_PATH, "-pointpressnhold"}, Env(folder));
    }

    // The same start as root, through the stand-in pkexec and the root broker: root's
    // environment is pkexec's, so the folder and the window's variables go through env.
    // This user cannot end a root process, so a shell of root's ends the program once
    // `stop` exists (a window at 224 would otherwise stay, and hold the device).
    static std::unique_ptr<testenv::RunningProgram> StartAsRoot(const fs::path &folder, const fs::path &stop)
    {
        std::vector<std::string> argv{"pkexec", "--disable-internal-agent", "/usr/bin/env"};
        for (const auto &[name, value] : Env(folder))
            argv.push_back(name + "=" + value);
        argv.insert(argv.end(), {"/bin/sh", "-c",
                                 "stop=$1; shift; \"$@\" & p=$!; "
                                 "while [ ! -e \"$stop\" ] && kill -0 $p 2>/dev/null; do sleep 0.1; done; "
                                 "kill $p 2>/dev/null; wait $p",
                                 "sh", stop.string(), TOLVANE_UPDATER_PATH, "-pointpressnhold"});
        return std::make_unique<testenv::RunningProgram>(argv, std::map<std::string, std::string>{});
    }

    // Until the program has ended or its route has (224 or 240).
    static bool Settled(testenv::RunningProgram &program)
    {
        if (program.WaitForExit(20) != -2)
            return true;
        const std::string output = program.Output();
        return LineIndexOf(output, "step 224 entered") >= 0 || LineIndexOf(output, "step 240 entered") >= 0;
    }

    // Tries of two starts at once on a freshly plugged device; each try must reach the
    // device once, update it, and tell the other start. Prints the figures.
    void TwoStartsReachTheDeviceOnce(const char *what,
                                     const std::function<std::unique_ptr<testenv::RunningProgram>()> &first,
                                     const std::function<std::unique_ptr<testenv::RunningProgram>()> &second,
                                     const std::function<void()> &afterTry = {})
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
            std::unique_ptr<testenv::RunningProgram> programs[2] = {first(), second()};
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
            if (afterTry) {
                afterTry();
                EXPECT_NE(programs[1]->WaitForExit(10000), -2) << "the second start did not end";
            }
        }
        std::printf("%s, %d tries: %d updated the device, %d ended with an error code in both, %d hung, %d told "
                    "the other instance it runs already, %d left the device with images other than the two "
                    "whole ones\n",
                    what, tries, updated, bothFailed, hung, told, wrongImages);
    }

    testenv::TempDir appdataDir{"tolvane-two"}, otherAppdataDir{"tolvane-two-other"};
    const fs::path appdata = appdataDir.Path(), otherAppdata = otherAppdataDir.Path();
    std::unique_ptr<sim::SimClient> world;
};

TEST_F(TwoInstancesTest, TwoPlainStartsAtOnceReachTheDeviceOnce)
{
    TwoStartsReachTheDeviceOnce(
        "two plain starts at once", [&] { return Start(appdata); }, [&] { return Start(appdata); });
}

TEST_F(TwoInstancesTest, PlainStartsInTwoFoldersReachTheDeviceOnce)
{
    TwoStartsReachTheDeviceOnce(
        "two plain starts at once, each with its own folder", [&] { return Start(appdata); },
        [&] { return Start(otherAppdata); });
}

TEST_F(TwoInstancesTest, PlainStartBesideARootStartWithAnotherFolderReachesTheDeviceOnce)
{
    const char *broker = std::getenv("TOLVANE_ELEVATION_BROKER");
    if (!broker || !*broker)
        GTEST_SKIP() << "needs the root broker (the build run as root)";
    int tries = 0;
    const auto stop = [&] { return appdata / ("stop-" + std::to_string(tries)); };
    TwoStartsReachTheDeviceOnce(
        "a plain start beside a start as root, each with its own folder", [&] { return Start(appdata); },
        [&] { return StartAsRoot(otherAppdata, stop()); },
        [&] {
            std::ofstream(stop()) << "";
            ++tries;
        });
}

}  // namespace
