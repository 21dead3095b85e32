// DriverInstaller against the simulated boot loader through the real libusb: a boot
// loader already usable, the tool that makes it usable (before the watch or during it),
// a tool that is missing or fails to start, a boot loader unplugged at a check, and, with
// the tick counter and the kernel module list under the test's control, the 120-tick
// limit and the second launch while the competing driver seems loaded. The test's host
// stands in for the window: it scripts what starting the tool does, and tells the world
// to grant the node where the tool would have installed the driver.
//
// A denied node stops only a process without root rights: run as root, the cases that
// need one are skipped (CTest runs them as "nobody").
#include "DriverInstallerThread.h"
#include "Libusbfuncs.h"
#include "Logger.h"
#include "Platform.h"
#include "WorkerTestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTemporaryDir>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

using namespace workertest;

namespace {

std::mutex pauseLock;
std::vector<unsigned> pauses;
unsigned pauseDivisor = 1;

void RecordPause(unsigned ms)
{
    {
        std::lock_guard<std::mutex> guard(pauseLock);
        pauses.push_back(ms);
    }
    usleep(ms * 1000 / pauseDivisor);
}

std::vector<unsigned> Pauses()
{
    std::lock_guard<std::mutex> guard(pauseLock);
    return pauses;
}

std::vector<unsigned> Repeat(unsigned ms, int n)
{
    return std::vector<unsigned>(static_cast<std::size_t>(n), ms);
}

std::vector<unsigned> operator+(std::vector<unsigned> a, const std::vector<unsigned> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<unsigned> kSettle = Repeat(150, 20);

// The run's one code carries, as its cause, the line of the phase that ended it.
void ExpectCause(const InstallerHost &host, const std::string &start)
{
    ASSERT_EQ(host.causes.size(), 1u);
    EXPECT_EQ(host.causes[0].rfind(start, 0), 0u) << host.causes[0];
}

class Installer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sim::SimClient::Available())
            GTEST_SKIP() << "runs inside tolvane-sim only";
        ASSERT_TRUE(modules.isValid());
        ResetWorld();
        TakeLoggedFailure();
        {
            std::lock_guard<std::mutex> guard(pauseLock);
            pauses.clear();
            pauseDivisor = 10;
        }
        platform::SetClock(platform::ClockOf::DriverInstaller, {{}, &RecordPause});
        // A module list without the competing driver unless a test says otherwise.
        WriteModules("usbcore 286720 0 - Live 0x0\nsnd_usb 16384 0 - Live 0x0\n");
        SetKernelModulesPath(ModulesPath());
    }
    void TearDown() override
    {
        platform::SetClock(platform::ClockOf::DriverInstaller, {});
        SetKernelModulesPath("");
        if (sim::SimClient::Available())
            World().Command("grant dfu");
    }

    std::string ModulesPath() const { return modules.path().toStdString() + "/modules"; }
    void WriteModules(const std::string &text)
    {
        std::ofstream out(ModulesPath(), std::ios::trunc);
        out << text;
    }
    void RemoveModules() { std::remove(ModulesPath().c_str()); }

    static void RequireDeniable()
    {
        if (geteuid() == 0)
            GTEST_SKIP() << "a denied node stops only a process without root rights";
    }
    static void Deny() { World().Command("deny dfu"); }

    // The last calls of the host, the one report among them, nothing after.
    static void ExpectEndsWith(const InstallerHost &host, const std::vector<std::string> &tail)
    {
        auto calls = host.log.Calls();
        ASSERT_GE(calls.size(), tail.size()) << ::testing::PrintToString(calls);
        EXPECT_EQ(std::vector<std::string>(calls.end() - tail.size(), calls.end()), tail)
            << ::testing::PrintToString(calls);
        EXPECT_EQ(host.Reports(), 1);
        EXPECT_FALSE(host.log.OffGuiThread());
    }

    QTemporaryDir modules;
};

TEST_F(Installer, UsableAtStartReportsReadyAfterHalfASecond)
{
    {
        std::lock_guard<std::mutex> guard(pauseLock);
        pauseDivisor = 1;
    }
    InstallerHost host;
    ASSERT_TRUE(RunInstaller(host, 10000));
    EXPECT_EQ(host.log.Calls(), (std::vector<std::string>{"tag=0", "tag=0", "ready"}));
    EXPECT_EQ(host.Runs(), 0);
    EXPECT_EQ(Pauses(), std::vector<unsigned>{500});
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(host.reportAt - host.startedAt).count();
    EXPECT_GE(waited, 500);
    EXPECT_FALSE(host.log.OffGuiThread());
}

TEST_F(Installer, ToolMakesTheNodeUsableBeforeTheWatch)
{
    RequireDeniable();
    Deny();
    InstallerHost host;
    host.onRun = [](int) {
        World().Command("grant dfu");
        return 1;
    };
    ASSERT_TRUE(RunInstaller(host, 20000));
    EXPECT_EQ(host.log.Calls(), (std::vector<std::string>{"tag=0", "run1=1", "tag=0", "ready"}));
    EXPECT_EQ(Pauses(), std::vector<unsigned>{500} + kSettle);
    ExpectEndsWith(host, {"ready"});
}

TEST_F(Installer, DeniedThenGrantedDuringTheWatchIsInstalledAndResumes)
{
    RequireDeniable();
    Deny();
    InstallerHost host;
    // The tool installs the driver while the user works in it: after the first pass has
    // seen the node without one.
    host.onRead = [](int reads) {
        if (reads == 2)
            World().Command("grant dfu");
        return 0;
    };
    // Two main-thread calls: an event posted during the first runs before the second.
    host.onRelease = [&host] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&host] { host.log.Add("between"); },
                                  Qt::QueuedConnection);
    };
    ASSERT_TRUE(RunInstaller(host, 20000));
    EXPECT_EQ(host.reads, 2);
    EXPECT_EQ(host.Runs(), 1);
    ExpectEndsWith(host, {"read", "busy=0", "release", "between", "resume"});
    EXPECT_EQ(Pauses(), std::vector<unsigned>{500} + kSettle + Repeat(500, 2));
}

struct LaunchCase {
    const char *name;
    int result;
    int code;
};

// Failures name the case.
void PrintTo(const LaunchCase &c, std::ostream *os)
{
    *os << c.name;
}

class FirstLaunch : public Installer, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(FirstLaunch, FailureEndsTheRun)
{
    const LaunchCase &c = GetParam();
    RequireDeniable();
    Deny();
    InstallerHost host;
    // The window's launch logs why it failed; that stays the code's cause.
    host.onRun = [&](int) {
        LogFailure(std::string("launch: ") + c.name);
        return c.result;
    };
    ASSERT_TRUE(RunInstaller(host, 10000));
    EXPECT_EQ(host.codes, std::vector<int>{c.code});
    EXPECT_EQ(host.causes, std::vector<std::string>{std::string("launch: ") + c.name});
    EXPECT_EQ(host.Runs(), 1);
    // No settle: the run ends at the launch.
    EXPECT_EQ(Pauses(), std::vector<unsigned>{500});
    ExpectEndsWith(host, {"code=" + CodeText(c.code), "busy=0"});
}

INSTANTIATE_TEST_SUITE_P(Results, FirstLaunch,
                         ::testing::Values(LaunchCase{"ToolMissing", -2, 0x0072}, LaunchCase{"StartFailed", -1, 0x0071},
                                           LaunchCase{"OtherFailure", -7, 0x0071}),
                         [](const ::testing::TestParamInfo<LaunchCase> &p) { return std::string(p.param.name); });

TEST_F(Installer, UnpluggedDuringTheSettle)
{
    RequireDeniable();
    Deny();
    InstallerHost host;
    host.onRun = [](int) {
        World().Command("unplug dfu1");
        return 1;
    };
    ASSERT_TRUE(RunInstaller(host, 20000));
    EXPECT_EQ(host.codes, std::vector<int>{0x0011});
    ExpectCause(host, "driver worker, settle: the boot loader left the bus at check ");
    EXPECT_EQ(host.reads, 0);
    const auto p = Pauses();
    EXPECT_GE(p.size(), 2u);
    EXPECT_LE(p.size(), 21u);
    ExpectEndsWith(host, {"code=0x0011", "busy=0"});
}

TEST_F(Installer, UnpluggedDuringTheWatch)
{
    RequireDeniable();
    Deny();
    InstallerHost host;
    host.onRead = [](int reads) {
        if (reads == 1)
            World().Command("unplug dfu1");
        return 0;
    };
    ASSERT_TRUE(RunInstaller(host, 20000));
    EXPECT_EQ(host.codes, std::vector<int>{0x0011});
    ExpectCause(host, "driver worker, watch: the boot loader left the bus after 0 ticks");
    EXPECT_GE(host.reads, 1);
    ExpectEndsWith(host, {"code=0x0011", "busy=0"});
}

// ---- the tick limit and the competing driver, with the ticks the test's ------------------

TEST_F(Installer, MoreThan120TicksEndsTheWatch)
{
    RequireDeniable();
    Deny();
    InstallerHost host;
    host.onRead = [](int reads) { return 118 + reads; };  // 119, 120, 121
    ASSERT_TRUE(RunInstaller(host, 20000));
    EXPECT_EQ(host.codes, std::vector<int>{0x0070});
    ExpectCause(host, "driver worker, watch: no usable driver after 121 ticks (driver state 1,");
    EXPECT_EQ(host.reads, 3);
    EXPECT_EQ(host.Runs(), 1);
    ExpectEndsWith(host, {"read", "code=0x0070", "busy=0"});
}

TEST_F(Installer, DriverInPlaceWithoutAFailedStateFirstDoesNotEndTheRun)
{
    // Openable (state 2) from the start, yet unusable for libusb: the access check's
    // address pointer never gets an answer.
    World().Command("fault dfu no-answer match=SETADDR count=always");
    InstallerHost host;
    host.onRead = [](int reads) { return reads < 3 ? 0 : 121; };
    ASSERT_TRUE(RunInstaller(host, 20000));
    EXPECT_EQ(GetDfuDriverState(), 2);
    EXPECT_EQ(host.codes, std::vector<int>{0x0070});
    EXPECT_EQ(host.reads, 3);
    ExpectEndsWith(host, {"read", "code=0x0070", "busy=0"});
}

struct CompetingCase {
    const char *name;
    int secondResult;               // RunDriverInstaller's second result
    bool listRecovers;              // the second launch makes the module list readable
    bool unplugAtSecondLaunch;
    int laterTick;                  // the tick counter from the third read on
    std::vector<std::string> tail;  // the report
    int reads;                      // -1: two or more
    const char *cause = "";         // the start of the code's cause, when a code ends the run
};

// Failures name the case.
void PrintTo(const CompetingCase &c, std::ostream *os)
{
    *os << c.name;
}

class CompetingDriver : public Installer, public ::testing::WithParamInterface<CompetingCase> {};

TEST_P(CompetingDriver, SecondLaunch)
{
    const CompetingCase &c = GetParam();
    RequireDeniable();
    Deny();
    // An unreadable module list counts as the competing driver loaded.
    RemoveModules();
    InstallerHost host;
    host.onRead = [&](int reads) { return reads == 1 ? 10 : reads == 2 ? 11 : c.laterTick; };
    host.onRun = [&](int run) {
        if (run == 2 && c.listRecovers)
            WriteModules("usbcore 286720 0 - Live 0x0\n");
        if (run == 2 && c.unplugAtSecondLaunch)
            World().Command("unplug dfu1");
        return run == 1 ? 1 : c.secondResult;
    };
    ASSERT_TRUE(RunInstaller(host, 20000));
    // Not at 10 ticks: only once more than 10 have passed.
    EXPECT_EQ(host.Runs(), 2);
    if (c.reads >= 0) {
        EXPECT_EQ(host.reads, c.reads);
    } else {
        EXPECT_GE(host.reads, 2);
    }
    ExpectEndsWith(host, c.tail);
    if (*c.cause)
        ExpectCause(host, c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompetingDriver,
    ::testing::Values(
        // The list is read again before the first pause: no further pass.
        CompetingCase{"ListRecovers", 1, true, false, 12, {"read", "run2=1", "ready"}, 2},
        CompetingCase{"StaysLoaded", 1, false, false, 121, {"read", "code=0x0070", "busy=0"}, 3,
                      "driver worker, second launch: STTub30.sys still counts as loaded after 121 ticks"},
        // At the second launch a missing tool is a start failure like any other.
        CompetingCase{"SecondLaunchFails", -2, false, false, 12, {"run2=-2", "code=0x0071", "busy=0"}, 2},
        CompetingCase{"UnpluggedWhileWaiting", 1, false, true, 12, {"code=0x0011", "busy=0"}, -1,
                      "driver worker, second launch: the boot loader left the bus after "}),
    [](const ::testing::TestParamInfo<CompetingCase> &p) { return std::string(p.param.name); });

}  // namespace
