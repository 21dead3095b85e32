// The start-up against the working folder's owner and against odd folders and files:
// the shipped program as root while another user swaps the libraries under it, on a
// fresh account, with folders it cannot create and with files that are no regular
// files. And the entry point's handler with the standard library's exceptions.
#include "Exception.h"
#include "Logger.h"
#include "DeviceWorld.h"
#include "RunProgram.h"
#include "Startup.h"
#include "TestEnvironment.h"
#include "Toolkit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using testenv::LineIndexOf;
using testenv::LinesWith;
using testenv::RunProgram;

namespace {

// The same number stands as text in AsNobody's setpriv arguments and in the "ran-euid-65534-"
// marker prefix. Change them together, or the files would be given to one user while the program
// runs as another.
constexpr uid_t kNobody = 65534;

std::map<std::string, std::string> BaseEnv(const fs::path &appdata)
{
    return testworld::InDeviceWorld({{"APPDATA", appdata.string()},
                                     {"QT_QPA_PLATFORM", "offscreen"},
                                     {"TOLVANE_TRACE", "exit-after-first-step,dialog-autoclose=50"}});
}

bool IsRoot()
{
    return ::geteuid() == 0;
}

// argv run as "nobody" (the test runs as root).
std::vector<std::string> AsNobody(std::vector<std::string> argv)
{
    // The prefix goes in front, so {"updater"} becomes {"setpriv", ..., "updater"}. Clearing the
    // groups matters as much as the ids: root's supplementary groups would otherwise stay with the
    // process and could open folders that the user cannot. Switching ids this way needs root.
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
}

// The program as an ordinary user: as root through setpriv as "nobody", else as is.
std::vector<std::string> AsOrdinaryUser(std::vector<std::string> argv)
{
    return IsRoot() ? AsNobody(std::move(argv)) : argv;
}

void GiveToNobody(const fs::path &top)
{
    if (IsRoot())
        testenv::HandOverTree(top, kNobody);
}

// rfind with position 0 can match only at the start of the name, so this is a prefix test.
// "ran-euid-0-" does not match "ran-euid-65534-7". Subfolders are not searched, and a missing
// folder throws.
std::vector<fs::path> Markers(const fs::path &folder, const std::string &prefix)
{
    std::vector<fs::path> found;
    for (const auto &entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(entry.path());
    return found;
}

// ---- root never runs what the folder's owner planted ----------------------------------

TEST(RootStart, PlantedLibrariesNeverRunWithRootRights)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root and a second user";
    const auto base = testenv::MakeTempDir("tolvane-planted");
    const fs::path markers = base / "markers";
    fs::create_directory(markers);
    // Open to everyone because the planted code may write its marker as nobody or as root. If
    // nobody could not write here, the control start below would leave no marker.
    fs::permissions(markers, fs::perms::all);
    // Where "nobody" can read it.
    const fs::path planted = base / "planted.so";
    fs::copy_file(TOLVANE_PLANTED_LIBRARY, planted);
    fs::permissions(planted, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // Others get the right to pass through but not to list: nobody can reach the planted file, the
    // markers and the start folders by their full paths.
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

    // The planted code does run when it is loaded: an ordinary user's start uses the
    // "hidapi.dll" it finds, so the marker shows it ran, and as whom.
    {
        const fs::path appdata = base / "control";
        fs::create_directories(appdata / "Tolvane");
        fs::copy_file(planted, appdata / "Tolvane" / "hidapi.dll");
        GiveToNobody(appdata);
        auto env = BaseEnv(appdata);
        env["TOLVANE_PLANT_MARKERS"] = markers.string();
        auto result = RunProgram(AsNobody({TOLVANE_UPDATER_PATH}), env, 20000);
        ASSERT_FALSE(result.timedOut) << result.errorOutput;
        // An assertion rather than an expectation: if the planted code leaves no marker even here,
        // finding none from root's starts would prove nothing, so the test stops.
        ASSERT_EQ(Markers(markers, "ran-euid-65534-").size(), 1u) << result.errorOutput;
    }

    unsigned long librarySwaps = 0, temporarySwaps = 0;
    int plantedRanAsRoot = 0;
    constexpr int kStarts = 10;
    for (int start = 0; start < kStarts; ++start) {
        // A new folder for each start, so that no file left by an earlier start or its swapper can
        // affect this one.
        const fs::path appdata = base / ("start-" + std::to_string(start));
        fs::create_directories(appdata / "Tolvane");
        GiveToNobody(appdata);
        testenv::RunningProgram swapper(AsNobody({TOLVANE_SWAP_LOOP, (appdata / "Tolvane").string(), planted.string()}),
                                        {});
        // Root starts only after the swapper has reported once, so the files are already being
        // exchanged when the program first looks at them. Otherwise a quick start could finish
        // before any swap and pass for nothing.
        ASSERT_TRUE(swapper.WaitForLine("swaps", 5000)) << swapper.Output();
        auto env = BaseEnv(appdata);
        env["TOLVANE_PLANT_MARKERS"] = markers.string();
        // Root in nobody's folder, as an elevated restart for nobody starts it.
        env["PKEXEC_UID"] = std::to_string(kNobody);
        // All starts share one marker folder, so only growth counts against this start. If start 3
        // left one marker, start 4 begins with 1 and is blamed only when it finds 2 or more.
        const std::size_t rootMarkersBefore = Markers(markers, "ran-euid-0-").size();
        auto result = RunProgram({TOLVANE_UPDATER_PATH}, env, 30000);
        swapper.WaitForLine("swaps", 300);
        ASSERT_FALSE(result.timedOut) << result.errorOutput;
        EXPECT_EQ(result.exitCode, 0);
        // With its own libraries the program works as if no one had touched the folder.
        EXPECT_GE(LineIndexOf(result.errorOutput, "HID instance created"), 0) << result.errorOutput;
        EXPECT_GE(LineIndexOf(result.errorOutput, "step 0 shown"), 0) << result.errorOutput;
        const bool ranAsRoot = Markers(markers, "ran-euid-0-").size() > rootMarkersBefore;
        plantedRanAsRoot += ranAsRoot ? 1 : 0;
        EXPECT_FALSE(ranAsRoot) << "start " << start << ":\n" << result.errorOutput;
        const auto counts = LinesWith(swapper.Output(), "swaps");
        unsigned long libraries = 0, temporaries = 0;
        // Only the last report is read. "swaps libraries=120 temporaries=8" gives 120 and 8; with
        // no report, or one in another form, both stay 0 and the start adds nothing to the totals.
        if (!counts.empty())
            std::sscanf(counts.back().c_str(), "swaps libraries=%lu temporaries=%lu", &libraries, &temporaries);
        librarySwaps += libraries;
        temporarySwaps += temporaries;
    }
    // The bound is on the sum over all starts: 100 times 10, so at least 1001 library swaps are
    // needed. It guards against a pass in which the folder was hardly touched.
    EXPECT_GT(librarySwaps, 100u * kStarts) << "the swapping ran all along";
    std::printf("planted code ran as root in %d of %d starts; swaps of the libraries: %lu, of temporary files: %lu\n",
                plantedRanAsRoot, kStarts, librarySwaps, temporarySwaps);
    fs::remove_all(base);
}

TEST(RootStart, LinkAtTheFoldersNameDoesNotRedirectRootsWrites)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root";
    // The user's APPDATA holds "Tolvane" as a link to a folder of root's.
    const auto base = testenv::MakeTempDir("tolvane-redirect");
    const fs::path victim = base / "victim", appdata = base / "appdata";
    fs::create_directories(victim);
    fs::create_directories(appdata);
    fs::create_directory_symlink(victim, appdata / "Tolvane");
    // This comes after the link is made, so the link too becomes nobody's, as if the user had
    // placed it. The victim folder lies outside appdata and stays root's.
    GiveToNobody(appdata);
    auto env = BaseEnv(appdata);
    env["PKEXEC_UID"] = std::to_string(kNobody);
    auto result = RunProgram({TOLVANE_UPDATER_PATH}, env, 20000);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::is_empty(victim)) << "root wrote through the link";
    // The log prints errno in hexadecimal: 0x28 is 2 * 16 + 8 = 40, which is ELOOP on Linux.
    // Exactly one such line means the refusal is reported once.
    EXPECT_EQ(LinesWith(result.errorOutput, "ERROR: 0x00000028").size(), 1u) << "ELOOP:\n" << result.errorOutput;
    EXPECT_GE(LineIndexOf(result.errorOutput, "dialog: Tolvane Aktualizator: Błąd dostępu do danych aplikacji"), 0)
        << result.errorOutput;
    EXPECT_EQ(LineIndexOf(result.errorOutput, "step 0 shown"), -1);
}

// ---- a fresh account, and folders that cannot be made -------------------------------

TEST(FreshAccount, MissingLevelsOfTheDataHomeAreCreatedPrivate)
{
    const auto home = testenv::MakeTempDir("tolvane-home");
    auto env = BaseEnv("");
    // An empty value in this map unsets the variable for the child. With APPDATA and XDG_DATA_HOME
    // both gone, the data folder has to come from HOME, as .local/share beneath it.
    env["APPDATA"] = "";
    env["XDG_DATA_HOME"] = "";
    env["HOME"] = home.string();
    auto result = RunProgram({TOLVANE_UPDATER_PATH}, env, 20000);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GE(LineIndexOf(result.errorOutput, "step 0 shown"), 0) << result.errorOutput;
    for (const fs::path &level : {home / ".local", home / ".local" / "share"}) {
        struct stat st {};
        ASSERT_EQ(::stat(level.c_str(), &st), 0) << level;
        // The mask 07777 keeps the set-id and sticky bits along with the permissions, so a level
        // with mode 01700 would fail as surely as one with 0755.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << level;
    }
    EXPECT_TRUE(fs::is_directory(home / ".local" / "share" / "Tolvane"));
}

TEST(FreshAccount, RootMakesNoFolderInAnotherUsersHome)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root";
    const auto home = testenv::MakeTempDir("tolvane-home");
    // No PKEXEC_UID is set in this test, unlike in the RootStart tests. Root is therefore not
    // acting for nobody, and a home owned by nobody is not a place where it may create folders.
    GiveToNobody(home);
    auto env = BaseEnv("");
    env["APPDATA"] = "";
    env["XDG_DATA_HOME"] = "";
    env["HOME"] = home.string();
    auto result = RunProgram({TOLVANE_UPDATER_PATH}, env, 20000);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(fs::exists(home / ".local")) << "root made a folder in nobody's home";
    EXPECT_EQ(LinesWith(result.errorOutput, "ERROR: 0x00000001").size(), 1u) << "EPERM:\n" << result.errorOutput;
    EXPECT_EQ(LineIndexOf(result.errorOutput, "step 0 shown"), -1);
}

TEST(FreshAccount, EmptyAppdataCountsAsUnset)
{
    // Were an empty APPDATA taken as a path, "" + "/Tolvane" would land at the root of the file
    // system. The state beforehand is noted so that a folder which was already there is neither
    // blamed on this run nor deleted.
    const bool rootFolderBefore = fs::exists("/Tolvane");
    const auto data = testenv::MakeTempDir("tolvane-data");
    auto env = BaseEnv("");
    env.erase("APPDATA");
    // Set, but empty: through env(1), since an empty value here would unset it.
    auto result = RunProgram({"env", "APPDATA=", "XDG_DATA_HOME=" + data.string(), TOLVANE_UPDATER_PATH}, env, 20000);
    const bool rootFolderAfter = fs::exists("/Tolvane");
    // Cleaning up comes before the assertions because a failing ASSERT leaves the test at once and
    // the folder would remain.
    if (!rootFolderBefore && rootFolderAfter)
        fs::remove_all("/Tolvane");
    ASSERT_FALSE(result.timedOut);
    EXPECT_FALSE(!rootFolderBefore && rootFolderAfter) << "made a folder at the root";
    EXPECT_TRUE(fs::is_directory(data / "Tolvane")) << result.errorOutput;
    EXPECT_GE(LineIndexOf(result.errorOutput, "step 0 shown"), 0) << result.errorOutput;
}

TEST(FreshAccount, NoHomeVariableUsesTheAccountsHome)
{
    if (!IsRoot())
        GTEST_SKIP() << "runs as nobody, whose home cannot be made";
    // "nobody"'s home does not exist and cannot be made: the error names the folder
    // under that home, not one at the root.
    const passwd *account = ::getpwuid(kNobody);
    ASSERT_NE(account, nullptr);
    const std::string expected = std::string(account->pw_dir) + "/.local/share/Tolvane";
    // A precondition of the machine, not a result: if this home existed, the program might create
    // its folder there and no error box would appear.
    ASSERT_FALSE(fs::exists(account->pw_dir)) << "the test needs a home that does not exist";
    auto env = BaseEnv("");
    env["APPDATA"] = "";
    env["XDG_DATA_HOME"] = "";
    env["HOME"] = "";
    auto result = RunProgram(AsNobody({TOLVANE_UPDATER_PATH}), env, 20000);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    const auto boxes = LinesWith(result.errorOutput, "dialog: ");
    ASSERT_EQ(boxes.size(), 1u) << result.errorOutput;
    EXPECT_NE(boxes[0].find("Cannot create folder \"" + expected + "\""), std::string::npos) << boxes[0];
    // The opening quote is part of the search. The expected path also contains "/Tolvane", but
    // only a path that begins at the root has it right after the quote.
    EXPECT_EQ(result.errorOutput.find("\"/Tolvane"), std::string::npos) << result.errorOutput;
}

TEST(FreshAccount, FolderCreationFailureShowsItsOwnError)
{
    const auto appdata = testenv::MakeTempDir("tolvane-locked");
    std::vector<std::string> argv{TOLVANE_UPDATER_PATH};
    if (IsRoot()) {
        argv = AsNobody(argv);  // root could write anywhere: the folder stays root's
        // Nobody may pass through the folder but not write in it, so creating "Tolvane" fails with
        // EACCES (13, logged as 0x0000000D). The other branch gets the same error by taking the
        // owner's own write right away.
        fs::permissions(appdata, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    } else {
        fs::permissions(appdata, fs::perms::owner_read | fs::perms::owner_exec);
    }
    auto result = RunProgram(argv, BaseEnv(appdata), 20000);
    // The rights are given back before the first assertion, so that the folder can be removed
    // however the test ends.
    fs::permissions(appdata, fs::perms::owner_all);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    const auto errors = LinesWith(result.errorOutput, "ERROR: 0x");
    ASSERT_EQ(errors.size(), 1u) << result.errorOutput;
    EXPECT_NE(errors[0].find("ERROR: 0x0000000D"), std::string::npos) << "EACCES, the creation's own: " << errors[0];
    const auto boxes = LinesWith(result.errorOutput, "dialog: ");
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_NE(boxes[0].find("Cannot create folder \"" + (appdata / "Tolvane").string() + "\". Permission denied"),
              std::string::npos)
        << boxes[0];
    EXPECT_EQ(LineIndexOf(result.errorOutput, "step 0 shown"), -1);
}

// ---- files in the working folder that are no regular files -----------------------------

struct OddFile {
    const char *name;
    // True runs the program as root in a folder of root's, and is skipped when the tests lack
    // root. False runs it as an ordinary user who owns the folder.
    bool asRoot;
};

class OddFiles : public ::testing::TestWithParam<OddFile> {};

TEST_P(OddFiles, NamedPipeNeitherHangsNorStaysInTheWay)
{
    const OddFile odd = GetParam();
    if (odd.asRoot && !IsRoot())
        GTEST_SKIP() << "needs root";
    const auto appdata = testenv::MakeTempDir("tolvane-fifo");
    const fs::path folder = appdata / "Tolvane";
    fs::create_directory(folder);
    // Nothing opens the other end of this pipe, so an ordinary blocking open for reading would
    // wait without end.
    ASSERT_EQ(::mkfifo((folder / odd.name).c_str(), 0644), 0);
    std::vector<std::string> argv{TOLVANE_UPDATER_PATH};
    if (!odd.asRoot) {
        // Replacing the pipe takes write permission on the folder, not on the pipe, so the folder
        // must belong to the user the program runs as.
        GiveToNobody(appdata);
        argv = AsOrdinaryUser(argv);
    }
    // A start that blocks on the pipe never ends: the limit tells.
    auto result = RunProgram(argv, BaseEnv(appdata), 15000);
    ASSERT_FALSE(result.timedOut) << "blocked on the named pipe:\n" << result.errorOutput;
    EXPECT_EQ(result.exitCode, 0);
    // A pipe is no file: the library is written in its place and the program starts.
    EXPECT_GE(LineIndexOf(result.errorOutput, "step 0 shown"), 0) << result.errorOutput;
    if (std::string(odd.name) == "hidapi.dll")
        EXPECT_GE(LineIndexOf(result.errorOutput, "hidapi written"), 0) << result.errorOutput;
    else
        EXPECT_GE(LineIndexOf(result.errorOutput, "libusb written"), 0) << result.errorOutput;
}

INSTANTIATE_TEST_SUITE_P(Cases, OddFiles,
                         ::testing::Values(OddFile{"hidapi.dll", true}, OddFile{"hidapi.dll", false},
                                           OddFile{"libusb.dll", true}, OddFile{"libusb.dll", false}),
                         [](const auto &p) {
                             // GoogleTest allows no dot in a test name, so the file name cannot be
                             // used directly. The first letter decides: "hidapi.dll" as root
                             // becomes HidapiAsRoot. A further file would need a branch here, or
                             // its name would collide with Libusb's.
                             return std::string(p.param.name[0] == 'h' ? "Hidapi" : "Libusb") +
                                    (p.param.asRoot ? "AsRoot" : "AsUser");
                         });

TEST(OddFiles, LinkAtTheLibrarysNameIsNotLoaded)
{
    // A working library, reached through a link: present (the test follows links),
    // but what is loaded is opened without following one, so it fails as a file that
    // is no library would.
    const auto appdata = testenv::MakeTempDir("tolvane-link");
    const fs::path folder = appdata / "Tolvane";
    fs::create_directory(folder);
    fs::copy_file(TOLVANE_FLAKY_HIDAPI, appdata / "real-hidapi.so");
    fs::create_symlink(appdata / "real-hidapi.so", folder / "hidapi.dll");
    GiveToNobody(appdata);
    auto result = RunProgram(AsOrdinaryUser({TOLVANE_UPDATER_PATH}), BaseEnv(appdata), 20000);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_GE(LineIndexOf(result.errorOutput, "hidapi present"), 0) << result.errorOutput;
    // One error for each of the two tries at creating the HID instance. In the next test only the
    // first try fails, and one error is logged.
    EXPECT_EQ(LinesWith(result.errorOutput, "ERROR: 0x").size(), 2u) << result.errorOutput;
    EXPECT_EQ(LineIndexOf(result.errorOutput, "HID instance created"), -1) << result.errorOutput;
}

// ---- the HID component's second chance ----------------------------------------------------

TEST(HidCreation, FailingOnceThenSucceedingGoesOn)
{
    // An ordinary user's "hidapi.dll" is used as found: a HIDAPI whose start fails once.
    const auto appdata = testenv::MakeTempDir("tolvane-flaky");
    const fs::path folder = appdata / "Tolvane";
    // The state folder is made before ownership is handed over, so that the library, loaded in
    // nobody's process, can leave its "failed-once-" mark there.
    fs::create_directories(folder / "state");
    fs::copy_file(TOLVANE_FLAKY_HIDAPI, folder / "hidapi.dll");
    GiveToNobody(appdata);
    auto env = BaseEnv(appdata);
    env["TOLVANE_FLAKY_STATE"] = (folder / "state").string();
    auto result = RunProgram(AsOrdinaryUser({TOLVANE_UPDATER_PATH}), env, 20000);
    ASSERT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitCode, 0);
    const int creating = LineIndexOf(result.errorOutput, "creating HID instance");
    const int error = LineIndexOf(result.errorOutput, "ERROR: 0x");
    const int created = LineIndexOf(result.errorOutput, "HID instance created");
    ASSERT_GE(creating, 0) << result.errorOutput;
    // LineIndexOf gives -1 for a missing line. Since creating is at least 0, this comparison and
    // the next prove that all three lines exist and stand in the order of try, error, success.
    EXPECT_GT(error, creating) << result.errorOutput;
    EXPECT_GT(created, error) << result.errorOutput;
    EXPECT_EQ(LinesWith(result.errorOutput, "ERROR: 0x").size(), 1u) << result.errorOutput;
    EXPECT_GE(LineIndexOf(result.errorOutput, "step 0 shown"), 0) << result.errorOutput;
    // The mark shows that the logged error came from the library's deliberate failure and not from
    // some other cause.
    EXPECT_EQ(Markers(folder / "state", "failed-once-").size(), 1u);
}

// ---- the entry point's handler ----------------------------------------------------------

toolkit::TApplication &Application()
{
    static int argc = 1;
    static char name[] = "startup-safety-tests";
    static char *argv[] = {name, nullptr};
    ::setenv("TOLVANE_TRACE", "dialog-autoclose=20", 1);
    static auto *application = new toolkit::TApplication(argc, argv);
    return *application;
}

std::string Handled(std::exception_ptr thrown, int error)
{
    toolkit::TApplication &app = Application();
    ::testing::internal::CaptureStderr();
    // Set as the last step before the handler, because creating the application or starting the
    // capture may change errno, and the handler logs the value it finds.
    errno = error;
    HandleTopLevelException(thrown, [&](const std::exception &e) { app.ShowException(e); });
    return ::testing::internal::GetCapturedStderr();
}

TEST(TopLevelHandler, ShowsTheTextOfEveryStandardException)
{
    struct Case {
        std::exception_ptr thrown;
        int error;
        const char *logged, *shown;
    } cases[] = {
        {std::make_exception_ptr(std::runtime_error("disk on fire")), ENOSPC, "ERROR: 0x0000001C", ": disk on fire."},
        {std::make_exception_ptr(std::out_of_range("index 7")), 0, "ERROR: 0x00000000", ": index 7."},
        {std::make_exception_ptr(EFCreateError("Cannot create file")), EACCES, "ERROR: 0x0000000D", ": Cannot create file."},
        {std::make_exception_ptr(42), EIO, "ERROR: 0x00000005", "dialog: "},
    };
    for (const Case &c : cases) {
        const std::string output = Handled(c.thrown, c.error);
        // Both are line numbers in the output, so the comparison below requires the error to be
        // logged before its box is shown. The 42 has no text to look for, so its row searches for
        // the box itself.
        const auto logged = LineIndexOf(output, c.logged), shown = LineIndexOf(output, c.shown);
        EXPECT_GE(logged, 0) << output;
        EXPECT_GT(shown, logged) << output;
        EXPECT_EQ(LinesWith(output, "dialog: ").size(), 1u) << output;
    }
    // Anything else is shown with empty text.
    const std::string other = Handled(std::make_exception_ptr(42), 0);
    const auto boxes = LinesWith(other, "dialog: ");
    ASSERT_EQ(boxes.size(), 1u);
    // A standard exception's text gets a full stop, as in ": disk on fire.". For 42 the line must
    // end right after the colon and space, with not even the full stop added.
    EXPECT_EQ(boxes[0].substr(boxes[0].size() - 2), ": ") << boxes[0];
}

}  // namespace
