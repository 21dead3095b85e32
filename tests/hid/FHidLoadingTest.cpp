// TFHid's binding of HIDAPI: what the first instance loads from the current directory,
// what the last one releases, and the failures that raise EFHidError instead of
// crashing. No device is needed here.
#include "FHid.h"
#include "HidTestSupport.h"
#include "Platform.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>

using hidtest::WorkingFolder;

namespace {

void CopyFile(const std::string &from, const std::string &to)
{
    std::ifstream in(from, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(bytes.empty()) << from;
    ASSERT_TRUE(platform::WriteFileAtomically(to, bytes, false));
}

std::string CreationError()
{
    try {
        TFHid hid;
    } catch (const EFHidError &e) {
        return e.what();
    }
    return "";
}

TEST(FHidLoading, MissingLibraryRaises)
{
    WorkingFolder folder(false);
    EXPECT_NE(CreationError().find("hidapi.dll"), std::string::npos);
    // Still no crash on a second try, as the window's start-up makes one.
    EXPECT_FALSE(CreationError().empty());
}

TEST(FHidLoading, DamagedOrForeignLibraryRaises)
{
    WorkingFolder folder(false);
    std::vector<std::uint8_t> junk(4096, 0x5A);
    ASSERT_TRUE(platform::WriteFileAtomically(folder.LibraryPath(), junk, false));
    EXPECT_FALSE(CreationError().empty());

    // A real library that is not HIDAPI: its names are missing.
    CopyFile(TOLVANE_SYSTEM_LIBUSB, folder.LibraryPath());
    std::string error = CreationError();
    EXPECT_NE(error.find("hid_"), std::string::npos) << error;
}

TEST(FHidLoading, FirstInstanceLoadsAndLastOneReleases)
{
    WorkingFolder folder;
    auto first = std::make_unique<TFHid>();
    auto second = std::make_unique<TFHid>();
    first.reset();
    // The library stays while an instance lives: a new instance needs no file.
    ASSERT_TRUE(platform::DeleteFile(folder.LibraryPath()));
    auto third = std::make_unique<TFHid>();
    EXPECT_NO_THROW(third->Enumerate(0, 0));
    second.reset();
    third.reset();
    // The last one released it: the next instance loads from the folder again.
    EXPECT_FALSE(CreationError().empty());
}

TEST(FHidLoading, OperationsNeedAnOpenDevice)
{
    WorkingFolder folder;
    TFHid hid;
    uint8_t buffer[65] = {};
    EXPECT_FALSE(hid.IsOpen());
    EXPECT_NO_THROW(hid.Close());
    EXPECT_THROW(hid.SetBlockingMode(false), EFHidError);
    EXPECT_THROW(hid.Write(buffer, 65), EFHidError);
    EXPECT_THROW(hid.Read(buffer, 64), EFHidError);
    EXPECT_THROW(hid.ReadTimeout(buffer, 64, 5), EFHidError);
    try {
        hid.Open(0x7C4E, 0x7FFF, "");
        FAIL() << "opened a device that does not exist";
    } catch (const EFHidError &e) {
        EXPECT_STREQ(e.what(), "Can't open HID device");
    }
    EXPECT_FALSE(hid.IsOpen());
}

TEST(FHidLoading, RemovalWatchStopsWithTheInstance)
{
    WorkingFolder folder;
    int calls = 0;
    {
        TFHid hid;
        hid.SetOnDeviceRemoved([&](TFHid *, const std::string &) { ++calls; });
        hidtest::RunEventsUntil([] { return false; }, 250);
        hid.SetOnDeviceRemoved(nullptr);
        hid.SetOnDeviceRemoved([&](TFHid *, const std::string &) { ++calls; });
    }
    hidtest::RunEventsUntil([] { return false; }, 150);
    EXPECT_EQ(calls, 0);
}

}  // namespace
