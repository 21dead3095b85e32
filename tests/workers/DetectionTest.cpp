// Driver and device detection: the kernel module list's matching rules on files of the
// test's own, the device list's rules on a sysfs tree of the test's own, and the boot
// loader's states in the simulated world (no boot loader, a node this process may not
// open, one it may, two boot loaders).
#include "DriverInstallerThread.h"
#include "Libusbfuncs.h"
#include "WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>

using namespace workertest;

namespace {

// Checks the answers of driver and device detection against inputs the tests control: a module
// list file, a small tree of sysfs and device node files, and the simulator's boot loaders. The
// first two work by pointing process-wide paths at a temporary folder before the call, so each
// test must undo that when it ends. The expected driver states are 2 for a boot loader whose node
// can be opened, 1 for one whose node is denied, 0 for none, -1 for one that cannot be located and
// -2 when sysfs is absent. With several boot loaders, the first by name gives the answer.
void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good()) << path;
}

// Builds a list of count filler entries, mod0, mod1 and so on, followed by one for last if it is
// given. ModuleLines(1022, "sttub30") therefore has 1023 entries.
std::string ModuleLines(int count, const std::string &last = "")
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "mod" + std::to_string(i) + " 16384 0 - Live 0x0000000000000000\n";
    if (!last.empty())
        text += last + " 16384 0 - Live 0x0000000000000000\n";
    return text;
}

// ---- the module list ------------------------------------------------------------------

struct ModuleCase {
    // Also becomes the test's name in GoogleTest, so it must be unique and hold only letters,
    // digits or underscores.
    const char *name;
    // "<dir>" is special too: the folder itself is then passed as the list.
    std::string list;   // the file's text; "<none>" for no file at all
    std::string driver; // the name asked for
    // 1 for loaded, 0 for not in the list, -1 when the list gives no answer because it cannot be
    // read or is too long.
    int expected;
};

// Failures name the case.
void PrintTo(const ModuleCase &c, std::ostream *os)
{
    *os << c.name;
}

class ModuleMatching : public ::testing::TestWithParam<ModuleCase> {};

TEST_P(ModuleMatching, Matches)
{
    const ModuleCase &c = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.path().toStdString() + "/modules";
    if (c.list != "<none>")
        WriteFile(path, c.list);
    SetKernelModulesPath(c.list == "<dir>" ? dir.path().toStdString() : path);
    EXPECT_EQ(IsKernelDriverLoaded(c.driver), c.expected);
    // The file vanishes with the temporary folder at the end of this test, so the path must not
    // stay set for later ones.
    SetKernelModulesPath("");
}

// The rest of a module line after the name. It starts with a space and ends the line, so a name
// plus kLive is one whole entry.
const std::string kLive = " 16384 0 - Live 0x0000000000000000\n";

// A match needs the ".ko" ending and the whole name, ignoring case for A to Z only. The last two
// cases mark the length limit: 1023 entries still give an answer, while 1024 give -1 even though
// the driver is among them. The UTF-8 strings are split before the "b" or "B" because that letter
// is a hex digit and would otherwise be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleMatching,
    ::testing::Values(
        ModuleCase{"SameName", "snd_usb" + kLive, "snd_usb.ko", 1},
        ModuleCase{"CaseOfAtoZ", "Snd_USB" + kLive, "SND_usb.KO", 1},
        ModuleCase{"LaterInTheList", ModuleLines(40, "sttub30"), "STTub30.ko", 1},
        ModuleCase{"LetterAddedAfter", "snd_usbx" + kLive, "snd_usb.ko", 0},
        ModuleCase{"LetterAddedBefore", "xsnd_usb" + kLive, "snd_usb.ko", 0},
        ModuleCase{"NameWithoutKo", "snd_usb" + kLive, "snd_usb", 0},
        // Module names never end in ".sys": the competing driver's name matches none.
        ModuleCase{"WindowsDriverName", "sttub30" + kLive, "STTub30.sys", 0},
        // u-umlaut in the list, capital U-umlaut asked for: not the same letter here.
        ModuleCase{"NonAsciiCase", "st\xC3\xBC" "b" + kLive, "ST\xC3\x9C" "B.ko", 0},
        ModuleCase{"NonAsciiSame", "st\xC3\xBC" "b" + kLive, "ST\xC3\xBC" "B.ko", 1},
        ModuleCase{"EmptyList", "", "snd_usb.ko", 0},
        ModuleCase{"Unreadable", "<none>", "snd_usb.ko", -1},
        ModuleCase{"NotAFile", "<dir>", "snd_usb.ko", -1},
        ModuleCase{"Entries1023", ModuleLines(1022, "sttub30"), "sttub30.ko", 1},
        ModuleCase{"Entries1024", ModuleLines(1023, "sttub30"), "sttub30.ko", -1}),
    [](const ::testing::TestParamInfo<ModuleCase> &p) { return std::string(p.param.name); });

// ---- a sysfs tree of the test's own ---------------------------------------------------------

class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        root = dir.path().toStdString();
        sys = root + "/sys";
        dev = root + "/dev";
        // Only the paths are set; neither folder exists yet. A test that adds nothing thus sees a
        // system without sysfs.
        SetDetectionRoots(sys, dev);
    }
    void TearDown() override { SetDetectionRoots("", ""); }

    // The bus and device number written here must be the ones given to AddNode, since they are
    // what ties the listed device to its node.
    void AddDevice(const std::string &name, const std::string &vendor, const std::string &product, int bus, int number)
    {
        const std::string folder = sys + "/bus/usb/devices/" + name;
        std::filesystem::create_directories(folder);
        WriteFile(folder + "/idVendor", vendor + "\n");
        WriteFile(folder + "/idProduct", product + "\n");
        WriteFile(folder + "/busnum", std::to_string(bus) + "\n");
        WriteFile(folder + "/devnum", std::to_string(number) + "\n");
    }
    void AddNode(int bus, int number)
    {
        char path[64];
        // Both numbers are padded to three digits, as under /dev/bus/usb: bus 1, device 12 becomes
        // /bus/usb/001/012.
        std::snprintf(path, sizeof path, "/bus/usb/%03d/%03d", bus, number);
        std::filesystem::create_directories(std::filesystem::path(dev + path).parent_path());
        WriteFile(dev + path, "");
    }

    QTemporaryDir dir;
    std::string root, sys, dev;
};

TEST_F(SysfsTree, NoSysfsIsTheUnreachableDeviceManager)
{
    EXPECT_EQ(GetDfuDriverState(), -2);
    EXPECT_EQ(ReadDeviceConfigFlags("1-1"), -2);
}

TEST_F(SysfsTree, NoUsbDeviceListIsNoBootLoader)
{
    // An existing but empty sysfs gives 0, where a missing one gives -2 in the test above.
    ASSERT_EQ(mkdir(sys.c_str(), 0755), 0);
    EXPECT_EQ(GetDfuDriverState(), 0);
}

TEST_F(SysfsTree, OnlyOtherDevicesIsNoBootLoader)
{
    AddDevice("usb1", "1d6b", "0002", 1, 1);
    AddDevice("1-1", "0483", "df12", 1, 2);
    AddDevice("1-2", "7c4e", "000a", 1, 3);
    // All three get nodes, so the answer 0 can only come from their ids. The second has the boot
    // loader's vendor but product df12, which is not enough.
    AddNode(1, 1);
    AddNode(1, 2);
    AddNode(1, 3);
    EXPECT_EQ(GetDfuDriverState(), 0);
}

TEST_F(SysfsTree, FirstBootLoaderByNameDecides)
{
    // "1-10" sorts before "1-2" byte by byte, whatever order readdir gives.
    AddDevice("1-2", "0483", "df11", 1, 3);
    // The product id is in capitals here and must be recognised all the same.
    AddDevice("1-10", "0483", "DF11", 1, 12);
    AddNode(1, 3);
    // The node of 1-2 is there and could be opened, yet detection must not fall back to it.
    EXPECT_EQ(GetDfuDriverState(), -1) << "1-10 has no node: not located";
    AddNode(1, 12);
    EXPECT_EQ(GetDfuDriverState(), 2);
    EXPECT_EQ(ReadDeviceConfigFlags("1-10"), 0);
}

TEST_F(SysfsTree, DeviceNamesThatAreNoDevice)
{
    AddDevice("1-1", "0483", "df11", 1, 2);
    AddNode(1, 2);
    EXPECT_EQ(ReadDeviceConfigFlags("1-1"), 0);
    EXPECT_EQ(ReadDeviceConfigFlags("1-9"), -1);
    // As a path this would lead back to the existing 1-1 folder, so the name itself has to be
    // refused.
    EXPECT_EQ(ReadDeviceConfigFlags("../devices/1-1"), -1);
    EXPECT_EQ(ReadDeviceConfigFlags(""), -1);
    // The device stays listed with the right ids, but its node can no longer be worked out. That
    // is -1, not the 0 of an absent boot loader.
    WriteFile(sys + "/bus/usb/devices/1-1/devnum", "two\n");
    EXPECT_EQ(ReadDeviceConfigFlags("1-1"), -1);
    EXPECT_EQ(GetDfuDriverState(), -1);
}

// ---- in the simulated world ------------------------------------------------------------------

class WorldDetection : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sim::SimClient::Available())
            GTEST_SKIP() << "runs inside tolvane-sim only";
        ResetWorld();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after SetUp has skipped, hence the check. The grant undoes
        // a test's deny, so that the next one can open the node.
        if (sim::SimClient::Available())
            World().Command("grant dfu");
    }
    static bool Root() { return geteuid() == 0; }

    // The sysfs device name of a plugged boot loader ("1-P").
    static std::string SysName(const std::string &device)
    {
        std::istringstream lines(World().Command("devices"));
        std::string line;
        while (std::getline(lines, line)) {
            // The space after the name keeps dfu1 from matching a line for dfu10.
            if (line.rfind(device + " ", 0) != 0)
                continue;
            auto at = line.find(" port ");
            // Skips the six characters of " port " to reach the number; port 3 gives "1-3".
            std::istringstream rest(line.substr(at + 6));
            int port = 0;
            rest >> port;
            return "1-" + std::to_string(port);
        }
        return "";
    }
};

TEST_F(WorldDetection, NoBootLoader)
{
    World().Command("unplug dfu1");
    // Detection is asked only once the boot loader has left the bus.
    ASSERT_TRUE(WaitForBootLoader(false));
    EXPECT_EQ(GetDfuDriverState(), 0);
}

TEST_F(WorldDetection, GrantedNodeHasADriver)
{
    EXPECT_EQ(GetDfuDriverState(), 2);
    EXPECT_EQ(ReadDeviceConfigFlags(SysName("dfu1")), 0);
}

TEST_F(WorldDetection, DeniedNodeHasNoWorkingDriver)
{
    if (Root())
        GTEST_SKIP() << "a denied node stops only a process without root rights";
    World().Command("deny dfu");
    EXPECT_EQ(GetDfuDriverState(), 1);
    EXPECT_EQ(ReadDeviceConfigFlags(SysName("dfu1")), 0x60);
    // Asked as often as a long watch asks, the answer stays and the process lives on.
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(GetDfuDriverState(), 1) << "call " << i;
    World().Command("grant dfu");
    // Granting the node is enough; the boot loader need not be plugged in again.
    EXPECT_EQ(GetDfuDriverState(), 2);
}

TEST_F(WorldDetection, TwoBootLoadersTheFirstDecides)
{
    if (Root())
        GTEST_SKIP() << "a denied node stops only a process without root rights";
    World().Command("plug dfu2");
    const std::string one = SysName("dfu1"), two = SysName("dfu2");
    ASSERT_FALSE(one.empty());
    ASSERT_FALSE(two.empty());
    // The ports decide which name sorts first, so the order is worked out here with the same byte
    // comparison: "1-10" comes before "1-2".
    const std::string first = one < two ? "dfu1" : "dfu2";
    const std::string second = one < two ? "dfu2" : "dfu1";
    World().Command("deny " + second);
    EXPECT_EQ(GetDfuDriverState(), 2);
    World().Command("grant " + second);
    // The rights are now swapped: the second could be opened, but the denied first one must still
    // decide.
    World().Command("deny " + first);
    EXPECT_EQ(GetDfuDriverState(), 1);
}

}  // namespace
