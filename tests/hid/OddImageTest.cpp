// The worker with two small images whose lengths are no multiple of 4 (1,001 and 1,203
// bytes, 17 and 21 blocks), against the simulated device: the image header as it goes
// over the wire, which header replies are accepted, and removals during the second
// image and the second completion wait.
#include "HidSimSupport.h"
#include "HidTestSupport.h"
#include "Platform.h"
#include "ThreadHIDProgrammer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

using namespace hidprog;
using hidtest::CodeText;
using hidtest::TestHost;

namespace {

// With 60 image bytes to a block, 1,001 is 16 full blocks and 41 bytes, and 1,203 is 20 full
// blocks and 3 bytes. Divided into words they leave 1 and 3 bytes over, so both kinds of remainder
// are covered.
constexpr std::uint32_t kFirstLength = 1001, kSecondLength = 1203;
constexpr int kFirstBlocks = 17;

// The header's checksum, written out here from its definition: CRC-32/MPEG-2 over the
// bytes with each group of four taken in reverse order, over `bytes` whole bytes.
std::uint32_t WordCrc(const std::vector<std::uint8_t> &image, std::size_t bytes)
{
    std::uint32_t crc = 0xFFFFFFFF;
    // Stops before an incomplete group, so up to three bytes at the end never enter the checksum.
    for (std::size_t i = 0; i + 4 <= bytes; i += 4) {
        // Starting at the fourth byte feeds each group as a little-endian word, its most
        // significant byte first.
        for (int k = 3; k >= 0; --k) {
            crc ^= std::uint32_t(image[i + std::size_t(k)]) << 24;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

std::uint32_t Le32(const std::vector<std::uint8_t> &bytes, std::size_t at)
{
    // Only the top byte needs the cast: shifted by 24 as a plain int, a value of 0x80 or more
    // would not fit. Bytes E9 03 00 00 give 0x3E9, which is 1001.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t(bytes[at + 3]) << 24;
}

// A missing resource comes back as an empty vector, which the callers' size checks then report.
std::vector<std::uint8_t> Resource(const char *name)
{
    auto bytes = platform::FindEmbeddedResource(name);
    return bytes ? std::vector<std::uint8_t>(bytes->begin(), bytes->end()) : std::vector<std::uint8_t>{};
}

class OddImages : public ::testing::Test {
protected:
    // The order matters: the working folder must be current before a worker loads HIDAPI from it,
    // and the image count and the transcript mark are taken after the reset, so that each test
    // measures only its own run in a world that others have used.
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim --hid";
        folder = std::make_unique<hidtest::WorkingFolder>();
        world = std::make_unique<sim::SimClient>();
        hidtest::ResetWorld(*world);
        RunState.DeviceRemovedFlag = false;
        imagesBefore = ImageCount();
        world->Mark();
    }

    int ImageCount() { return std::atoi(world->Command("hid-images").c_str()); }

    // The worker's one report is a failure with `code`.
    void ExpectFailure(const TestHost &host, int code)
    {
        EXPECT_EQ(host.Reports(), 1);
        ASSERT_EQ(host.codes.size(), 1u);
        // Compared as text so that a mismatch prints the codes in hexadecimal.
        EXPECT_EQ(CodeText(host.codes[0]), CodeText(code));
        EXPECT_EQ(host.successes, 0);
    }

    std::vector<sim::TranscriptEntry> Sent(const std::string &req)
    {
        std::vector<sim::TranscriptEntry> sent;
        for (const auto &e : world->TranscriptSinceMark())
            if (e.dev == "hid" && e.kind == "out" && e.req == req)
                sent.push_back(e);
        return sent;
    }

    std::unique_ptr<hidtest::WorkingFolder> folder;
    std::unique_ptr<sim::SimClient> world;
    int imagesBefore = 0;
};

TEST_F(OddImages, HeaderCarriesTheFullLengthAndTheWholeWordsChecksum)
{
    const auto first = Resource("FWCLEARED"), second = Resource("FWWF");
    ASSERT_EQ(first.size(), kFirstLength);
    ASSERT_EQ(second.size(), kSecondLength);
    TestHost host;
    ASSERT_TRUE(hidtest::RunWorker(host, 60000)) << "no report";
    EXPECT_EQ(host.successes, 1) << (host.codes.empty() ? 0 : host.codes[0]);

    const auto headers = Sent("header");
    ASSERT_EQ(headers.size(), 2u);
    // Same order as the passes: FWCLEARED goes out first, FWWF second.
    const std::vector<std::uint8_t> *images[] = {&first, &second};
    for (int n = 0; n < 2; ++n) {
        // Byte 0 is the report ID, 1-4 the command, 5-8 the length and 9-12 the checksum, both
        // little-endian; the rest is zero.
        const auto &wire = headers[std::size_t(n)].data;   // report ID first
        const auto &image = *images[n];
        ASSERT_EQ(wire.size(), 65u);
        EXPECT_EQ(std::vector<std::uint8_t>(wire.begin() + 1, wire.begin() + 5),
                  (std::vector<std::uint8_t>{0xDA, 0, 0, 0}));
        EXPECT_EQ(Le32(wire, 5), image.size()) << "the full length, trailing bytes included";
        // Integer division drops the remainder: 1,001 becomes 1,000 and 1,203 becomes 1,200.
        const std::uint32_t wholeWords = WordCrc(image, image.size() / 4 * 4);
        EXPECT_EQ(Le32(wire, 9), wholeWords) << "image " << n + 1;
        // The trailing bytes are left out: padding them would give another value.
        std::vector<std::uint8_t> padded = image;
        padded.resize((image.size() + 3) / 4 * 4, 0);
        // Guards the check above: if padding gave the same checksum, that check could not tell the
        // two methods apart.
        ASSERT_NE(WordCrc(padded, padded.size()), wholeWords);
        for (std::size_t i = 13; i < wire.size(); ++i)
            EXPECT_EQ(wire[i], 0) << "byte " << i;
    }
    // The device assembled both images whole, the odd tail included.
    ASSERT_EQ(ImageCount(), imagesBefore + 2);
    // The simulator numbers images from 1, so imagesBefore + 1 is the first one of this run.
    EXPECT_EQ(sim::FromHex(world->Command("hid-image-hex " + std::to_string(imagesBefore + 1))), first);
    EXPECT_EQ(sim::FromHex(world->Command("hid-image-hex " + std::to_string(imagesBefore + 2))), second);
}

TEST_F(OddImages, HeaderReplyThatDiffersOnlyAfterByte1IsAccepted)
{
    // The real HIDAPI behind a thin layer that changes bytes 2-7 of each header reply.
    std::ifstream in(TOLVANE_HEADER_REPLY_SHIM, std::ios::binary);
    const std::vector<std::uint8_t> shim{std::istreambuf_iterator<char>(in), {}};
    // Replaces the library the fixture put there. This has to happen before the worker starts,
    // because the first TFHid instance loads whatever file it finds.
    ASSERT_TRUE(platform::WriteFileAtomically(folder->LibraryPath(), shim, false));
    ::setenv("TOLVANE_REAL_HIDAPI", TOLVANE_SYSTEM_HIDAPI, 1);
    TestHost host;
    ::testing::internal::CaptureStderr();
    const bool reported = hidtest::RunWorker(host, 60000);
    // The capture ends before any assertion can leave the test, so standard error is not left
    // redirected.
    const std::string notes = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reported) << "no report";
    EXPECT_EQ(host.successes, 1) << (host.codes.empty() ? 0 : host.codes[0]);
    EXPECT_TRUE(host.codes.empty());
    std::size_t altered = 0;
    for (std::size_t at = notes.find("header reply altered"); at != std::string::npos;
         at = notes.find("header reply altered", at + 1))
        ++altered;
    // One change per image header. Without this count the run could succeed on unaltered replies
    // and prove nothing.
    EXPECT_EQ(altered, 2u) << notes;
    EXPECT_EQ(ImageCount(), imagesBefore + 2);
}

struct Case {
    const char *name;
    std::vector<std::string> actions;
    int code;          // 0: the run succeeds
    // Counted from the start of the test, so an image whose blocks all arrived counts even if its
    // completion wait then fails.
    int imagesAfter;   // images the device received whole
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class OddImageRuns : public OddImages, public ::testing::WithParamInterface<Case> {};

TEST_P(OddImageRuns, EndsAsItShould)
{
    const Case &c = GetParam();
    // The faults are set after SetUp, whose reset clears the fault rules.
    for (const auto &line : c.actions)
        world->Command(line);
    TestHost host;
    ASSERT_TRUE(hidtest::RunWorker(host, 90000)) << "no report";
    if (c.code == 0) {
        EXPECT_EQ(host.successes, 1) << (host.codes.empty() ? 0 : host.codes[0]);
        EXPECT_TRUE(host.codes.empty());
    } else {
        // A failed assertion in the helper returns only from the helper, so the image count below
        // is checked either way.
        ExpectFailure(host, c.code);
    }
    EXPECT_EQ(ImageCount(), imagesBefore + c.imagesAfter);
}

// `after=n` lets n matching requests pass first. For the second image that is 17 + 5 = 22 blocks,
// beyond the first image's 17 and short of the 38 of both, so one image is whole. In the last case
// the first completion passes, and the 2,000 ms delay keeps the second reply back while the device
// goes; both images have arrived by then. A wrong header reply stops its pass before any block,
// hence 0 and 1 images.
INSTANTIATE_TEST_SUITE_P(
    Cases, OddImageRuns,
    ::testing::Values(
        Case{"HeaderReplyWrong", {"fault hid wrong-bytes match=header"}, kCodeHeader, 0},
        Case{"SecondHeaderReplyWrong", {"fault hid wrong-bytes match=header after=1"}, kCodeHeader, 1},
        Case{"RemovedDuringTheSecondImage",
             {"fault hid unplug match=block after=" + std::to_string(kFirstBlocks + 5)}, kCodeBlocks, 1},
        Case{"RemovedDuringTheSecondCompletionWait",
             {"completion-delay 2000", "fault hid unplug match=completion after=1"}, kCodeCompletion, 2}),
    [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

}  // namespace
