// The run-time libusb binding: what loads, what is refused, and that no call can reach
// a missing or freed entry point.
#include "Libusbfuncs.h"
#include "LibusbfuncsTestSeam.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

const char *const kSystemLibusb = TOLVANE_SYSTEM_LIBUSB;

// True while the dynamic linker still has `path` mapped.
bool Mapped(const char *path)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return false;
    dlclose(handle);
    return true;
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override { UnloadLibusb(); }
    void TearDown() override { UnloadLibusb(); }
};

TEST_F(Binding, SystemLibraryLoadsWithEverySlot)
{
    ASSERT_EQ(LoadLibusb(kSystemLibusb), 1);
    EXPECT_TRUE(LibusbLoaded());
    const LibusbSlots slots = GetLibusbSlots();
    EXPECT_TRUE(slots.Complete());
    // Each slot holds the entry point of its own name, in table order.
    void *module = dlopen(kSystemLibusb, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    const void *const bySlot[15] = {
        reinterpret_cast<void *>(slots.init), reinterpret_cast<void *>(slots.get_device_list),
        reinterpret_cast<void *>(slots.get_device_descriptor), reinterpret_cast<void *>(slots.open),
        reinterpret_cast<void *>(slots.claim_interface), reinterpret_cast<void *>(slots.close),
        reinterpret_cast<void *>(slots.free_device_list), reinterpret_cast<void *>(slots.exit),
        reinterpret_cast<void *>(slots.kernel_driver_active), reinterpret_cast<void *>(slots.detach_kernel_driver),
        reinterpret_cast<void *>(slots.open_device_with_vid_pid), reinterpret_cast<void *>(slots.release_interface),
        reinterpret_cast<void *>(slots.control_transfer), reinterpret_cast<void *>(slots.set_auto_detach_kernel_driver),
        reinterpret_cast<void *>(slots.reset_device)};
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(bySlot[i], dlsym(module, kLibusbSlotNames[i])) << kLibusbSlotNames[i];
    dlclose(module);
}

TEST_F(Binding, BadPathsGiveZeroAndNoHandle)
{
    EXPECT_EQ(LoadLibusb(""), 0);
    EXPECT_FALSE(LibusbLoaded());
    EXPECT_EQ(LoadLibusb("/nonexistent/libusb.dll"), 0);
    EXPECT_EQ(LoadLibusb(TOLVANE_NOT_A_LIBRARY), 0) << "a file that is not a library";
    EXPECT_EQ(LoadLibusb("/"), 0) << "a directory";
    EXPECT_FALSE(LibusbLoaded());
    EXPECT_FALSE(GetLibusbSlots().Complete());
}

TEST_F(Binding, LibraryLackingANameIsRefusedWhole)
{
    EXPECT_EQ(LoadLibusb(TOLVANE_PARTIAL_LIBUSB), 0);
    EXPECT_FALSE(LibusbLoaded());
    EXPECT_FALSE(GetLibusbSlots().Complete()) << "not one slot may point into the refused library";
    EXPECT_FALSE(Mapped(TOLVANE_PARTIAL_LIBUSB)) << "the refused library is freed again";
    EXPECT_EQ(LoadLibusb("libm.so.6"), 0) << "a library with none of the names";
}

TEST_F(Binding, UnloadBeforeAnyLoadDoesNothing)
{
    UnloadLibusb();
    UnloadLibusb();
    EXPECT_FALSE(LibusbLoaded());
}

TEST_F(Binding, NoOperationReachesAnEmptyTable)
{
    ASSERT_EQ(LoadLibusb(kSystemLibusb), 1);
    UnloadLibusb();
    EXPECT_FALSE(LibusbLoaded());
    EXPECT_FALSE(Mapped(kSystemLibusb));
    std::atomic<std::int32_t> erased{9};
    SetErasedSectorsCounter(&erased);
    EXPECT_EQ(FindDfuDevice(), -1);
    EXPECT_EQ(CheckDfuAccess(), -1);
    EXPECT_EQ(CheckMemsMarker(), -1);
    EXPECT_EQ(SaveMemsRecord(), -1);
    EXPECT_EQ(EraseSectors(0, 1), -1);
    EXPECT_EQ(erased.load(), 0);
    EXPECT_EQ(ProgramImage(), -1);
    EXPECT_EQ(LeaveDfu(), -1);
    EXPECT_FALSE(IsDfuDevice(nullptr));
    EXPECT_EQ(DfuGetState(nullptr), 0);
    EXPECT_EQ(DfuGetStatus(nullptr), 0);
    EnsureDfuIdle(nullptr);
    SetErasedSectorsCounter(nullptr);
}

// An init that waits until the test lets it go on, to hold a call in flight.
std::mutex gateLock;
std::condition_variable gateChanged;
bool callEntered = false;
bool gateOpen = false;
decltype(&::libusb_init) realInit = nullptr;

int GatedInit(libusb_context **context)
{
    std::unique_lock<std::mutex> lock(gateLock);
    callEntered = true;
    gateChanged.notify_all();
    gateChanged.wait(lock, [] { return gateOpen; });
    return realInit(context);
}

TEST_F(Binding, UnloadDuringACallFreesTheLibraryWhenTheCallEnds)
{
    ASSERT_EQ(LoadLibusb(kSystemLibusb), 1);
    LibusbSlots slots = GetLibusbSlots();
    realInit = slots.init;
    slots.init = &GatedInit;
    SetLibusbSlots(slots);

    std::atomic<int> result{-100};
    std::thread probe([&] { result = FindDfuDevice(); });
    {
        std::unique_lock<std::mutex> lock(gateLock);
        gateChanged.wait(lock, [] { return callEntered; });
    }
    UnloadLibusb();  // must not wait for the call
    EXPECT_FALSE(LibusbLoaded());
    EXPECT_TRUE(Mapped(kSystemLibusb)) << "freed under a running call";
    {
        std::lock_guard<std::mutex> lock(gateLock);
        gateOpen = true;
    }
    gateChanged.notify_all();
    probe.join();
    EXPECT_EQ(result.load(), -1) << "no boot loader outside the simulated world";
    EXPECT_FALSE(Mapped(kSystemLibusb)) << "the last call out frees the library";
}

// Last in the file: a refused load drops the module handle but not the library the
// table points into, which then stays loaded for the rest of the process.
TEST_F(Binding, RefusedLoadKeepsTheWorkingTable)
{
    ASSERT_EQ(LoadLibusb(kSystemLibusb), 1);
    const LibusbSlots before = GetLibusbSlots();
    EXPECT_EQ(LoadLibusb(TOLVANE_PARTIAL_LIBUSB), 0);
    EXPECT_EQ(GetLibusbSlots().control_transfer, before.control_transfer);
    EXPECT_TRUE(LibusbLoaded()) << "the library the table points into is still held";
    EXPECT_TRUE(Mapped(kSystemLibusb)) << "the table still points into it, so it stays loaded";
    EXPECT_EQ(FindDfuDevice(), -1) << "the table still works";
    // And the unload still frees it: nothing is left mapped with no handle to free it by.
    UnloadLibusb();
    EXPECT_FALSE(LibusbLoaded());
    EXPECT_FALSE(Mapped(kSystemLibusb));
    EXPECT_FALSE(GetLibusbSlots().Complete());
}

}  // namespace
