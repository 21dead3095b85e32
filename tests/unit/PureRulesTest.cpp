// Pure rules of the window's start-up: the version code and the table of codes.
#include "Main.h"
#include "ResultCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

TEST(WindowsVersion, CodeForMajorAndMinor)
{
    struct Case {
        unsigned major, minor;
        int code;
    };
    for (Case c : {Case{6, 1, 61}, Case{6, 2, 62}, Case{10, 0, 100}, Case{5, 1, 50}, Case{6, 0, 60},
                   Case{6, 3, 63}, Case{6, 4, 63}, Case{7, 0, 100}}) {
        EXPECT_EQ(WindowsVersionCodeFor(c.major, c.minor), c.code) << c.major << "." << c.minor;
    }
}

// The table of codes holds every code the window can show, each once with a name and a
// meaning of its own, in the order of their values.
TEST(ResultCodesTable, CompleteAndInOrder)
{
    const std::vector<int> every{0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0016, 0x0017, 0x0018, 0x0019, 0x001F,
                                 0x0020, 0x0031, 0x0032, 0x0070, 0x0071, 0x0072, 0x0080, 0x0090, 0x0091};
    std::vector<int> codes;
    std::set<std::string_view> names, meanings;
    for (const ResultCodeInfo &info : ResultCodes()) {
        SCOPED_TRACE(std::string(info.Name));
        codes.push_back(info.Code);
        EXPECT_TRUE(names.insert(info.Name).second) << "one name for two codes";
        EXPECT_TRUE(meanings.insert(info.Meaning).second) << "one meaning for two codes";
        EXPECT_FALSE(info.Meaning.empty());
        EXPECT_EQ(ResultCodeMeaning(info.Code), info.Meaning);
    }
    EXPECT_EQ(codes, every);
    // The constants are the table's rows, under the rows' names.
    for (const auto &[constant, name] : {std::pair{kCodeDeviceNotFound, "DeviceNotFound"},
                                         std::pair{kCodeBootLoaderInsteadOfDevice, "BootLoaderInsteadOfDevice"},
                                         std::pair{kCodeBootLoaderImage, "BootLoaderImage"}})
        EXPECT_EQ(std::find_if(ResultCodes().begin(), ResultCodes().end(),
                               [&](const ResultCodeInfo &info) { return info.Name == name; })
                      ->Code,
                  constant)
            << name;
    EXPECT_TRUE(ResultCodeMeaning(0x0015).empty());
    EXPECT_TRUE(ResultCodeMeaning(0).empty());
}
