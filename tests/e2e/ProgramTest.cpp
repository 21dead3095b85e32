// The program as shipped: the real binary, as an ordinary user, on an X display
// (Xvfb), with its embedded libraries extracted as in production, against the
// simulated device. A person's clicks are made with xdotool.
#include "Platform.h"
#include "RunProgram.h"
#include "TestTime.h"
#include "SimClient.h"
#include "WorldReset.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim";
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
        world = std::make_unique<sim::SimClient>();
        e2e::ResetWorld(*world);
        if (::geteuid() == 0)
            testenv::HandOver(appdata, 65534);
    }

    // Starts the updater as "nobody" when the test runs as root.
    std::unique_ptr<testenv::RunningProgram> Start()
    {
        std::vector<std::string> argv;
        if (::geteuid() == 0)
            argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back(TOLVANE_UPDATER_PATH);
        return std::make_unique<testenv::RunningProgram>(
            argv, std::map<std::string, std::string>{{"APPDATA", appdata.string()},
                                                     {"TOLVANE_TRACE", "steps"},
                                                     {"QT_QPA_PLATFORM", "xcb"},
                                                     {"HOME", appdata.string()}});
    }

    // A person's click on "Dalej >" or the other button under the picture.
    static void Click(int x, int y)
    {
        std::string command = "xdotool search --sync --onlyvisible --name 'Tolvane Aktualizator' | head -n 1 | "
                              "xargs -I{} xdotool mousemove --window {} " +
                              std::to_string(x) + " " + std::to_string(y) + " click 1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    static void ClickButton1() { Click(569, 416); }

    testenv::TempDir appdataDir{"tolvane-e2e"};
    const fs::path appdata = appdataDir.Path();
    std::unique_ptr<sim::SimClient> world;
};

TEST_F(ProgramTest, PlainRouteAsShipped)
{
    auto program = Start();
    ASSERT_TRUE(program->WaitForLine("step 0 entered", 10000)) << program->Output();
    // Give the window time to settle once it is mapped (Click waits for that).
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(500)));
    ClickButton1();
    ASSERT_TRUE(program->WaitForLine("step 16 entered", 5000)) << program->Output();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    world->Command("plug hid");
    ASSERT_TRUE(program->WaitForLine("step 80 entered", 3000)) << program->Output();
    ASSERT_TRUE(program->WaitForLine("step 224 entered", 120000)) << program->Output();

    auto images = world->HidImages();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(images[0] == testenv::ResourceBytes("FWCLEARED"));
    EXPECT_TRUE(images[1] == testenv::ResourceBytes("FWWF"));

    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(300)));
    ClickButton1();  // "Zakończ"
    EXPECT_EQ(program->WaitForExit(10000), 0) << program->Output();
    const fs::path folder = appdata / "Tolvane";
    for (const char *file : {"hidapi.dll", "libusb.dll", "driver-installer.exe", "log.txt"})
        EXPECT_FALSE(fs::exists(folder / file)) << file;
}

TEST_F(ProgramTest, ClosingWhileTheWorkerWaitsOnTheDeviceEndsCleanly)
{
    // The device never answers its first completion request: the worker sits in the
    // 60 s completion wait, reading from the device, when the window is closed.
    world->Command("fault hid no-reply match=completion count=always");
    world->Mark();
    auto program = Start();
    ASSERT_TRUE(program->WaitForLine("step 0 entered", 10000)) << program->Output();
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(500)));
    ClickButton1();
    ASSERT_TRUE(program->WaitForLine("step 16 entered", 5000));
    world->Command("plug hid");
    ASSERT_TRUE(program->WaitForLine("step 80 entered", 3000));
    bool waiting = false;
    const auto until = std::chrono::steady_clock::now() + testtime::Scaled(std::chrono::seconds(60));
    while (!waiting && std::chrono::steady_clock::now() < until) {
        for (const auto &entry : world->TranscriptSinceMark())
            if (entry.kind == "out" && !entry.data.empty() && entry.data.size() > 2 && entry.data[1] == 0xAF)
                waiting = true;
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(waiting) << "no completion request seen";
    std::this_thread::sleep_for(testtime::Scaled(std::chrono::milliseconds(300)));

    std::string close = std::string(TOLVANE_CLOSE_WINDOW_PATH) + " 'Tolvane Aktualizator'";
    ASSERT_EQ(std::system(close.c_str()), 0);
    // Ends at once with exit code 0: no crash, no hang, no wait for the worker.
    EXPECT_EQ(program->WaitForExit(5000), 0) << program->Output();
    EXPECT_EQ(testenv::LineIndexOf(program->Output(), "step 240 entered"), -1);
}

}  // namespace
