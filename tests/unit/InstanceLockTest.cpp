// One instance a device: the shipped program started while another instance of it works
// on the same device, with a working folder of its own. A plain start says so and ends
// without touching a file; a start at a resume point of an elevated restart waits,
// bounded, for the instance that restarted it. The first instance is an ordinary user's
// and, as root, the second is root's with another folder, as a start with sudo makes
// it. Instances in two simulated worlds (two devices) never meet.
#include "DeviceWorld.h"
#include "RunProgram.h"
#include "Startup.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testenv::LineIndexOf;
using testenv::LinesWith;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uid_t kNobody = 65534;
const char *const kAlreadyRunningBox = "dialog: Tolvane Aktualizator: Program Tolvane Aktualizator jest już uruchomiony.";

bool IsRoot()
{
    return ::geteuid() == 0;
}

long long MsSince(Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// Names, inodes and change times of the folder's entries.
std::map<std::string, std::pair<ino_t, long>> Listing(const fs::path &folder)
{
    std::map<std::string, std::pair<ino_t, long>> entries;
    for (const auto &entry : fs::directory_iterator(folder)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        entries[entry.path().filename().string()] = {st.st_ino, st.st_ctim.tv_nsec + st.st_ctim.tv_sec * 1000000000L};
    }
    return entries;
}

class InstanceLock : public ::testing::Test {
protected:
    void SetUp() override
    {
        appdata = testenv::MakeTempDir("tolvane-instances");
        // The other folder is there already, the user's (root makes none in a folder of
        // someone else's).
        otherAppdata = testenv::MakeTempDir("tolvane-instances-other");
        fs::create_directory(otherAppdata / "Tolvane");
        if (IsRoot()) {
            testenv::HandOver(appdata, kNobody);
            testenv::HandOverTree(otherAppdata, kNobody);
        }
    }

    std::map<std::string, std::string> Env(const fs::path &folder) const
    {
        return testworld::InDeviceWorld({{"APPDATA", folder.string()},
                                         {"QT_QPA_PLATFORM", "offscreen"},
                                         {"TOLVANE_TRACE", "steps,dialog-autoclose=50"}});
    }

    // The first instance: an ordinary user's window at step 0, left open.
    std::unique_ptr<testenv::RunningProgram> StartFirst()
    {
        std::vector<std::string> argv{TOLVANE_UPDATER_PATH};
        if (IsRoot())
            argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        auto first = std::make_unique<testenv::RunningProgram>(argv, Env(appdata));
        EXPECT_TRUE(first->WaitForLine("step 0 entered", 15000)) << first->Output();
        return first;
    }

    // The second: in another folder of the user's, as root when the test runs as root;
    // it shows its first step and ends.
    std::unique_ptr<testenv::RunningProgram> StartSecond(const std::string &point)
    {
        std::vector<std::string> argv{TOLVANE_UPDATER_PATH};
        if (!point.empty())
            argv.push_back(point);
        auto env = Env(otherAppdata);
        env["TOLVANE_TRACE"] += ",exit-after-first-step";
        if (IsRoot())
            env["PKEXEC_UID"] = std::to_string(kNobody);
        return std::make_unique<testenv::RunningProgram>(argv, env);
    }

    // Nothing of the folder's files or the device was reached.
    static void ExpectNothingTouched(const std::string &output)
    {
        for (const char *line : {"hidapi", "libusb", "HID instance", "driver installer", "working directory"})
            EXPECT_EQ(LineIndexOf(output, line), -1) << line << ":\n" << output;
    }

    fs::path appdata, otherAppdata;
};

TEST_F(InstanceLock, PlainSecondStartSaysSoAndEndsUntouched)
{
    auto first = StartFirst();
    const fs::path folder = appdata / "Tolvane";
    const auto before = Listing(folder);
    ASSERT_EQ(before.count("libusb.dll"), 1u);
    // "-pointpressnhold" is no elevated restart's: someone else started it; nor is an
    // option that only looks like a resume point.
    for (const char *point : {"", "-pointpressnhold", "--no-pointerase", "-pointdriverXYZ"}) {
        SCOPED_TRACE(point);
        const auto started = Clock::now();
        auto second = StartSecond(point);
        EXPECT_EQ(second->WaitForExit(15000), 0) << second->Output();
        const std::string output = second->Output();
        EXPECT_LT(MsSince(started), 5000) << "a plain start does not wait";
        EXPECT_EQ(LinesWith(output, kAlreadyRunningBox).size(), 1u) << output;
        EXPECT_EQ(LineIndexOf(output, "entered"), -1) << output;
        ExpectNothingTouched(output);
        EXPECT_TRUE(Listing(folder) == before) << "the second start changed the folder";
        EXPECT_TRUE(fs::is_empty(otherAppdata / "Tolvane")) << "the second start wrote into its own folder";
    }
    // The first goes on as if nothing had happened; once it has gone (killed: the lock
    // goes with the process), a start works again.
    EXPECT_EQ(first->WaitForExit(300), -2);
    first.reset();
    auto again = StartSecond("");
    EXPECT_EQ(again->WaitForExit(15000), 0);
    EXPECT_GE(LineIndexOf(again->Output(), "step 0 shown"), 0) << again->Output();
    EXPECT_EQ(LineIndexOf(again->Output(), "jest już uruchomiony"), -1) << again->Output();
}

TEST_F(InstanceLock, ResumeStartWaitsForTheClosingInstance)
{
    auto first = StartFirst();
    auto second = StartSecond("-pointerase");
    ASSERT_TRUE(second->WaitForLine("waiting for the closing instance", 15000)) << second->Output();
    const auto waitingSince = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Still waiting, nothing touched yet.
    ExpectNothingTouched(second->Output());
    ::kill(first->Pid(), SIGTERM);
    EXPECT_NE(first->WaitForExit(10000), -2) << first->Output();
    ASSERT_TRUE(second->WaitForLine("step 64 shown", 15000)) << second->Output();
    EXPECT_EQ(second->WaitForExit(15000), 0);
    const std::string output = second->Output();
    EXPECT_GE(MsSince(waitingSince), 1500);
    const auto ended = LinesWith(output, "closing instance ended after ");
    ASSERT_EQ(ended.size(), 1u) << output;
    EXPECT_GE(std::stol(ended[0].substr(ended[0].find("after ") + 6)), 1400) << ended[0];
    EXPECT_GT(LineIndexOf(output, "working directory set"), LineIndexOf(output, "closing instance ended"));
    EXPECT_EQ(LineIndexOf(output, "jest już uruchomiony"), -1) << output;
}

TEST_F(InstanceLock, ResumeStartGivesUpWhenTheOtherInstanceStays)
{
    auto first = StartFirst();
    const auto before = Listing(appdata / "Tolvane");
    const auto started = Clock::now();
    auto second = StartSecond("-pointdriver");
    EXPECT_EQ(second->WaitForExit(static_cast<int>(kClosingInstanceWaitMs) + 15000), 0) << second->Output();
    const long long took = MsSince(started);
    const std::string output = second->Output();
    EXPECT_GE(took, static_cast<long long>(kClosingInstanceWaitMs)) << output;
    // Two passes must never meet at the boot loader: the same notice as a plain start.
    EXPECT_EQ(LinesWith(output, kAlreadyRunningBox).size(), 1u) << output;
    EXPECT_GE(LineIndexOf(output, "another instance is still running"), 0) << output;
    ExpectNothingTouched(output);
    EXPECT_TRUE(Listing(appdata / "Tolvane") == before);
    EXPECT_TRUE(fs::is_empty(otherAppdata / "Tolvane"));
    EXPECT_EQ(first->WaitForExit(300), -2) << "the first instance ended";
    std::printf("a resume start gave up after %lld ms\n", took);
}

// Two simulated worlds are two devices: an instance in each, at once, both run. The
// test suite runs many worlds side by side, each with its instances.
TEST_F(InstanceLock, InstancesOfTwoWorldsNeverMeet)
{
    auto first = StartFirst();
    const fs::path otherWorld = testenv::MakeTempDir("tolvane-other-world");
    fs::create_directory(otherWorld / "sys");
    auto env = Env(otherAppdata);
    env["UMOCKDEV_DIR"] = otherWorld.string();
    env["TOLVANE_TRACE"] += ",exit-after-first-step";
    if (IsRoot())
        env["PKEXEC_UID"] = std::to_string(kNobody);
    testenv::RunningProgram second({TOLVANE_UPDATER_PATH}, env);
    EXPECT_EQ(second.WaitForExit(15000), 0) << second.Output();
    EXPECT_GE(LineIndexOf(second.Output(), "step 0 shown"), 0) << second.Output();
    EXPECT_EQ(LineIndexOf(second.Output(), "jest już uruchomiony"), -1) << second.Output();
    EXPECT_EQ(first->WaitForExit(300), -2) << "the first instance ended";
    fs::remove_all(otherWorld);
}

}  // namespace
