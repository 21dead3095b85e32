// The Intel HEX loader: how small texts land in LoadedImage, and the texts it must
// refuse without reading outside a line or writing outside the data area.
#include "HexText.h"
#include "Libusbfuncs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

using namespace hextext;

namespace {

// Bytes [from, to) of the data area are all `value`.
::testing::AssertionResult AllBytes(std::size_t from, std::size_t to, std::uint8_t value)
{
    // The caller keeps `to` within the data area, as nothing here checks it. The value is printed
    // as int because a uint8_t would stream as a character.
    for (std::size_t i = from; i < to; ++i)
        if (LoadedImage.Data[i] != value)
            return ::testing::AssertionFailure() << "data[" << i << "] = " << int(LoadedImage.Data[i]);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult DataIs(std::size_t at, const std::vector<std::uint8_t> &bytes)
{
    // Only the listed bytes are compared, with no bound check on at + size; what lies behind them
    // needs AllBytes.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (LoadedImage.Data[at + i] != bytes[i])
            return ::testing::AssertionFailure() << "data[" << at + i << "] = " << int(LoadedImage.Data[at + i])
                                                 << ", expected " << int(bytes[i]);
    return ::testing::AssertionSuccess();
}

struct LoaderCase {
    std::string name;
    std::function<std::string()> text;
    int result;
    // Called for every row, so a row with nothing to add gives [] {}: calling an empty
    // std::function would throw.
    std::function<void()> check;  // further expectations on LoadedImage
};

// The record offsets are 16 bits wide and start again at 0 after 65536 bytes, with no new linear
// address record between. Rows that pass more than that in one call rely on the loader ignoring
// offsets.
std::vector<std::string> Segment(std::uint16_t upper, const std::vector<std::uint8_t> &bytes)
{
    std::vector<std::string> lines{Linear(upper)};
    auto data = DataRecords(bytes);
    lines.insert(lines.end(), data.begin(), data.end());
    return lines;
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<LoaderCase> &Cases()
{
    // A linear address record moves the load to (upper - first upper) * 65536. From 0x0800, 0x0802
    // gives 131072 and 0x0804 gives 262144, which the table expects to be exactly kImageDataSize;
    // 0x0805 is beyond it, and 0x0800 after 0x0801 lies below the base. Data records then append
    // from there, whatever offset they carry.
    static const std::vector<LoaderCase> cases = {
        {"EndRecordOnly", [] { return Join({End()}); }, 0,
         [] { EXPECT_TRUE(AllBytes(0, kImageDataSize, 0xFF)); }},
        {"RecordsLaidBackToBackWhateverTheirOffsets",
         [] { return Join({Data(0x0000, Pattern(16, 1)), Data(0x0100, Pattern(16, 2)), End()}); }, 32,
         [] {
             EXPECT_TRUE(DataIs(0, Pattern(16, 1)));
             EXPECT_TRUE(DataIs(16, Pattern(16, 2)));
             EXPECT_TRUE(AllBytes(32, kImageDataSize, 0xFF));
         }},
        {"NextSegmentContinuesWithoutGap",
         [] { return Join(Concat({Segment(0x0800, Pattern(65536, 1)), Segment(0x0801, Pattern(32, 2)), {End()}})); },
         65536 + 32,
         [] {
             EXPECT_TRUE(DataIs(0, Pattern(65536, 1)));
             EXPECT_TRUE(DataIs(65536, Pattern(32, 2)));
             // The base comes from the first linear address record, 0x0800; the later 0x0801 must
             // not replace it.
             EXPECT_EQ(LoadedImage.BaseBits31to24, 0x08);
             EXPECT_EQ(LoadedImage.BaseBits23to16, 0x00);
         }},
        {"SegmentTwoAheadLeavesAGapOfErasedBytes",
         [] { return Join(Concat({Segment(0x0800, Pattern(100, 1)), Segment(0x0802, Pattern(16, 2)), {End()}})); },
         131072 + 16,
         [] {
             EXPECT_TRUE(DataIs(0, Pattern(100, 1)));
             EXPECT_TRUE(AllBytes(100, 131072, 0xFF));
             EXPECT_TRUE(DataIs(131072, Pattern(16, 2)));
         }},
        {"SegmentWithoutDataStillSetsTheLength",
         [] { return Join(Concat({Segment(0x0800, Pattern(100, 1)), {Linear(0x0802), End()}})); }, 131072,
         [] { EXPECT_TRUE(AllBytes(100, kImageDataSize, 0xFF)); }},
        {"UpperAddressesAreUnsigned",
         [] { return Join(Concat({Segment(0x087F, Pattern(65536, 3)), Segment(0x0880, Pattern(16, 4)), {End()}})); },
         65536 + 16,
         [] {
             // From 0x087F to 0x0880 is one segment, 65536 bytes. Taken as a signed byte, 0x80
             // would be -128 and the step would come out backwards.
             EXPECT_TRUE(DataIs(65536, Pattern(16, 4)));
             EXPECT_EQ(LoadedImage.BaseBits31to24, 0x08);
             EXPECT_EQ(LoadedImage.BaseBits23to16, 0x7F);
         }},
        {"CrLfLinesLoadLikeLfLines", [] { return Image(Pattern(100, 5), "\r\n"); }, 100,
         [] { EXPECT_TRUE(DataIs(0, Pattern(100, 5))); }},
        {"BlankLineEndsTheLoad",
         [] { return Join({Linear(0x0800), Data(0, Pattern(16, 1)), "", Data(0x10, Pattern(16, 2)), End()}); }, 16,
         [] { EXPECT_TRUE(AllBytes(16, 32, 0xFF)); }},
        {"BlankCrLfLineEndsTheLoad",
         [] { return Join({Data(0, Pattern(16, 1)), "", Data(0x10, Pattern(16, 2)), End()}, "\r\n"); }, 16, [] {}},
        {"EndRecordEndsTheLoad", [] { return Join({Data(0, Pattern(8, 1)), End(), Data(0, Pattern(8, 2))}); }, 8,
         [] { EXPECT_TRUE(DataIs(0, Pattern(8, 1))); }},
        {"SegmentStartAndOtherRecordsChangeNothing",
         [] {
             // Types 02, 03 and 05 are the segment address and the two start address records of
             // Intel HEX, and 07 is not defined there. None of them may move the position: the
             // second data record must land at 16.
             return Join({Linear(0x0800), Data(0, Pattern(16, 1)), Record(0x02, 0, {0x12, 0x34}),
                          Record(0x03, 0, {0x00, 0x00, 0x12, 0x34}), Record(0x05, 0, {0x08, 0x00, 0x01, 0x01}),
                          Record(0x07, 0, {0xAA}), Data(0x10, Pattern(16, 2)), End()});
         },
         32,
         [] {
             EXPECT_TRUE(DataIs(0, Pattern(16, 1)));
             EXPECT_TRUE(DataIs(16, Pattern(16, 2)));
             EXPECT_EQ(LoadedImage.Base(), 0x08000000u);
         }},
        {"NulEndsALine", [] { return Join({Linear(0x0800)}) + Data(0, Pattern(4, 1)) + std::string(1, '\0') + End(); }, 4,
         [] { EXPECT_TRUE(DataIs(0, Pattern(4, 1))); }},
        {"LastLineNeedsNoLineEnd", [] { return Linear(0x0800) + "\n" + Data(0, Pattern(3, 1)); }, 3,
         [] { EXPECT_TRUE(DataIs(0, Pattern(3, 1))); }},
        {"ChecksumsAndStartCodesAreNotRead",
         [] {
             std::string bad = Data(0, {0x11, 0x22});
             bad[0] = 'X';
             // Overwrites the checksum CB (in hex 02 + 11 + 22 = 35, negated) in place, so the
             // record keeps its length and cannot be refused as short.
             bad.replace(bad.size() - 2, 2, "00");
             return Join({bad, End()});
         },
         2, [] { EXPECT_TRUE(DataIs(0, {0x11, 0x22})); }},
        {"DataAreaFilledExactly",
         [] { return Join(Concat({Segment(0x0800, Pattern(kImageDataSize, 6)), {End()}})); }, int(kImageDataSize),
         [] { EXPECT_TRUE(DataIs(0, Pattern(kImageDataSize, 6))); }},
        {"DistanceOfTheWholeAreaIsAllowed", [] { return Join({Linear(0x0800), Linear(0x0804), End()}); },
         int(kImageDataSize), [] { EXPECT_TRUE(AllBytes(0, kImageDataSize, 0xFF)); }},
        {"SameUpperAddressAgainStartsOver",
         [] { return Join(Concat({Segment(0x0800, Pattern(32, 1)), Segment(0x0800, Pattern(16, 2)), {End()}})); }, 16,
         [] {
             // A second 0x0800 is distance 0, so the load goes back to the start without erasing.
             // Its 16 bytes cover the first half and the length becomes 16, while bytes 16 to 31
             // still hold the older data.
             const auto first = Pattern(32, 1);
             EXPECT_TRUE(DataIs(0, Pattern(16, 2)));
             EXPECT_TRUE(DataIs(16, std::vector<std::uint8_t>(first.begin() + 16, first.end())));
         }},

        // Texts the loader refuses.
        {"DataBeyondTheAreaIsRefused",
         [] { return Join(Concat({Segment(0x0800, Pattern(kImageDataSize, 6)), {Data(0, {0x01}), End()}})); },
         kHexTooLong, [] { EXPECT_EQ(LoadedImage.Length, 0); }},
        {"DataRecordCrossingTheAreaEndIsRefused",
         [] {
             // The area has 8 bytes left when a 16-byte record arrives: its start fits and its end
             // does not, so a test of the start alone would let it write outside.
             return Join(Concat({Segment(0x0800, Pattern(kImageDataSize - 8, 6)), {Data(0, Pattern(16, 1)), End()}}));
         },
         kHexTooLong, [] {}},
        {"DistanceBeyondTheAreaIsRefused", [] { return Join({Linear(0x0800), Linear(0x0805), Data(0, {1}), End()}); },
         kHexTooLong, [] { EXPECT_EQ(LoadedImage.Length, 0); }},
        {"FarDistanceIsRefused", [] { return Join({Linear(0x0000), Linear(0xFFFF), End()}); }, kHexTooLong, [] {}},
        {"LaterAddressBelowTheFirstIsRefused",
         [] { return Join(Concat({Segment(0x0801, Pattern(16, 1)), Segment(0x0800, Pattern(16, 2)), {End()}})); },
         kHexAddressBelowBase, [] { EXPECT_EQ(LoadedImage.Length, 0); }},
        {"DataRecordShorterThanItsCountIsRefused",
         [] {
             std::string rec = Data(0, Pattern(16, 1));
             // The colon and the 8 header digits make 9 characters; 39 in all hold 15 data bytes
             // where the count says 16.
             rec.resize(9 + 2 * 15);  // fifteen data bytes, no checksum
             return Join({Linear(0x0800), rec, End()});
         },
         kHexShortRecord, [] { EXPECT_EQ(LoadedImage.Length, 0); }},
        {"DataRecordWithoutChecksumIsEnough",
         [] {
             std::string rec = Data(0, Pattern(16, 1));
             // 41 characters hold the 16 data bytes and stop just before the checksum, which the
             // loader does not read. The linear address rows below use the same measure: 9 + 2 * 2
             // = 13 characters are enough, 12 are not.
             rec.resize(9 + 2 * 16);
             return Join({rec, End()});
         },
         16, [] { EXPECT_TRUE(DataIs(0, Pattern(16, 1))); }},
        {"LinearAddressRecordOf12CharactersIsRefused",
         [] { return Join({Linear(0x0800).substr(0, 12), End()}); }, kHexShortRecord, [] {}},
        {"LinearAddressRecordOf13CharactersIsEnough",
         [] { return Join({Linear(0x0801).substr(0, 13), Data(0, {9}), End()}); }, 1,
         [] { EXPECT_EQ(LoadedImage.Base(), 0x08010000u); }},
        {"LineTooShortForItsTypeIsRefused", [] { return Join({":0000", End()}); }, kHexShortRecord, [] {}},
        {"ShortLaterLinearAddressIsRefused",
         [] { return Join({Linear(0x0800), Data(0, {1}), Linear(0x0801).substr(0, 11), End()}); }, kHexShortRecord, [] {}},
    };
    return cases;
}

// Named by its case in test output.
void PrintTo(const LoaderCase &c, std::ostream *os) { *os << c.name; }

class LoaderTable : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(LoaderTable, LoadsAsExpected)
{
    const LoaderCase &c = GetParam();
    // Leave something behind first, so that a load which forgets to reset shows it.
    std::memset(LoadedImage.Data, 0x5A, sizeof LoadedImage.Data);
    LoadedImage.Position = 77;
    const std::string text = c.text();
    const int result = LoadHexText(Bytes(text));
    EXPECT_EQ(result, c.result);
    // Holds for refusals too: whatever the outcome, the load leaves the position at 0.
    EXPECT_EQ(LoadedImage.Position, 0);
    if (result >= 0) {
        EXPECT_EQ(LoadedImage.Length, result);
    }
    // The cast also catches a negative cursor, which would turn into a huge number.
    EXPECT_LE(std::size_t(HexLineCursor), text.size());
    // LoadedImage is a global shared by the tests, so the row's own load has to be the last thing
    // that touched it when the check looks.
    c.check();
}

INSTANTIATE_TEST_SUITE_P(Texts, LoaderTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<LoaderCase> &param) { return param.param.name; });

// A long image before a short one: without the reset, bytes 10 to 3999 of the first would still be
// there.
TEST(HexLoader, EveryLoadStartsFromErasedData)
{
    const std::string first = Image(Pattern(4000, 9));
    ASSERT_EQ(LoadHexText(Bytes(first)), 4000);
    const std::string second = Image(Pattern(10, 3));
    ASSERT_EQ(LoadHexText(Bytes(second)), 10);
    EXPECT_TRUE(DataIs(0, Pattern(10, 3)));
    EXPECT_TRUE(AllBytes(10, kImageDataSize, 0xFF));
}

TEST(HexLoader, BlockCounterIsLeftAlone)
{
    LoadedImage.BlockCounter = 42;
    const std::string text = Image(Pattern(10));
    ASSERT_EQ(LoadHexText(Bytes(text)), 10);
    EXPECT_EQ(LoadedImage.BlockCounter, 42);
    // LoadedImage outlives this test, so the counter goes back to 0 for those that run later.
    LoadedImage.BlockCounter = 0;
}

// Two loads one after the other: the second text's base is its own, whatever the first
// one set.
struct BaseCase {
    std::string name;
    std::string first;
    std::string second;
    int result;          // of the second load
    std::uint32_t base;  // after it
};

const std::vector<BaseCase> &BaseCases()
{
    const std::string based = Join({Linear(0x0812), Data(0, {1}), End()});
    const std::string unbased = Join({Data(0, {2, 3}), End()});
    static const std::vector<BaseCase> cases = {
        {"WithoutLinearAddressAfterOneWith", based, unbased, 2, 0},
        {"EndRecordOnlyAfterOneWith", based, Join({End()}), 0, 0},
        {"EmptyTextAfterOneWith", based, "", kHexNoText, 0},
        {"RefusedBeforeAnyLinearAddressAfterOneWith", based, Join({":0000", End()}), kHexShortRecord, 0},
        {"OwnLinearAddressAfterAnother", based, Image(Pattern(4)), 4, 0x08000000},
        {"WithLinearAddressAfterOneWithout", unbased, Join({Linear(0x0801), Data(0, {4}), End()}), 1, 0x08010000},
    };
    return cases;
}

void PrintTo(const BaseCase &c, std::ostream *os) { *os << c.name; }

class BaseTable : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseTable, EachLoadStartsFromBaseZero)
{
    const BaseCase &c = GetParam();
    ASSERT_GE(LoadHexText(Bytes(c.first)), 0);
    EXPECT_EQ(LoadHexText(Bytes(c.second)), c.result);
    EXPECT_EQ(LoadedImage.Base(), c.base);
}

INSTANTIATE_TEST_SUITE_P(TwoLoads, BaseTable, ::testing::ValuesIn(BaseCases()),
                         [](const ::testing::TestParamInfo<BaseCase> &param) { return param.param.name; });

// The full load first makes the refusal's effect visible: an empty text must also clear the 100
// bytes, the length and the cursor left behind.
TEST(HexLoader, EmptyTextIsNoImage)
{
    const std::string text = Image(Pattern(100));
    ASSERT_EQ(LoadHexText(Bytes(text)), 100);
    EXPECT_EQ(LoadHexText({}), kHexNoText);
    EXPECT_TRUE(AllBytes(0, kImageDataSize, 0xFF));
    EXPECT_EQ(LoadedImage.Length, 0);
    EXPECT_EQ(HexLineCursor, 0);
}

// The embedded test resources: DFUTESTIMAGE (a small image) and DFUEMPTY (no bytes).
TEST(HexLoader, LoadsAnEmbeddedResourceByName)
{
    EXPECT_EQ(LoadHexImage("DFUTESTIMAGE"), 40);
    EXPECT_EQ(LoadedImage.Base(), 0x08000000u);
    EXPECT_TRUE(DataIs(0, Pattern(40, 11)));
    EXPECT_EQ(LoadHexImage("dfutestimage"), 40) << "resource names match without regard to case";
}

TEST(HexLoader, MissingOrEmptyResourceGivesMinusOne)
{
    EXPECT_EQ(LoadHexImage("NO_SUCH_RESOURCE"), kHexNoText);
    EXPECT_EQ(LoadHexImage(""), kHexNoText);
    EXPECT_EQ(LoadHexImage("DFUEMPTY"), kHexNoText);
    EXPECT_EQ(LoadHexImage("BL"), kHexNoText) << "this test program carries no boot-loader image";
    // A failed lookup clears the area as well, so an earlier image cannot be taken for the one
    // asked for.
    EXPECT_TRUE(AllBytes(0, kImageDataSize, 0xFF));
}

TEST(HexLoader, ReadHexLineEndsAtLfNulOrTheEndAndDropsCr)
{
    // The explicit length 13 is needed for the NUL in the middle; from a plain literal the string
    // would end before EF.
    const std::string text = std::string("AB\r\nC\rD\0EF\n\nG", 13);
    std::string line;
    // ReadHexLine continues from this global, so a fresh text needs it back at 0.
    HexLineCursor = 0;
    EXPECT_EQ(ReadHexLine(Bytes(text), line), 2);
    EXPECT_EQ(line, "AB");
    EXPECT_EQ(ReadHexLine(Bytes(text), line), 2);
    EXPECT_EQ(line, "CD");
    EXPECT_EQ(ReadHexLine(Bytes(text), line), 2);
    EXPECT_EQ(line, "EF");
    // A blank line returns 0, just as the end of the text does below, so a caller that stops at 0
    // stops at blank lines too. The cursor tells them apart: 12 after this call, 13 at the end.
    EXPECT_EQ(ReadHexLine(Bytes(text), line), 0);
    EXPECT_EQ(ReadHexLine(Bytes(text), line), 1);
    EXPECT_EQ(line, "G");
    EXPECT_EQ(HexLineCursor, 13);
    EXPECT_EQ(ReadHexLine(Bytes(text), line), 0);
    EXPECT_EQ(HexLineCursor, 13);
}

TEST(HexLoader, HexDigitsAndBytes)
{
    const std::string digits = "0123456789ABCDEF";
    for (std::size_t i = 0; i < digits.size(); ++i)
        EXPECT_EQ(HexDigitValue(digits[i]), int(i)) << digits[i];
    // Only upper case: a lower-case letter is not the digit of the same name.
    for (char c = 'a'; c <= 'f'; ++c)
        EXPECT_NE(HexDigitValue(c), 10 + (c - 'a')) << c;
    EXPECT_NE(HexByteAt("7f", 0), 0x7F);
    EXPECT_EQ(HexByteAt("X7F", 1), 0x7F);
    EXPECT_EQ(HexByteAt("FF", 0), 0xFF);
    EXPECT_EQ(HexByteAt("FF", 1), -1) << "the second character lies outside the line";
    EXPECT_EQ(HexByteAt("FF", 2), -1);
    EXPECT_EQ(HexByteAt("", 0), -1);
    // Not validated, but always a byte.
    for (int c = 0; c < 256; ++c) {
        // Braces make a string of these two characters; with parentheses the first would be taken
        // as a count.
        const std::string pair{char(c), char(255 - c)};
        const int value = HexByteAt(pair, 0);
        // -1 is kept for a pair that is not wholly inside the line, so even two non-digits must
        // give 0 to 255.
        EXPECT_TRUE(value >= 0 && value <= 255) << c;
    }
}

}  // namespace
