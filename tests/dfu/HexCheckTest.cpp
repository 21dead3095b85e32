// The build's strict check of a boot-loader image (tolvane-dfu verify-hex): every kind
// of damage it must refuse, and that a refused file is never copied for embedding. The
// fuzz target's reference, the check written again from the format's rules, must give
// every row the same verdict.
#include "HexCheck.h"
#include "HexCheckReference.h"
#include "HexText.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <functional>
#include <unistd.h>

using namespace hextext;

namespace {

struct CheckCase {
    std::string name;
    std::function<std::string()> text;
    bool ok;
    std::string because;  // part of the refusal message; one ending "given twice" names the
                          // address, which the reference's message names too
};

std::string Good() { return Image(Pattern(1000)); }

// Changes the first occurrence only. When `from` is missing, find gives npos and
// std::string::replace throws, so a row cannot silently test an unchanged text.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

// A record with its byte `index` (0 the count, 4 the first data byte, then the data and
// the checksum) changed by `bits` (exclusive or), the rest left as it was.
std::string FlipBits(std::string record, std::size_t index, std::uint8_t bits)
{
    const std::size_t at = 1 + 2 * index;
    const auto value = static_cast<std::uint8_t>(std::stoul(record.substr(at, 2), nullptr, 16) ^ bits);
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", value);
    return record.replace(at, 2, pair);
}

const std::vector<CheckCase> &Cases()
{
    static const std::vector<CheckCase> cases = {
        {"WellFormedImage", Good, true, ""},
        {"CrLfImage", [] { return Image(Pattern(1000), "\r\n"); }, true, ""},
        {"WholeProgramRegion", [] { return Image(Pattern(0x8000)); }, true, ""},
        {"StartAddressRecordIsHarmless",
         [] { return Join({Linear(0x0800), Data(0, {1, 2}), Record(0x05, 0, {8, 0, 0, 0}), End()}); }, true, ""},
        {"WrongChecksum",
         [] {
             std::string record = Data(0, {0x12, 0x34});
             record.back() = record.back() == '0' ? '1' : '0';
             return Join({Linear(0x0800), record, End()});
         },
         false, "wrong checksum"},
        // The sum off by 0x80, which a sum compared on seven bits would pass: bit 7 of the
        // second data byte (byte 5), and of the checksum (byte 7).
        {"DataByteBit7Flipped",
         [] { return Join({Linear(0x0800), FlipBits(Data(0, {0x12, 0x34, 0x56}), 5, 0x80), End()}); }, false,
         "wrong checksum"},
        {"ChecksumOffBy0x80",
         [] { return Join({Linear(0x0800), FlipBits(Data(0, {0x12, 0x34, 0x56}), 7, 0x80), End()}); }, false,
         "wrong checksum"},
        {"LowerCaseDigitsRefused",
         [] { std::string t = Join({Linear(0x0800), Data(0, {0xAB}), End()}); return Replace(t, "AB", "ab"); }, false,
         "upper-case"},
        {"NoEndRecord", [] { return Join({Linear(0x0800), Data(0, {1})}); }, false, "no end-of-file record"},
        {"BlankLineBeforeTheEnd", [] { return Join({Linear(0x0800), Data(0, {1}), "", End()}); }, false, "blank line"},
        {"TextAfterTheEnd", [] { return Join({Linear(0x0800), Data(0, {1}), End(), Data(1, {2})}); }, false,
         "after the end"},
        {"NoStartCode", [] { return Join({Linear(0x0800), Data(0, {1}).substr(1), End()}); }, false, "start code"},
        {"CountDoesNotMatch", [] { return Join({Linear(0x0800), Replace(Data(0, {1, 2}), ":02", ":03"), End()}); }, false,
         "byte count"},
        {"UnknownType", [] { return Join({Linear(0x0800), Record(0x07, 0, {}), End()}); }, false, "unknown record type"},
        {"GapBetweenRecords", [] { return Join({Linear(0x0800), Data(0, Pattern(16)), Data(0x20, Pattern(16)), End()}); },
         false, "one after another"},
        {"RecordsOutOfOrder", [] { return Join({Linear(0x0800), Data(0x10, Pattern(16, 1)), Data(0, Pattern(16, 2)), End()}); },
         false, "elsewhere"},
        {"SameAddressTwice", [] { return Join({Linear(0x0800), Data(0, {1}), Data(0, {1}), End()}); }, false,
         "0x08000000 given twice"},
        {"SegmentAddressShiftsData",
         [] { return Join({Linear(0x0800), Record(0x02, 0, {0x01, 0x00}), Data(0, {1}), End()}); }, false, ""},
        // A record whose offsets pass 0xFFFF: after a linear address it goes on into the
        // next 64 KB, after a segment address it wraps to the segment's start, and past
        // 0xFFFFFFFF it wraps to 0. The record after it lands on a byte of it, at the
        // address that the check and the reference must both name.
        {"RecordCrossing64KAfterALinearAddressGoesOn",
         [] { return Join({Linear(0x0800), Data(0xFFF8, Pattern(16)), Linear(0x0801), Data(0, {1}), End()}); }, false,
         "0x08010000 given twice"},
        {"RecordCrossing64KAfterASegmentAddressWraps",
         [] { return Join({Linear(0x0800), Record(0x02, 0, {0, 0}), Data(0xFFF8, Pattern(16)), Data(0, {1}), End()}); },
         false, "0x08000000 given twice"},
        {"LinearAddressAfterASegmentAddressGoesOn",
         [] {
             return Join({Record(0x02, 0, {0, 0}), Linear(0x0800), Data(0xFFF8, Pattern(16)), Linear(0x0801),
                          Data(0, {1}), End()});
         },
         false, "0x08010000 given twice"},
        {"RecordCrossing4GWrapsTo0",
         [] { return Join({Linear(0xFFFF), Data(0xFFF8, Pattern(16)), Linear(0x0000), Data(0, {1}), End()}); }, false,
         "0x00000000 given twice"},
        {"OtherBase", [] { return Join({Linear(0x0801), Data(0, {1}), End()}); }, false, "0x08000000-0x08007FFF"},
        {"NoBase", [] { return Join({Data(0, {1}), End()}); }, false, ""},
        {"LongerThanTheErasedRegion", [] { return Image(Pattern(0x8001)); }, false, "0x08000000-0x08007FFF"},
        {"NoData", [] { return Join({Linear(0x0800), End()}); }, false, "no data"},
        {"Empty", [] { return std::string(); }, false, "empty"},
        {"NulInside", [] { return Join({Linear(0x0800), Data(0, {1})}) + std::string(1, '\0') + End() + "\n"; }, false,
         "NUL"},
    };
    return cases;
}

// Named by its case in test output.
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class HexCheckTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(HexCheckTable, AcceptsOnlySoundImages)
{
    const CheckCase &c = GetParam();
    const std::string text = c.text();
    const HexCheckResult result = CheckHexForEmbedding(Bytes(text));
    EXPECT_EQ(result.ok, c.ok) << result.message;
    if (!c.ok) {
        EXPECT_NE(result.message.find(c.because), std::string::npos) << result.message;
    }
    const HexCheckResult reference = CheckHexReference(Bytes(text));
    EXPECT_EQ(reference.ok, result.ok) << reference.message;
    EXPECT_EQ(reference.base, result.base);
    EXPECT_EQ(reference.length, result.length);
    if (c.because.ends_with("given twice")) {
        EXPECT_NE(reference.message.find(c.because), std::string::npos) << reference.message;
    }
}

// gtest accepts just letters, digits and underscores in these names and wants them distinct, so a
// new row's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Texts, HexCheckTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CheckCase> &param) { return param.param.name; });

TEST(HexCheckTool, RefusedFileIsNotCopiedAndFailsTheCommand)
{
    char folder[] = "/tmp/dfu-hexcheck-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const std::string good = dir + "/good.hex", bad = dir + "/bad.hex", out = dir + "/BL.hex";
    std::ofstream(good) << Good();
    std::string damaged = Good();
    damaged[damaged.find('\n') + 12] = damaged[damaged.find('\n') + 12] == '0' ? '1' : '0';
    std::ofstream(bad) << damaged;

    const std::string tool = TOLVANE_DFU_TOOL;
    EXPECT_NE(std::system((tool + " verify-hex " + bad + " --copy-to " + out + " 2>/dev/null").c_str()), 0);
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "a refused image must leave nothing to embed";
    EXPECT_EQ(std::system((tool + " verify-hex " + good + " --copy-to " + out + " >/dev/null").c_str()), 0);
    std::ifstream copied(out);
    std::string copy((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
    EXPECT_EQ(copy, Good());
    std::error_code failed;
    std::filesystem::remove_all(dir, failed);
    EXPECT_FALSE(failed) << "cannot remove " << dir << ": " << failed.message();
}

}  // namespace
