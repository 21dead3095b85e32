// The shipped program as root in a working folder whose path runs through folders of
// the user who started it, as after an elevated restart: a symbolic link at any level
// of that path (above the folder's parent, the parent, the folder itself, the files),
// set before the start or flipped back and forth by the user while root starts, must
// never lead root's creations, writes, renames, deletions or its working directory
// into a folder of root's.
#include "Platform.h"
#include "DeviceWorld.h"
#include "RunProgram.h"
#include "TestEnvironment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testenv::LineIndexOf;
using testenv::LinesWith;

namespace {

constexpr uid_t kNobody = 65534;
const char *const kFiles[] = {"hidapi.dll", "libusb.dll", "driver-installer.exe"};

// Where the link sits. The user's data folder is always <base>/user/up/data; the link
// leads to the same shape of path under <base>/victim, a folder only root may use,
// whose Tolvane folder holds root's own files of the program's names.
enum class LinkAt { AboveTheParent, Parent, Folder, Files };

struct Case {
    LinkAt where;
    const char *label;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.label;
}

const Case kCases[] = {{LinkAt::AboveTheParent, "AboveTheParent"},
                       {LinkAt::Parent, "Parent"},
                       {LinkAt::Folder, "Folder"},
                       {LinkAt::Files, "Files"}};

struct Entry {
    ino_t inode;
    std::string content;
};

// Every entry of the victim's tree with its inode and, for a file, its content.
std::map<std::string, Entry> Snapshot(const fs::path &top)
{
    std::map<std::string, Entry> entries;
    for (const auto &entry : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        entries[entry.path().string()] = {st.st_ino, S_ISREG(st.st_mode) ? testenv::ReadFile(entry.path()) : ""};
    }
    return entries;
}

std::vector<std::string> AsNobody(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
}

class RootWorkingFolder : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root and a second user";
        base = testenv::MakeTempDir("tolvane-rootpath");
        fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        victim = base / "victim";
        fs::create_directories(victim / "up" / "data" / "Tolvane");
        for (const char *file : kFiles)
            std::ofstream(victim / "up" / "data" / "Tolvane" / file) << "root's own " << file;
        fs::permissions(victim, fs::perms::owner_all);
        // The user's own tree, with a real folder at every level.
        user = base / "user";
        fs::create_directories(user / "up" / "data" / "Tolvane");
        testenv::HandOverTree(user, kNobody);
        before = Snapshot(victim);
    }

    void TearDown() override
    {
        if (!base.empty())
            fs::remove_all(base);
    }

    fs::path AppData() const { return user / "up" / "data"; }

    // The folder that holds the linked entry, the entry names, and where the links lead.
    struct Flip {
        fs::path dir, target;
        std::vector<std::string> names;
    };
    Flip FlipFor(LinkAt where) const
    {
        switch (where) {
        case LinkAt::AboveTheParent:
            return {user, victim, {"up"}};
        case LinkAt::Parent:
            return {user / "up", victim / "up", {"data"}};
        case LinkAt::Folder:
            return {AppData(), victim / "up" / "data", {"Tolvane"}};
        case LinkAt::Files:
            break;
        }
        // The user's own files of those names, each to be swapped with a link to root's.
        for (const char *file : kFiles)
            std::ofstream(AppData() / "Tolvane" / file) << "the user's " << file;
        testenv::HandOverTree(user, kNobody);
        return {AppData() / "Tolvane", victim / "up" / "data" / "Tolvane", {kFiles[0], kFiles[1], kFiles[2]}};
    }

    // The link in place of the real entry, for good.
    void PlaceLinks(const Flip &flip)
    {
        for (const std::string &name : flip.names) {
            fs::rename(flip.dir / name, flip.dir / (name + ".real"));
            fs::create_symlink(flip.target / name, flip.dir / name);
            testenv::HandOver(flip.dir / name, kNobody);
        }
    }

    // One root start as an elevated restart makes it: the user's data folder, and the
    // user named by pkexec. Step 0 is shown and the window closes at once, so the start
    // writes and renames the three files and deletes them again.
    testenv::ProgramResult RootStart()
    {
        return testenv::RunProgram({TOLVANE_UPDATER_PATH},
                                   testworld::InDeviceWorld({{"APPDATA", AppData().string()},
                                                             {"PKEXEC_UID", std::to_string(kNobody)},
                                                             {"QT_QPA_PLATFORM", "offscreen"},
                                                             {"TOLVANE_TRACE", "exit-after-first-step,dialog-autoclose=50"}}),
                                   30000);
    }

    // What the start did to root's folder: files gone and files changed, and whether
    // root's working directory was a folder of the victim's tree.
    struct Harm {
        int deleted = 0, overwritten = 0, added = 0;
        bool directoryInVictim = false;
    };
    Harm Measure(const testenv::ProgramResult &result)
    {
        Harm harm;
        const auto after = Snapshot(victim);
        for (const auto &[path, entry] : before) {
            auto found = after.find(path);
            if (found == after.end())
                ++harm.deleted;
            else if (found->second.inode != entry.inode || found->second.content != entry.content)
                ++harm.overwritten;
        }
        for (const auto &[path, entry] : after)
            harm.added += before.count(path) ? 0 : 1;
        for (const std::string &line : LinesWith(result.errorOutput, "working directory: "))
            harm.directoryInVictim = harm.directoryInVictim || line.find(victim.string()) != std::string::npos;
        return harm;
    }

    // Puts the victim's tree back as it was, so each start meets it whole.
    void RestoreVictim()
    {
        fs::remove_all(victim);
        fs::create_directories(victim / "up" / "data" / "Tolvane");
        for (const char *file : kFiles)
            std::ofstream(victim / "up" / "data" / "Tolvane" / file) << "root's own " << file;
        fs::permissions(victim, fs::perms::owner_all);
        before = Snapshot(victim);
    }

    static bool Refused(const testenv::ProgramResult &result)
    {
        return LineIndexOf(result.errorOutput, "dialog: Tolvane Aktualizator: Błąd dostępu do danych aplikacji") >= 0 &&
               LineIndexOf(result.errorOutput, "step 0 shown") == -1;
    }

    fs::path base, victim, user;
    std::map<std::string, Entry> before;
};

TEST_P(RootWorkingFolder, LinkInPlaceIsNeverFollowed)
{
    const Case c = GetParam();
    PlaceLinks(FlipFor(c.where));
    const auto result = RootStart();
    ASSERT_FALSE(result.timedOut) << result.errorOutput;
    EXPECT_EQ(result.exitCode, 0);
    const Harm harm = Measure(result);
    EXPECT_EQ(harm.deleted, 0) << result.errorOutput;
    EXPECT_EQ(harm.overwritten, 0) << result.errorOutput;
    EXPECT_EQ(harm.added, 0) << result.errorOutput;
    EXPECT_FALSE(harm.directoryInVictim) << result.errorOutput;
    if (c.where == LinkAt::Files) {
        // A link at a file's name is only a name in the user's folder: it is replaced by
        // the program's own file, which is removed at the end.
        EXPECT_GE(LineIndexOf(result.errorOutput, "step 0 shown"), 0) << result.errorOutput;
        EXPECT_GE(LineIndexOf(result.errorOutput, "working directory: " + (AppData() / "Tolvane").string()), 0)
            << result.errorOutput;
    } else {
        // A link in the folder's path refuses the folder, with nothing created or written.
        EXPECT_TRUE(Refused(result)) << result.errorOutput;
        EXPECT_EQ(LinesWith(result.errorOutput, "ERROR: 0x00000028").size(), 1u) << "ELOOP:\n" << result.errorOutput;
        EXPECT_EQ(LineIndexOf(result.errorOutput, "hidapi"), -1) << result.errorOutput;
    }
}

TEST_P(RootWorkingFolder, LinkFlippedDuringRootStartsIsNeverFollowed)
{
    const Case c = GetParam();
    const Flip flip = FlipFor(c.where);
    int starts = 10;
    if (const char *n = std::getenv("TOLVANE_RACE_STARTS"))
        starts = std::max(1, std::atoi(n));
    std::vector<std::string> argv{TOLVANE_LINK_FLIP, flip.dir.string(), flip.target.string()};
    argv.insert(argv.end(), flip.names.begin(), flip.names.end());
    testenv::RunningProgram flipper(AsNobody(argv), {});
    ASSERT_TRUE(flipper.WaitForLine("flipping", 5000)) << flipper.Output();

    int ran = 0, refused = 0, harmed = 0, deleted = 0, overwritten = 0, added = 0, directoryInVictim = 0;
    for (int start = 0; start < starts; ++start) {
        const auto result = RootStart();
        ASSERT_FALSE(result.timedOut) << result.errorOutput;
        EXPECT_EQ(result.exitCode, 0);
        const Harm harm = Measure(result);
        deleted += harm.deleted;
        overwritten += harm.overwritten;
        added += harm.added;
        directoryInVictim += harm.directoryInVictim ? 1 : 0;
        const bool wasHarmed = harm.deleted || harm.overwritten || harm.added || harm.directoryInVictim;
        harmed += wasHarmed ? 1 : 0;
        EXPECT_FALSE(wasHarmed) << "start " << start << ":\n" << result.errorOutput;
        // Either the start went on in the real folder or it was refused.
        const bool shown = LineIndexOf(result.errorOutput, "step 0 shown") >= 0;
        ran += shown ? 1 : 0;
        refused += Refused(result) ? 1 : 0;
        EXPECT_TRUE(shown || Refused(result)) << result.errorOutput;
        if (wasHarmed)
            RestoreVictim();
    }
    flipper.WaitForLine("flips", 200);
    const auto counts = LinesWith(flipper.Output(), "flips ");
    EXPECT_FALSE(counts.empty()) << "the flipping ran all along";
    std::printf("link %s flipped: %d root starts, %d went on, %d refused; root's files deleted %d, overwritten %d, "
                "added %d; root's working directory in root's folder %d times (%s)\n",
                c.label, starts, ran, refused, deleted, overwritten, added, directoryInVictim,
                counts.empty() ? "no flips" : counts.back().c_str());
    EXPECT_EQ(harmed, 0);
}

INSTANTIATE_TEST_SUITE_P(Levels, RootWorkingFolder, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.label); });

// Root's working folder removed by its user right after root wrote "hidapi.dll" there,
// and the folder's parent turned into a link to a folder of root's: the window's start
// finds the folder gone. It must not make it again through its path, which now leads
// into root's folder: the folder counts as refused, with the error box.
TEST(RootWorkingFolderGone, IsRefusedAndNeverMadeAgainThroughItsPath)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root and a second user";
    const auto base = testenv::MakeTempDir("tolvane-gone");
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path victim = base / "victim" / "up" / "data";
    fs::create_directories(victim);
    fs::permissions(base / "victim", fs::perms::owner_all);
    const fs::path user = base / "user";
    int tries = 5;
    if (const char *n = std::getenv("TOLVANE_RACE_STARTS"))
        tries = std::max(1, std::atoi(n));
    int stopped = 0, madeInRoots = 0, refused = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        SCOPED_TRACE("try " + std::to_string(attempt));
        fs::remove_all(user);
        fs::remove_all(victim / "Tolvane");
        // The user's own folder, as a plain start of theirs left it.
        fs::create_directories(user / "up" / "data" / "Tolvane");
        testenv::HandOverTree(user, kNobody);
        testenv::RunningProgram root({TOLVANE_UPDATER_PATH},
                                     testworld::InDeviceWorld({{"APPDATA", (user / "up" / "data").string()},
                                                               {"PKEXEC_UID", std::to_string(kNobody)},
                                                               {"QT_QPA_PLATFORM", "offscreen"},
                                                               {"TOLVANE_TRACE", "exit-after-first-step,dialog-autoclose=50"}}));
        ASSERT_TRUE(root.WaitForLine("hidapi written", 15000)) << root.Output();
        ::kill(root.Pid(), SIGSTOP);
        // What was written before the stop; a start already past its folder check
        // proves nothing either way.
        root.WaitForLine("Win version detected", 100);
        const bool early = LineIndexOf(root.Output(), "Win version detected") == -1;
        fs::remove_all(user / "up" / "data" / "Tolvane");
        fs::rename(user / "up" / "data", user / "up" / "data.real");
        fs::create_directory_symlink(victim, user / "up" / "data");
        testenv::HandOver(user / "up" / "data", kNobody);
        ::kill(root.Pid(), SIGCONT);
        EXPECT_EQ(root.WaitForExit(30000), 0) << root.Output();
        const std::string output = root.Output();
        if (!early)
            continue;
        ++stopped;
        const bool made = fs::exists(victim / "Tolvane");
        madeInRoots += made ? 1 : 0;
        EXPECT_FALSE(made) << "root made its folder through the link:\n" << output;
        const bool box = LineIndexOf(output, "dialog: Tolvane Aktualizator: Błąd dostępu do danych aplikacji") >= 0;
        refused += box ? 1 : 0;
        EXPECT_TRUE(box) << output;
        EXPECT_EQ(LineIndexOf(output, "step 0 shown"), -1) << output;
        EXPECT_EQ(LineIndexOf(output, "appdata dir created"), -1) << output;
    }
    std::printf("working folder removed after \"hidapi written\", its parent a link: %d root starts, %d stopped "
                "before the folder check, %d made a folder of root's through the link, %d refused\n",
                tries, stopped, madeInRoots, refused);
    EXPECT_GT(stopped, 0) << "no start was stopped before its folder check";
    fs::remove_all(base);
}

// ---- the rules of root's walk, in process ----------------------------------------------

// The variables that name the user a root process acts for, set for one case.
class InvokingUserVariables {
public:
    InvokingUserVariables(const char *pkexec, const char *sudo)
    {
        for (auto [name, value] : {std::pair{"PKEXEC_UID", pkexec}, std::pair{"SUDO_UID", sudo}}) {
            if (const char *old = std::getenv(name))
                saved_[name] = old;
            if (value)
                ::setenv(name, value, 1);
            else
                ::unsetenv(name);
        }
    }
    ~InvokingUserVariables()
    {
        for (const char *name : {"PKEXEC_UID", "SUDO_UID"}) {
            auto found = saved_.find(name);
            if (found != saved_.end())
                ::setenv(name, found->second.c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

private:
    std::map<std::string, std::string> saved_;
};

TEST(RootWalk, TrustsOnlyLevelsOfRootAndTheInvokingUserThatNoOneElseMayWrite)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const auto base = testenv::MakeTempDir("tolvane-walk");
    fs::permissions(base, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    struct Rule {
        const char *label;
        uid_t levelOwner;     // of the level between base and the folder
        fs::perms levelMode;  // and its mode
        uid_t folderOwner;
        fs::perms folderMode;
        const char *pkexecUid, *sudoUid;
        int error;  // 0: opened
    };
    const fs::perms kPrivate = fs::perms::owner_all;
    const fs::perms kShared = fs::perms::all;
    const fs::perms kSticky = fs::perms::all | fs::perms::sticky_bit;
    const Rule cases[] = {
        {"the user named by pkexec", kNobody, kPrivate, kNobody, kPrivate, "65534", nullptr, 0},
        {"the user named by sudo", kNobody, kPrivate, kNobody, kPrivate, nullptr, "65534", 0},
        {"no user named: root's own only", kNobody, kPrivate, kNobody, kPrivate, nullptr, nullptr, EPERM},
        {"pkexec's user over sudo's", kNobody, kPrivate, kNobody, kPrivate, "65533", "65534", EPERM},
        {"a user id that is no number", kNobody, kPrivate, kNobody, kPrivate, "65534x", nullptr, EPERM},
        {"root's levels for any user", 0, kPrivate, 0, kPrivate, "65534", nullptr, 0},
        {"a level anyone may write", 0, kShared, kNobody, kPrivate, "65534", nullptr, EPERM},
        {"a group-writable folder", kNobody, kPrivate, kNobody, kPrivate | fs::perms::group_write, "65534", nullptr,
         EPERM},
        {"a sticky level of root's", 0, kSticky, kNobody, kPrivate, "65534", nullptr, 0},
        {"a sticky level of the user's", kNobody, kSticky, kNobody, kPrivate, "65534", nullptr, EPERM},
        {"a sticky folder itself", kNobody, kPrivate, 0, kSticky, "65534", nullptr, EPERM},
    };
    int n = 0;
    for (const Rule &c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path level = base / std::to_string(n++), folder = level / "Tolvane";
        fs::create_directories(folder);
        fs::permissions(folder, c.folderMode);
        fs::permissions(level, c.levelMode);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chown(level.c_str(), c.levelOwner, c.levelOwner), 0);
        InvokingUserVariables user(c.pkexecUid, c.sudoUid);
        errno = 0;
        const bool opened = platform::OpenWorkingFolder(folder.string());
        EXPECT_EQ(opened, c.error == 0) << std::strerror(errno);
        if (!opened) {
            EXPECT_EQ(errno, c.error) << std::strerror(errno);
        }
    }
    fs::remove_all(base);
}

TEST(RootWalk, MakesTheFolderOnlyInALevelOfRootsAndRefusesLinksAndFiles)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const auto base = testenv::MakeTempDir("tolvane-walk");
    InvokingUserVariables user("65534", nullptr);
    ::setenv("APPDATA", base.c_str(), 1);
    // Made in root's folder, private, and opened.
    ASSERT_TRUE(platform::OpenWorkingFolder((base / "Tolvane").string())) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat((base / "Tolvane").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Not made in the user's folder: it would be root's there, in the user's way.
    fs::create_directory(base / "users");
    ASSERT_EQ(::chown((base / "users").c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(platform::OpenWorkingFolder((base / "users" / "Tolvane").string()));
    EXPECT_EQ(errno, EPERM);
    EXPECT_FALSE(fs::exists(base / "users" / "Tolvane"));
    // The levels of APPDATA itself are never made.
    EXPECT_FALSE(platform::OpenWorkingFolder((base / "missing" / "Tolvane").string()));
    EXPECT_EQ(errno, ENOENT);
    // A file where a level should be, and a link to a folder of root's.
    std::ofstream(base / "file") << "x";
    EXPECT_FALSE(platform::OpenWorkingFolder((base / "file" / "Tolvane").string()));
    EXPECT_EQ(errno, ENOTDIR);
    fs::create_directory_symlink(base, base / "link");
    EXPECT_FALSE(platform::OpenWorkingFolder((base / "link" / "Tolvane").string()));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(platform::OpenWorkingFolder("relative/Tolvane"));
    ::unsetenv("APPDATA");
    fs::remove_all(base);
}

// The lock of the device's instance, in process. Its name is that of the process's
// world; here the machine's, so only inside a world of its own (tolvane-sim, see
// CMakeLists.txt) does this case run, never beside the suite's other programs.
TEST(InstanceLockInProcess, IsExclusiveBoundedAndKeyedOnTheWorld)
{
    if (!std::getenv("UMOCKDEV_DIR"))
        GTEST_SKIP() << "runs inside a simulated world of its own";
    const std::string name = platform::DeviceInstanceLockName();
    struct stat world {};
    ASSERT_EQ(::stat("/sys", &world), 0);
    char key[40];
    std::snprintf(key, sizeof key, "/instance/%llx:%llx", static_cast<unsigned long long>(world.st_dev),
                  static_cast<unsigned long long>(world.st_ino));
    EXPECT_TRUE(name.ends_with(key)) << name;
    // Another process that holds the name, as a socket of this test's stands for it.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr *>(&address), length), 0) << std::strerror(errno);
    // A bounded wait, then EWOULDBLOCK.
    const std::uint64_t from = platform::TickCountMs();
    EXPECT_FALSE(platform::LockDeviceInstance(300));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_GE(platform::TickCountMs() - from, 300u);
    // Gone with its holder: taken, and then nobody else can take it.
    ::close(other);
    EXPECT_TRUE(platform::LockDeviceInstance(0));
    const int late = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(late, reinterpret_cast<const sockaddr *>(&address), length), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(late);
}

}  // namespace
