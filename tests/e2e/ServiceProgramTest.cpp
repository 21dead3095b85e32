// The service route as an ordinary user meets it: the variant of the program that
// carries the stand-in "BL", started as a process of its own by this test, which runs as
// an ordinary user inside the simulated world under the root broker. Elevated starts go
// through the stand-in pkexec to the broker, which runs them as root: the driver tool
// writes its rule and its udev step grants the boot loader; an elevated restart runs a
// checked copy of the program as root, in the same world and working folder.
#include "Platform.h"
#include "RunProgram.h"
#include "SimClient.h"
#include "TestEnvironment.h"
#include "TestTime.h"
#include "ServiceFlash.h"
#include "WorldReset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using namespace e2e;

long long MsSince(Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

class ServiceProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim";
        // Without root the broker cannot run anything elevated (a build by an ordinary
        // user): nothing of the route can be shown then.
        const char *broker = std::getenv("TOLVANE_ELEVATION_BROKER");
        if (!broker || !*broker)
            GTEST_SKIP() << "no root broker: the build does not run as root";
        ASSERT_NE(::geteuid(), 0u) << "the route is an ordinary user's";
        world = std::make_unique<sim::SimClient>();
        e2e::ResetWorld(*world);
        world->Command("clear-faults dfu");
        world->Command("on-leave none");
        imagesBefore = world->HidImages().size();
        record.resize(64);
        for (std::size_t i = 0; i < record.size(); ++i)
            record[i] = static_cast<std::uint8_t>(0x5A + i * 11);
    }

    void TearDown() override
    {
        // The elevated instance is the broker's child; it ends with the broker. Ours:
        program.reset();
        if (world)
            world->Command("grant dfu");
    }

    void PlugBootLoader()
    {
        world->Command("plug dfu");
        world->SetFlash(kSourceAddress, record);
        world->Command("flash-set " + std::to_string(kMarkerAddress) + " FFFFFFFF");
    }

    // What the stand-in pkexec does with the next call: accept, decline or fail.
    void SetPkexecMode(const char *mode) { std::ofstream(appdata / "pkexec-mode", std::ios::trunc) << mode << "\n"; }

    void Start(const std::string &point)
    {
        started = Clock::now();
        program = std::make_unique<testenv::RunningProgram>(
            std::vector<std::string>{TOLVANE_STANDIN_UPDATER_PATH, point},
            std::map<std::string, std::string>{{"APPDATA", appdata.string()},
                                               {"HOME", appdata.string()},
                                               {"QT_QPA_PLATFORM", "offscreen"},
                                               {"TOLVANE_TRACE", "steps,dialog-autoclose=200"},
                                               {"TOLVANE_PKEXEC_RECORD", (appdata / "pkexec-calls").string()},
                                               {"TOLVANE_PKEXEC_MODE_FILE", (appdata / "pkexec-mode").string()}});
    }

    // A route that went to the error step will not reach the step waited for: the wait
    // ends there, with the program's output in the failure, rather than at its bound.
    bool Line(const std::string &text, int timeoutMs)
    {
        return program->WaitForLine(text, timeoutMs, text.rfind("step ", 0) == 0 ? "step 240 entered" : "");
    }

    // The stand-in pkexec's record: the PROGRAM argument and its arguments of each call.
    std::string PkexecCalls() const { return testenv::ReadFile(appdata / "pkexec-calls"); }

    void ExpectServiced()
    {
        const auto expected = ImageFromHex(testenv::ResourceBytes("BL"), kRegionSize);
        EXPECT_TRUE(world->ReadFlash(kFlashBase, kRegionSize) == expected) << "programmed region differs";
        EXPECT_TRUE(world->ReadFlash(kMarkerAddress, 4) == (std::vector<std::uint8_t>{'M', 'E', 'M', 'S'}));
        EXPECT_TRUE(world->ReadFlash(kRecordAddress, 64) == record);
        EXPECT_TRUE(world->ReadFlash(kSourceAddress, 64) == record);
        auto images = world->HidImages();
        ASSERT_EQ(images.size(), imagesBefore + 2);
        EXPECT_TRUE(images[imagesBefore] == testenv::ResourceBytes("FWCLEARED"));
        EXPECT_TRUE(images[imagesBefore + 1] == testenv::ResourceBytes("FWWF"));
    }

    // What the devices themselves made the route wait: the pauses the boot loader asked
    // for (bwPollTimeout) and the application device's delay before each completion
    // reply.
    void PrintTimes(const char *route, long long wallMs)
    {
        double pollMs = 0, completionMs = 0, first = -1, last = 0;
        double completionAsked = -1;
        for (const auto &e : world->TranscriptSinceMark()) {
            if (e.dev.rfind("dfu", 0) == 0 && e.req == "GETSTATUS" && e.data.size() >= 4)
                pollMs += e.data[1] | (e.data[2] << 8) | (e.data[3] << 16);
            if (e.dev == "hid" && e.req == "completion")
                completionAsked = e.tMs;
            if (e.dev == "hid" && e.kind == "in" && completionAsked >= 0) {
                completionMs += e.tMs - completionAsked;
                completionAsked = -1;
            }
            if (e.kind == "control" || e.kind == "out" || e.kind == "in") {
                if (first < 0)
                    first = e.tMs;
                last = e.tMs;
            }
        }
        std::printf("%s: wall %lld ms; device-bound %.0f ms (boot loader's poll pauses %.0f ms, completion "
                    "replies %.0f ms); first to last request %.0f ms\n",
                    route, wallMs, pollMs + completionMs, pollMs, completionMs, last - first);
    }

    // First, so that it goes last: after the program that works in it.
    testenv::TempDir appdataDir{"tolvane-service"};
    const fs::path appdata = appdataDir.Path();
    std::unique_ptr<sim::SimClient> world;
    std::unique_ptr<testenv::RunningProgram> program;
    std::vector<std::uint8_t> record;
    std::size_t imagesBefore = 0;
    Clock::time_point started;
};

TEST_F(ServiceProgramTest, DriverPointAsOrdinaryUserRunsTheWholeRoute)
{
    // The boot loader is there, but this user may not open it: no driver rule yet.
    PlugBootLoader();
    world->Command("deny dfu");
    world->Command("on-leave plug hid");
    world->Mark();
    Start("-pointdriver");
    ASSERT_TRUE(Line("step 48 entered", 15000)) << program->Output();

    // The driver tool runs as root through the stand-in; its udev step grants the node.
    ASSERT_TRUE(Line("step 64 entered", 30000)) << program->Output() << PkexecCalls();
    const std::string calls = PkexecCalls();
    EXPECT_NE(calls.find("\narg driver-installer.exe\n"), std::string::npos) << calls;
    bool granted = false;
    for (const auto &e : world->TranscriptSinceMark())
        granted = granted || (e.kind == "grant" && e.dev.rfind("dfu", 0) == 0);
    EXPECT_TRUE(granted) << "the boot loader was never granted";

    ASSERT_TRUE(Line("step 80 entered", 60000)) << program->Output();
    ASSERT_TRUE(Line("step 224 entered", 120000)) << program->Output();
    const long long wall = MsSince(started);
    EXPECT_EQ(testenv::LineIndexOf(program->Output(), "step 240 entered"), -1);
    EXPECT_EQ(testenv::LineIndexOf(program->Output(), "step 17 entered"), -1);
    ExpectServiced();
    PrintTimes("service route from 48", wall);
}

TEST_F(ServiceProgramTest, ErasePointAsOrdinaryUserRunsTheWholeRoute)
{
    // With real timing this route is the strict tier's (busy-silent,underreport): a
    // second run with the timing alone would prove nothing more for its 40 s.
    if (const char *profile = std::getenv("TOLVANE_SIM_PROFILE");
        profile && std::string(profile) == "stm32f4" && world->Command("dfu-strict") == "none")
        GTEST_SKIP() << "run under real timing by the strict tier";
    PlugBootLoader();
    world->Command("on-leave plug hid");
    world->Mark();
    Start("-pointerase");
    ASSERT_TRUE(Line("step 64 entered", 15000)) << program->Output();
    ASSERT_TRUE(Line("step 80 entered", 60000)) << program->Output();
    ASSERT_TRUE(Line("step 224 entered", 120000)) << program->Output();
    const long long wall = MsSince(started);
    EXPECT_EQ(testenv::LineIndexOf(program->Output(), "step 240 entered"), -1);
    EXPECT_EQ(PkexecCalls(), "") << "nothing elevated on the way";
    ExpectServiced();
    PrintTimes("service route from 64", wall);
}

TEST_F(ServiceProgramTest, StalledPassRestartsElevatedAtTheDriverPointWithTheFilesKept)
{
    // The pass's first requests ask for long pauses: nothing is erased for more than
    // five ticks, so the window runs the tool and restarts itself at the driver point.
    PlugBootLoader();
    world->Command("on-leave plug hid");
    world->Command("fault dfu poll-timeout match=GETSTATUS count=4 value=2500");
    world->Mark();
    Start("-pointerase");
    ASSERT_TRUE(Line("step 64 entered", 15000)) << program->Output();
    ASSERT_TRUE(Line("restarting elevated at point 1", 30000)) << program->Output();
    const auto restarted = Clock::now();

    // The first window closes about a second later, its stalled worker still busy.
    EXPECT_EQ(program->WaitForExit(10000), 0) << program->Output();
    const long long closedAfter = MsSince(restarted);
    EXPECT_GE(closedAfter, 900);
    std::printf("first window closed %lld ms after the restart was accepted\n", closedAfter);
    for (const char *file : {"hidapi.dll", "libusb.dll", "driver-installer.exe"})
        EXPECT_TRUE(fs::exists(appdata / "Tolvane" / file)) << file;

    // The elevated instance, from a checked copy, shares the standard error and begins
    // at the driver point with the files it found.
    const std::string calls = PkexecCalls();
    EXPECT_NE(calls.find("-pointdriver"), std::string::npos) << calls;
    ASSERT_TRUE(Line("step 48 entered", 20000)) << program->Output();
    const std::string after = program->Output().substr(program->Output().find("restarting elevated at point 1"));
    EXPECT_EQ(testenv::LineIndexOf(after, "writing libusb to"), -1) << after;
    EXPECT_EQ(testenv::LineIndexOf(after, "driver installer written"), -1) << after;
    // It took the working folder only once the first instance, with its stalled pass,
    // had gone: the two passes never met at the boot loader.
    EXPECT_EQ(testenv::LineIndexOf(after, "another instance is still running"), -1) << after;
    for (const std::string &line : testenv::LinesWith(after, "closing instance ended after "))
        std::printf("elevated instance: %s\n", line.substr(line.find("closing")).c_str());
    ASSERT_TRUE(Line("step 224 entered", 120000)) << program->Output();
    ExpectServiced();
    PrintTimes("stalled pass, restart, service route from 48", MsSince(started));
}

TEST_F(ServiceProgramTest, StallWithTheConsentRefusedKeepsTheWindowWithItsCode)
{
    struct Case {
        const char *toolMode;     // the driver tool's start
        const char *restartMode;  // the restart's, once the tool has started
        const char *code;
    };
    for (const Case c : {Case{"fail", nullptr, "0x0071"}, Case{"accept", "decline", "0x0080"}}) {
        SCOPED_TRACE(c.code);
        world->Command("clear-faults dfu");
        try {
            world->Command("unplug dfu");
        } catch (const std::exception &) {
        }
        fs::remove(appdata / "pkexec-calls");
        PlugBootLoader();
        world->Command("fault dfu poll-timeout match=GETSTATUS count=4 value=2500");
        SetPkexecMode(c.toolMode);
        Start("-pointerase");
        ASSERT_TRUE(Line("erase stalled", 30000)) << program->Output();
        if (c.restartMode) {
            // The restart follows the tool's start after two seconds.
            const auto until = Clock::now() + testtime::Scaled(std::chrono::seconds(5));
            while (PkexecCalls().find("driver-installer.exe") == std::string::npos && Clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            SetPkexecMode(c.restartMode);
        }
        ASSERT_TRUE(Line(std::string("code ") + c.code + " shown", 15000)) << program->Output();
        ASSERT_TRUE(Line("step 240 entered", 5000)) << program->Output();
        // The window stays, and the program has not ended.
        EXPECT_EQ(program->WaitForExit(1500), -2) << program->Output();
        EXPECT_EQ(testenv::LineIndexOf(program->Output(), "restarting elevated"), -1);
        const std::string calls = PkexecCalls();
        EXPECT_EQ(calls.find("-pointdriver") != std::string::npos, c.restartMode != nullptr) << calls;
        program.reset();
        world->Command("clear-faults dfu");
    }
}

}  // namespace
