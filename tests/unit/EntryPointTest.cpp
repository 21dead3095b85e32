// The program as a separate process: its working folder, the HID library written or
// found present, the order of the start-up log, and the exit code in every case.
#include "Platform.h"
#include "DeviceWorld.h"
#include "RunProgram.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;
using testenv::LineIndexOf;
using testenv::RunProgram;

namespace {

std::map<std::string, std::string> BaseEnv(const fs::path &appdata)
{
    return testworld::InDeviceWorld({{"APPDATA", appdata.string()},
                                     {"QT_QPA_PLATFORM", "offscreen"},
                                     {"TOLVANE_TRACE", "exit-after-first-step,dialog-autoclose=50"}});
}

TEST(EntryPoint, FirstStartWritesHidapiThenChangesDirectory)
{
    auto appdata = testenv::MakeTempDir("tolvane-entry");
    auto folder = appdata / "Tolvane";
    auto result = RunProgram({TOLVANE_UPDATER_PATH}, BaseEnv(appdata));
    ASSERT_FALSE(result.timedOut) << result.errorOutput;
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::is_directory(folder));
    int written = LineIndexOf(result.errorOutput, "hidapi written");
    int directory = LineIndexOf(result.errorOutput, "working directory set");
    ASSERT_GE(written, 0) << result.errorOutput;
    EXPECT_GT(directory, written);
    EXPECT_EQ(LineIndexOf(result.errorOutput, "hidapi present"), -1);
    // The window's own log line names the directory the entry point moved to.
    EXPECT_GE(LineIndexOf(result.errorOutput, "working directory: " + folder.string()), 0) << result.errorOutput;
    EXPECT_GE(LineIndexOf(result.errorOutput, "step 0 shown"), 0) << result.errorOutput;
    EXPECT_FALSE(fs::exists(folder / "log.txt"));
    // Closing the window at step 0 removed the three extracted files.
    for (const char *file : {"hidapi.dll", "libusb.dll", "driver-installer.exe"})
        EXPECT_FALSE(fs::exists(folder / file)) << file;
    EXPECT_GE(LineIndexOf(result.errorOutput, "libusb written"), 0);
    EXPECT_GE(LineIndexOf(result.errorOutput, "driver installer written"), 0);
    // No temporary file of the extraction is left behind.
    for (const auto &entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

// The program as an ordinary user: as root, run it through setpriv as "nobody" with
// the folder handed over to that user.
std::vector<std::string> AsOrdinaryUser(const fs::path &appdata)
{
    if (::geteuid() != 0)
        return {TOLVANE_UPDATER_PATH};
    testenv::HandOverTree(appdata, 65534);
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOLVANE_UPDATER_PATH};
}

TEST(EntryPoint, ExistingHidapiIsUsedUnchanged)
{
    auto appdata = testenv::MakeTempDir("tolvane-entry");
    auto folder = appdata / "Tolvane";
    fs::create_directory(folder);
    {
        std::ofstream(folder / "hidapi.dll") << "left by an earlier run";
    }
    auto result = RunProgram(AsOrdinaryUser(appdata), BaseEnv(appdata));
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GE(LineIndexOf(result.errorOutput, "hidapi present"), 0) << result.errorOutput;
    EXPECT_EQ(LineIndexOf(result.errorOutput, "hidapi written"), -1);
    EXPECT_EQ(testenv::ReadFile(folder / "hidapi.dll"), "left by an earlier run");
    EXPECT_FALSE(fs::exists(folder / "log.txt"));
    // That file is no library: the HID component fails, is created once more, and the
    // second failure reaches the top-level handler.
    int creating = LineIndexOf(result.errorOutput, "creating HID instance");
    ASSERT_GE(creating, 0) << result.errorOutput;
    EXPECT_EQ(testenv::LinesWith(result.errorOutput, "ERROR: 0x").size(), 2u) << result.errorOutput;
    EXPECT_EQ(LineIndexOf(result.errorOutput, "HID instance created"), -1);
    EXPECT_EQ(LineIndexOf(result.errorOutput, "step 0 shown"), -1);
}

TEST(EntryPoint, DamagedLibusbEndsWithTheErrorBoxAndStays)
{
    auto appdata = testenv::MakeTempDir("tolvane-entry");
    auto folder = appdata / "Tolvane";
    fs::create_directory(folder);
    {
        std::ofstream(folder / "libusb.dll") << "damaged";
    }
    auto result = RunProgram(AsOrdinaryUser(appdata), BaseEnv(appdata));
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(LineIndexOf(result.errorOutput, "writing libusb to"), -1) << result.errorOutput;
    int loading = LineIndexOf(result.errorOutput, "loading libusb");
    int box = LineIndexOf(result.errorOutput, "dialog: Tolvane Aktualizator: Błąd dostępu do danych aplikacji");
    int failed = LineIndexOf(result.errorOutput, "failed to load libusb");
    ASSERT_GE(loading, 0) << result.errorOutput;
    EXPECT_GT(box, loading);
    EXPECT_GT(failed, box);
    EXPECT_EQ(LineIndexOf(result.errorOutput, "step 0 shown"), -1);
    EXPECT_EQ(LineIndexOf(result.errorOutput, "driver installer written"), -1);
}

TEST(EntryPoint, UnwritableLibraryReachesTheHandler)
{
    auto appdata = testenv::MakeTempDir("tolvane-entry");
    auto folder = appdata / "Tolvane";
    // A folder where the library should go: nothing can be renamed into place.
    fs::create_directories(folder / "libusb.dll" / "occupied");
    auto result = RunProgram({TOLVANE_UPDATER_PATH}, BaseEnv(appdata));
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GE(LineIndexOf(result.errorOutput, "writing libusb to: " + (folder / "libusb.dll").string()), 0);
    EXPECT_EQ(testenv::LinesWith(result.errorOutput, "ERROR: 0x").size(), 1u) << result.errorOutput;
    EXPECT_GE(LineIndexOf(result.errorOutput, "dialog: "), 0);
    EXPECT_EQ(LineIndexOf(result.errorOutput, "libusb written"), -1);
}

TEST(EntryPoint, RootRewritesALibraryThatDiffers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    auto appdata = testenv::MakeTempDir("tolvane-entry");
    auto folder = appdata / "Tolvane";
    fs::create_directory(folder);
    {
        std::ofstream(folder / "hidapi.dll") << "planted by someone else";
    }
    auto env = BaseEnv(appdata);
    auto result = RunProgram({TOLVANE_UPDATER_PATH}, env);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GE(LineIndexOf(result.errorOutput, "hidapi written"), 0) << result.errorOutput;
    EXPECT_GE(LineIndexOf(result.errorOutput, "step 0 shown"), 0) << result.errorOutput;
}

TEST(EntryPoint, UncreatableFolderEndsThroughTheHandler)
{
    auto base = testenv::MakeTempDir("tolvane-entry");
    // APPDATA names a file, so the folder under it cannot be created.
    {
        std::ofstream(base / "not-a-folder") << "x";
    }
    auto result = RunProgram({TOLVANE_UPDATER_PATH}, BaseEnv(base / "not-a-folder"));
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    auto errors = testenv::LinesWith(result.errorOutput, "ERROR: 0x");
    ASSERT_EQ(errors.size(), 1u) << result.errorOutput;
    // errno as 8 upper-case hex digits: ENOTDIR.
    EXPECT_NE(errors[0].find("ERROR: 0x00000014"), std::string::npos) << errors[0];
    // The exception is shown in the error box.
    EXPECT_GE(LineIndexOf(result.errorOutput, "dialog: "), 0) << result.errorOutput;
    EXPECT_EQ(LineIndexOf(result.errorOutput, "step 0 shown"), -1);
}

TEST(EntryPoint, UnsetAppdataFallsBackToTheDataHome)
{
    auto home = testenv::MakeTempDir("tolvane-home");
    auto env = BaseEnv("");
    env["APPDATA"] = "";
    env["XDG_DATA_HOME"] = (home / "data").string();
    fs::create_directory(home / "data");
    auto result = RunProgram({TOLVANE_UPDATER_PATH}, env);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::is_directory(home / "data" / "Tolvane")) << result.errorOutput;
}

}  // namespace

namespace {

// A relative APPDATA names a folder from where the program was started: the same one
// before and after the entry point moves into the working folder.
TEST(EntryPoint, RelativeAppdataIsTakenFromWhereTheProgramStarted)
{
    struct Case {
        const char *appdata;
        const char *folder;  // the working folder under the start directory
    };
    for (const Case c : {Case{"rel", "rel/Tolvane"}, Case{".", "Tolvane"}, Case{"./a//b/", "a/b/Tolvane"}}) {
        SCOPED_TRACE(c.appdata);
        const auto start = testenv::MakeTempDir("tolvane-relative");
        // APPDATA itself is there; the program makes only its own folder in it.
        fs::create_directories((start / c.folder).parent_path());
        auto env = BaseEnv(c.appdata);
        auto result = RunProgram({TOLVANE_UPDATER_PATH}, env, 30000, start.string());
        ASSERT_FALSE(result.timedOut) << result.errorOutput;
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_GE(LineIndexOf(result.errorOutput, "step 0 shown"), 0) << result.errorOutput;
        EXPECT_GE(LineIndexOf(result.errorOutput, "working directory: " + (start / c.folder).string()), 0)
            << result.errorOutput;
        EXPECT_TRUE(fs::is_directory(start / c.folder));
        EXPECT_FALSE(fs::exists(start / c.folder / "Tolvane")) << "a folder inside the working folder";
        EXPECT_EQ(LineIndexOf(result.errorOutput, "dialog: "), -1) << result.errorOutput;
    }
}

// The resume points as the shipped program reads them from its own command line: an
// option counts only as an argument of its own, so neither a look-alike option nor a
// folder of the program's path that holds an option's text starts the service route.
TEST(EntryPoint, ResumePointIsAnArgumentOfItsOwn)
{
    const auto base = testenv::MakeTempDir("tolvane-points");
    const fs::path lookAlike = base / "x-pointerase-tools" / "tolvane-updater";
    fs::create_directories(lookAlike.parent_path());
    fs::create_symlink(TOLVANE_UPDATER_PATH, lookAlike);
    struct Case {
        std::vector<std::string> options;
        const char *shown;
    };
    for (const Case &c : {Case{{}, "step 0 shown"}, Case{{"--no-pointerase"}, "step 0 shown"},
                          Case{{"-pointeraseXYZ"}, "step 0 shown"}, Case{{"-pointpressnhold"}, "step 16 shown"}}) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> argv{lookAlike.string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        auto result = RunProgram(argv, BaseEnv(testenv::MakeTempDir("tolvane-points-data")));
        ASSERT_FALSE(result.timedOut) << result.errorOutput;
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_GE(LineIndexOf(result.errorOutput, c.shown), 0) << result.errorOutput;
    }
}

TEST(AppDataFolder, IsAbsoluteAndStaysTheSameAfterAChangeOfDirectory)
{
    const std::string cwd = platform::GetCurrentDirectory();
    const std::string saved = platform::GetEnvironmentVariable("APPDATA");
    ::setenv("APPDATA", "relative/data", 1);
    const std::string before = platform::AppDataFolder();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front(), '/') << before;
    EXPECT_TRUE(before.ends_with("/relative/data")) << before;
    const auto elsewhere = testenv::MakeTempDir("tolvane-elsewhere");
    ASSERT_TRUE(platform::SetCurrentDirectory(elsewhere.string()));
    EXPECT_EQ(platform::AppDataFolder(), before);
    // A relative XDG_DATA_HOME is ignored, as the base-directory rules say.
    ::unsetenv("APPDATA");
    const std::string xdg = platform::GetEnvironmentVariable("XDG_DATA_HOME");
    const std::string home = platform::GetEnvironmentVariable("HOME");
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(platform::AppDataFolder(), "/home/someone/.local/share");
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    if (xdg.empty())
        ::unsetenv("XDG_DATA_HOME");
    if (!saved.empty())
        ::setenv("APPDATA", saved.c_str(), 1);
    ASSERT_TRUE(platform::SetCurrentDirectory(cwd));
}

}  // namespace
