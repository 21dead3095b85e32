// The request layer against the simulated boot loader: the presence probe, the state the
// cycle finds the device in, the poll waits, two boot loaders at once, and what a
// thousand probes leave behind.
#include "DfuWorld.h"

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

using namespace dfutest;

namespace {

class DeviceCycle : public DfuWorld {};

// How a device cycle begins, by the state the device is in.
struct StartCase {
    std::string name;
    std::string setup;  // action line(s) for the world, ';'-separated
    Seq start;          // the cycle's first requests
    int result = 1;     // CheckMemsMarker's on a device whose marker is in place
};
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }

class CycleStart : public DfuWorld, public ::testing::WithParamInterface<StartCase> {};

TEST_P(CycleStart, BringsTheDeviceToIdle)
{
    std::istringstream actions(GetParam().setup);
    std::string action;
    while (std::getline(actions, action, ';'))
        if (!action.empty())
            World().Command(action);
    Mark();
    SetFlash(kMemsMarkerAddress, {'M', 'E', 'M', 'S'});
    EXPECT_EQ(CheckMemsMarker(), GetParam().result) << "never a wrong answer about the marker";
    const Seq requests = DeviceRequests();
    const Seq &start = GetParam().start;
    ASSERT_GE(requests.size(), start.size() + 1);
    EXPECT_EQ(Seq(requests.begin(), requests.begin() + std::ptrdiff_t(start.size())), start);
    EXPECT_EQ(requests[start.size()], "SETADDR 08008000") << "nothing else before the operation's own requests";
    // A state that ABORT cannot leave ends that one operation with a failure; the device
    // is then in dfuERROR, which the next cycle clears.
    World().Command("clear-faults dfu");
    EXPECT_EQ(CheckMemsMarker(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    States, CycleStart,
    ::testing::Values(StartCase{"Idle", "state dfu 2", {"GETSTATE"}},
                      StartCase{"Error", "state dfu 10", {"GETSTATE", "CLRSTATUS"}},
                      StartCase{"UploadIdle", "state dfu 9", {"GETSTATE", "ABORT"}},
                      StartCase{"DownloadIdle", "state dfu 5", {"GETSTATE", "ABORT"}},
                      // A GETSTATE that gets no answer reads as state 0.
                      StartCase{"FailedGetState", "fault dfu no-answer match=GETSTATE", {"GETSTATE", "ABORT"}},
                      // ABORT is refused while the device works or manifests (a stall:
                      // dfuERROR); in dfuMANIFEST-SYNC it is taken.
                      StartCase{"DownloadBusy", "state dfu 4", {"GETSTATE", "ABORT"}, kDfuTransferFailed},
                      StartCase{"ManifestSync", "state dfu 6", {"GETSTATE", "ABORT"}},
                      StartCase{"Manifest", "state dfu 7", {"GETSTATE", "ABORT"}, kDfuTransferFailed},
                      StartCase{"ManifestWaitReset", "state dfu 8", {"GETSTATE", "ABORT"}, kDfuTransferFailed}),
    [](const ::testing::TestParamInfo<StartCase> &param) { return param.param.name; });

// The world's strict behaviours reach its boot loaders, also one plugged later: here a
// write over flash that is not erased fails with errPROG instead of clearing bits.
TEST_F(DeviceCycle, StrictBehavioursReachEveryBootLoader)
{
    const std::string before = World().Command("dfu-strict");
    World().Command("dfu-strict unerased-write");
    EXPECT_EQ(World().Command("dfu-strict"), "unerased-write");
    // A boot loader whose slot did not exist when the behaviour was set.
    Unplug("dfu1");
    testtime::WaitUntil([] { return FindDfuDevice() < 0; }, 2000);
    EnsurePlugged("dfu2");
    World().Command("flash-set dfu2 0x08000000 " + std::string(64, '0'));
    const std::string text = ":020000040800F2\n:0400000001020304F2\n:00000001FF\n";
    ASSERT_EQ(LoadHexText(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size())), 4);
    Mark();
    EXPECT_EQ(ProgramImage(), kDfuTransferFailed);
    World().Command("dfu-strict " + before);
    bool errProg = false;
    for (const auto &e : DeviceEntries("dfu2"))
        errProg = errProg || (e.req == "GETSTATUS" && e.data.size() == 6 && e.data[0] == 0x06 && e.data[4] == 10);
    EXPECT_TRUE(errProg) << "a GETSTATUS reported dfuERROR with errPROG";
}

TEST_F(DeviceCycle, ProbeFindsTheBootLoader)
{
    EXPECT_GE(FindDfuDevice(), 0);
    EXPECT_EQ(CallNames(), (Seq{"init", "get_device_list", "free_device_list", "exit"}));
    EXPECT_TRUE(DeviceRequests().empty()) << "the probe sends nothing to the device";
    Unplug("dfu1");
    EXPECT_EQ(FindDfuDevice(), -1);
}

TEST_F(DeviceCycle, PollTimeoutIsWaitedBeforeTheNextRequest)
{
    // bwPollTimeout 0x002710: bytes 10 27 00.
    World().Command("fault dfu poll-timeout match=GETSTATUS after=1 value=10000");
    SetFlash(kMemsMarkerAddress, {'M', 'E', 'M', 'S'});
    EXPECT_EQ(CheckMemsMarker(), 1);
    const auto transfers = Transfers();
    // GETSTATE, SETADDR, GETSTATUS, GETSTATUS (the 10 s one), ABORT, UPLOAD; then the
    // second read: ABORT, SETADDR, GETSTATUS, GETSTATUS, ABORT, UPLOAD.
    ASSERT_EQ(transfers.size(), 12u);
    ASSERT_EQ(Describe(transfers[3]), "GETSTATUS");
    const auto waits = Waits();
    ASSERT_EQ(waits.size(), 1u) << "no wait for a bwPollTimeout of 0";
    EXPECT_EQ(waits[0].ms, 10000u);
    EXPECT_EQ(waits[0].afterTransfers, 4u) << "the wait follows that GETSTATUS, before the ABORT";
}

TEST_F(DeviceCycle, FailedGetStatusReadsAsNoWaitAndStateZero)
{
    World().Command("fault dfu poll-timeout match=GETSTATUS value=5000 count=always");
    World().Command("fault dfu stall match=GETSTATUS after=1");
    ASSERT_EQ(CheckDfuAccess(), 1);
    const auto waits = Waits();
    ASSERT_EQ(waits.size(), 1u) << "the stalled GETSTATUS must not wait its predecessor's time";
}

// libusb's own list, through the test's own use of the library.
struct ListedLoader {
    int index;
    int address;
};
std::vector<ListedLoader> ListBootLoaders()
{
    void *lib = dlopen(TOLVANE_SYSTEM_LIBUSB, RTLD_NOW | RTLD_NOLOAD);
    auto get = [&](const char *n) { return dlsym(lib, n); };
    auto init = reinterpret_cast<decltype(&::libusb_init)>(get("libusb_init"));
    auto list = reinterpret_cast<decltype(&::libusb_get_device_list)>(get("libusb_get_device_list"));
    auto desc = reinterpret_cast<decltype(&::libusb_get_device_descriptor)>(get("libusb_get_device_descriptor"));
    auto address = reinterpret_cast<decltype(&::libusb_get_device_address)>(get("libusb_get_device_address"));
    auto freeList = reinterpret_cast<decltype(&::libusb_free_device_list)>(get("libusb_free_device_list"));
    auto exitLib = reinterpret_cast<decltype(&::libusb_exit)>(get("libusb_exit"));
    std::vector<ListedLoader> out;
    libusb_context *ctx = nullptr;
    if (init(&ctx) != 0)
        return out;
    libusb_device **devices = nullptr;
    const ssize_t n = list(ctx, &devices);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (desc(devices[i], &d) == 0 && d.idVendor == 0x0483 && d.idProduct == 0xDF11)
            out.push_back({int(i), address(devices[i])});
    }
    freeList(devices, 1);
    exitLib(ctx);
    dlclose(lib);
    return out;
}

int DeviceNumberOf(const std::string &plugAnswer)
{
    // "dfuN bus 1 device D port P serial S"
    std::istringstream words(plugAnswer);
    std::string word;
    while (words >> word)
        if (word == "device" && words >> word)
            return std::stoi(word);
    return -1;
}

TEST_F(DeviceCycle, TwoBootLoadersProbeTheFirstAndWorkOnTheLast)
{
    const std::string second = World().Command("plug dfu2");
    std::vector<ListedLoader> loaders;
    testtime::WaitUntil([&] { return (loaders = ListBootLoaders()).size() >= 2; }, 2000);
    ASSERT_EQ(loaders.size(), 2u);
    EXPECT_EQ(FindDfuDevice(), loaders.front().index);

    Mark();
    EXPECT_EQ(CheckDfuAccess(), 1);
    const std::string lastDev = loaders.back().address == DeviceNumberOf(second) ? "dfu2" : "dfu1";
    const std::string firstDev = lastDev == "dfu2" ? "dfu1" : "dfu2";
    EXPECT_FALSE(DeviceRequests(lastDev).empty()) << "the operation uses the last boot loader in the list";
    EXPECT_TRUE(DeviceRequests(firstDev).empty());
}

int OpenFiles()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// This process's threads, each as its id and name.
std::multiset<std::string> Threads()
{
    std::multiset<std::string> names;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *entry = readdir(d)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            names.insert(std::string(entry->d_name) + " " + name);
        }
        closedir(d);
    }
    return names;
}

TEST_F(DeviceCycle, ThousandProbesLeaveNothingBehind)
{
    // One probe first, so that one-time set-up of the libraries is not counted.
    ASSERT_GE(FindDfuDevice(), 0);
    const int files = OpenFiles();
    const auto threads = Threads();
    const auto start = std::chrono::steady_clock::now();
    int found = 0;
    for (int i = 0; i < 1000; ++i)
        found += FindDfuDevice() >= 0;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(found, 1000);
    EXPECT_EQ(OpenFiles(), files) << "no open file left behind";
    // A joined thread can linger in /proc for a moment on a loaded machine; a context
    // left behind keeps its event thread for good.
    auto now = Threads();
    testtime::WaitUntil([&] { return (now = Threads()) == threads; }, 1000);
    // The same threads, not only as many: the binding's own reference keeps libusb's
    // context, so no probe tears down its event thread and starts another.
    EXPECT_EQ(now, threads) << "a context left behind would keep libusb's event thread, a rebuilt one has a new id";
    int inits = 0, exits = 0, lists = 0, frees = 0;
    for (const auto &c : Calls()) {
        inits += c.name == "init";
        exits += c.name == "exit";
        lists += c.name == "get_device_list";
        frees += c.name == "free_device_list";
    }
    EXPECT_EQ(inits, exits);
    EXPECT_EQ(lists, frees);
    std::printf("[ figure ] FindDfuDevice: %.3f ms per probe (1000 probes, simulated bus)\n", ms / 1000);
}

TEST_F(DeviceCycle, ProbeBesideARunningOperation)
{
    // The GUI thread probes while a worker's cycle has the device open.
    World().Command("fault dfu poll-timeout match=GETSTATUS value=1 count=always");
    std::atomic<bool> done{false};
    int result = 0;
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i)
            result += CheckDfuAccess() == 1;
        done = true;
    });
    int probes = 0, found = 0;
    while (!done) {
        found += FindDfuDevice() >= 0;
        ++probes;
    }
    worker.join();
    EXPECT_EQ(result, 20);
    EXPECT_EQ(found, probes);
}

}  // namespace
