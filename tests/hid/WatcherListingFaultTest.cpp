// The removal watcher when the listing of the hidraw nodes fails half-way: readdir is
// put in front of the C library's own in this executable, and fails once with EIO on
// the call that follows a real entry (the directory iterator's increment). The watcher
// must neither end the process nor stop noticing removals.
#include "FHid.h"
#include "HidSimSupport.h"
#include "HidTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <memory>

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> afterEntry{false};
std::atomic<int> failures{0};

}  // namespace

extern "C" struct dirent *readdir(DIR *dir)
{
    using Readdir = struct dirent *(*)(DIR *);
    static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
    if (armed && afterEntry.exchange(false)) {
        armed = false;
        ++failures;
        errno = EIO;
        return nullptr;
    }
    struct dirent *entry = real(dir);
    if (armed && entry && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        afterEntry = true;
    return entry;
}

namespace {

TEST(WatcherListingFault, FailedListingNeitherEndsTheProcessNorTheNotice)
{
    if (!sim::SimClient::Available())
        GTEST_SKIP() << "not inside tolvane-sim";
    hidtest::WorkingFolder folder;
    sim::SimClient world;
    hidtest::ResetWorld(world);
    TFHid hid;
    std::vector<std::string> names;
    hid.SetOnDeviceRemoved([&](TFHid *, const std::string &name) { names.push_back(name); });
    hidtest::RunEventsUntil([] { return false; }, 150);

    // Only the watcher lists folders while the test waits: the next listing fails.
    armed = true;
    ASSERT_TRUE(hidtest::RunEventsUntil([] { return failures.load() == 1; }, 2000)) << "the fault was never hit";
    hidtest::RunEventsUntil([] { return false; }, 250);
    EXPECT_TRUE(names.empty()) << "a failed listing is no removal";

    world.Command("unplug hid");
    ASSERT_TRUE(hidtest::RunEventsUntil([&] { return !names.empty(); }, 2000)) << "the watcher stopped";
    EXPECT_NE(names[0].find("VID_7C4E"), std::string::npos) << names[0];
    EXPECT_EQ(names.size(), 1u);
}

}  // namespace
