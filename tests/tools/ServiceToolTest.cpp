// tolvane-dfu as a service technician uses it, against the simulated boot loader: what
// it refuses before any request (images the strict check rejects, erases that reach the
// secured record or its source, a second save of the record) and how it reads numbers.
// Runs inside tolvane-sim with one boot loader plugged.
#include "Libusbfuncs.h"
#include "RunProgram.h"
#include "SimClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMarker = 0x08008000;
constexpr std::uint32_t kRecord = 0x08008004;
constexpr std::uint32_t kSource = 0x08020004;

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed)
{
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return bytes;
}

std::string Record(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t> &data)
{
    std::string line = ":";
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char hex[4];
    auto put = [&](unsigned byte) {
        std::snprintf(hex, sizeof hex, "%02X", byte & 0xFF);
        line += hex;
    };
    put(static_cast<unsigned>(data.size()));
    put(address >> 8);
    put(address & 0xFF);
    put(type);
    for (std::uint8_t b : data) {
        put(b);
        sum += b;
    }
    put((0x100 - (sum & 0xFF)) & 0xFF);
    return line + "\n";
}

// The records of `image` at 0x08000000, 16 bytes each, in address order.
std::vector<std::string> DataRecords(const std::vector<std::uint8_t> &image)
{
    std::vector<std::string> records;
    for (std::size_t offset = 0; offset < image.size(); offset += 16) {
        std::vector<std::uint8_t> chunk(image.begin() + std::ptrdiff_t(offset),
                                        image.begin() + std::ptrdiff_t(std::min(offset + 16, image.size())));
        records.push_back(Record(0, static_cast<std::uint16_t>(offset), chunk));
    }
    return records;
}

std::string HexFile(const std::vector<std::string> &dataRecords)
{
    std::string text = Record(4, 0, {0x08, 0x00});
    for (const std::string &r : dataRecords)
        text += r;
    return text + ":00000001FF\n";
}

class ServiceTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!sim::SimClient::Available())
            GTEST_SKIP() << "not inside tolvane-sim";
        world = std::make_unique<sim::SimClient>();
        world->Command("clear-faults dfu");
        if (world->Command("devices").find("dfu1") == std::string::npos)
            world->Command("plug dfu1");
        // Erased flash, a record at its source and no marker.
        world->SetFlash(0x08000000, std::vector<std::uint8_t>(0x8000, 0xFF));
        world->SetFlash(kMarker, std::vector<std::uint8_t>(68, 0xFF));
        world->SetFlash(kSource, Pattern(64, 3));
        char pattern[] = "/tmp/tolvane-tool-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        image = Pattern(512, 9);
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }

    std::string Write(const std::string &name, const std::string &text)
    {
        const std::string path = (fs::path(dir) / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    testenv::ProgramResult Tool(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), TOLVANE_DFU_TOOL);
        // The tool's report goes to standard output: take both.
        std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" 1>&2"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return testenv::RunProgram(argv, {}, 60000);
    }

    // The DFU class requests the boot loader saw since the mark.
    std::vector<std::string> ClassRequests()
    {
        std::vector<std::string> seen;
        for (const auto &e : world->TranscriptSinceMark())
            if (e.kind == "control" && (e.bmRequestType == 0x21 || e.bmRequestType == 0xA1))
                seen.push_back(e.req + (e.req == "ERASE" ? " " + sim::ToHex(e.data.data() + 1, e.data.size() - 1) : ""));
        return seen;
    }

    std::unique_ptr<sim::SimClient> world;
    std::string dir;
    std::vector<std::uint8_t> image;
};

// ---- the strict check before any request ------------------------------------------------

struct BadImage {
    const char *name;
    std::string (*make)(const std::vector<std::uint8_t> &image);
};

class ToolImages : public ServiceTool, public ::testing::WithParamInterface<std::tuple<BadImage, const char *>> {};

TEST_P(ToolImages, ImageTheStrictCheckRejectsIsNeverProgrammed)
{
    const auto [bad, command] = GetParam();
    const std::string path = Write("image.hex", bad.make(image));
    // The mark goes on the marker, so pass would skip saving the record.
    world->SetFlash(kMarker, {'M', 'E', 'M', 'S'});
    world->Mark();
    const auto run = Tool({command, path});
    ASSERT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1) << run.errorOutput;
    EXPECT_NE(run.errorOutput.find("refused: line "), std::string::npos) << run.errorOutput;
    EXPECT_EQ(run.errorOutput.find("succeeded"), std::string::npos) << run.errorOutput;
    if (std::string(command) == "pass") {
        EXPECT_NE(run.errorOutput.find("pass failed: 0x0091"), std::string::npos) << run.errorOutput;
    }
    EXPECT_TRUE(ClassRequests().empty()) << "a request was made before the check:\n" << run.errorOutput;
    const auto flash = world->ReadFlash(0x08000000, image.size());
    EXPECT_EQ(flash, std::vector<std::uint8_t>(image.size(), 0xFF))
        << (flash == image ? "programmed" : "programmed corrupted, different from the file's data");
}

std::string LowerCase(const std::vector<std::uint8_t> &image)
{
    std::string text = HexFile(DataRecords(image));
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string OutOfOrder(const std::vector<std::uint8_t> &image)
{
    auto records = DataRecords(image);
    std::swap(records[3], records[7]);
    return HexFile(records);
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolImages,
                         ::testing::Combine(::testing::Values(BadImage{"LowerCase", &LowerCase},
                                                              BadImage{"OutOfOrder", &OutOfOrder}),
                                            ::testing::Values("program", "pass")),
                         [](const auto &p) {
                             return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param);
                         });

TEST_F(ServiceTool, ImageThatPassesTheCheckIsProgrammed)
{
    const std::string path = Write("image.hex", HexFile(DataRecords(image)));
    const auto run = Tool({"program", path});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(world->ReadFlash(0x08000000, image.size()), image);
}

// ---- the record's sectors -----------------------------------------------------------------

TEST_F(ServiceTool, EraseThatReachesTheRecordOrItsSourceIsRefused)
{
    world->SetFlash(kMarker, {'M', 'E', 'M', 'S'});
    world->SetFlash(kRecord, Pattern(64, 3));
    struct Range {
        const char *first, *last;
        bool refused;
    } ranges[] = {
        {"2", "2", true},    // the record's sector, 0x08008000
        {"0", "3", true},    // across it
        {"8", "8", true},    // the source's sector, 0x08020000-0x0803FFFF
        {"15", "15", true},  // its last 16 KB step
        {"5", "40", true},   // across the source
        {"0", "1", false},   // the boot loader's region
        {"3", "7", false},   // 0x0800C000 and the 64 KB sector
        {"16", "17", false}, // beyond the source
    };
    for (const Range &r : ranges) {
        world->Mark();
        const auto run = Tool({"erase", r.first, r.last});
        ASSERT_FALSE(run.timedOut);
        const auto requests = ClassRequests();
        const bool erased = std::count_if(requests.begin(), requests.end(),
                                          [](const std::string &q) { return q.rfind("ERASE", 0) == 0; }) > 0;
        if (r.refused) {
            EXPECT_EQ(run.exitCode, 2) << r.first << ".." << r.last << "\n" << run.errorOutput;
            EXPECT_NE(run.errorOutput.find("refused"), std::string::npos) << run.errorOutput;
            EXPECT_NE(run.errorOutput.find("--allow-record-erase"), std::string::npos) << run.errorOutput;
            EXPECT_FALSE(erased) << r.first << ".." << r.last;
        } else {
            EXPECT_EQ(run.exitCode, 0) << r.first << ".." << r.last << "\n" << run.errorOutput;
            EXPECT_TRUE(erased) << r.first << ".." << r.last;
        }
    }
    EXPECT_EQ(world->ReadFlash(kMarker, 4), (std::vector<std::uint8_t>{'M', 'E', 'M', 'S'}));
    EXPECT_EQ(world->ReadFlash(kRecord, 64), Pattern(64, 3));
    EXPECT_EQ(world->ReadFlash(kSource, 64), Pattern(64, 3));

    // Asked for in so many words, it is done.
    const auto run = Tool({"--allow-record-erase", "erase", "2", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(world->ReadFlash(kMarker, 4), std::vector<std::uint8_t>(4, 0xFF));
}

TEST_F(ServiceTool, SecondSaveOfTheRecordIsRefused)
{
    // Secured once; the source has changed since (a later firmware wrote there).
    world->SetFlash(kMarker, {'M', 'E', 'M', 'S'});
    world->SetFlash(kRecord, Pattern(64, 3));
    world->SetFlash(kSource, Pattern(64, 77));
    world->Mark();
    auto run = Tool({"save-mems"});
    EXPECT_EQ(run.exitCode, 1) << run.errorOutput;
    EXPECT_NE(run.errorOutput.find("refused"), std::string::npos) << run.errorOutput;
    EXPECT_EQ(run.errorOutput.find("SaveMemsRecord"), std::string::npos) << run.errorOutput;
    for (const std::string &q : ClassRequests())
        EXPECT_TRUE(q == "GETSTATUS" || q == "ABORT" || q == "SETADDR" || q == "UPLOAD" || q == "CLRSTATUS" ||
                    q == "GETSTATE")
            << "only reads before the refusal: " << q;
    EXPECT_EQ(world->ReadFlash(kRecord, 64), Pattern(64, 3));

    run = Tool({"--allow-mems-rewrite", "save-mems"});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(world->ReadFlash(kRecord, 64), Pattern(64, 77));

    // Without the marker the save goes ahead as before.
    world->SetFlash(kMarker, std::vector<std::uint8_t>(68, 0xFF));
    world->SetFlash(kSource, Pattern(64, 5));
    run = Tool({"save-mems", "mems"});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_EQ(world->ReadFlash(kRecord, 64), Pattern(64, 5));
}

// ---- the pass's record rules -------------------------------------------------------------------

// The pass runs the updater's order and its rules: a marker that could not be read is no
// proof that none is there, so the record is not saved again (the secured one may be
// all that is left of it: its source has changed since) and nothing is erased.
TEST_F(ServiceTool, PassAfterAFailedMarkerReadSavesNothing)
{
    const std::string path = Write("image.hex", HexFile(DataRecords(image)));
    world->SetFlash(kMarker, {'M', 'E', 'M', 'S'});
    world->SetFlash(kRecord, Pattern(64, 3));
    world->SetFlash(kSource, Pattern(64, 77));
    // Also both reads changed, in different bytes or alike: neither found "MEMS", but
    // that is no proof either.
    const std::vector<std::vector<std::string>> faults = {
        {"fault dfu stall match=UPLOAD count=1"},
        {"fault dfu short-upload match=UPLOAD count=1 value=2"},
        {"fault dfu corrupt-upload match=UPLOAD count=1 value=0"},
        {"fault dfu corrupt-upload match=UPLOAD after=0 count=1 value=0",
         "fault dfu corrupt-upload match=UPLOAD after=1 count=1 value=1"},
        {"fault dfu corrupt-upload match=UPLOAD after=0 count=2 value=0"},
    };
    for (const auto &rules : faults) {
        SCOPED_TRACE(rules.back());
        world->Command("clear-faults dfu");
        for (const std::string &rule : rules)
            world->Command(rule);
        const auto before = world->ReadFlash(0x08000000, 0x40000);
        world->Mark();
        const auto run = Tool({"pass", path});
        EXPECT_EQ(run.exitCode, 1) << run.errorOutput;
        EXPECT_NE(run.errorOutput.find("pass failed: 0x0090 (the MEMS record could not be secured)"), std::string::npos)
            << run.errorOutput;
        EXPECT_EQ(run.errorOutput.find("SaveMemsRecord:"), std::string::npos) << "saved after a failed read:\n"
                                                                              << run.errorOutput;
        EXPECT_TRUE(world->ReadFlash(0x08000000, 0x40000) == before) << "the flash changed";
        for (const std::string &q : ClassRequests())
            EXPECT_TRUE(q.rfind("ERASE", 0) != 0 && q != "DATA") << q;
    }
    world->Command("clear-faults dfu");
}

// The pass of a 4 KB and of a 32 KB image, the first saving the record and the second on
// the record it secured, as a technician runs it: the image in flash, the record secured,
// nothing from 0x08020000 on changed. Run again under a boot loader that under-reports
// its waits and answers nothing while it works (tools_service_tool_strict).
TEST_F(ServiceTool, PassOfEitherSizeProgramsAndKeepsTheRecord)
{
    world->Command("on-leave none");
    const auto beyond = world->ReadFlash(0x08020000, 0xE0000);
    for (const std::size_t size : {std::size_t(4096), std::size_t(32768)}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const auto bytes = Pattern(size, 21);
        const std::string path = Write("image.hex", HexFile(DataRecords(bytes)));
        world->SetFlash(0x08000000, std::vector<std::uint8_t>(0x8000, 0x00));   // an old image
        const auto run = Tool({"pass", path});
        EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
        EXPECT_NE(run.errorOutput.find("pass succeeded"), std::string::npos) << run.errorOutput;
        auto expected = bytes;
        expected.resize(0x8000, 0xFF);
        EXPECT_TRUE(world->ReadFlash(0x08000000, 0x8000) == expected) << "the region differs from the image";
        EXPECT_EQ(world->ReadFlash(kMarker, 4), (std::vector<std::uint8_t>{'M', 'E', 'M', 'S'}));
        EXPECT_EQ(world->ReadFlash(kRecord, 64), Pattern(64, 3));
        EXPECT_TRUE(world->ReadFlash(0x08020000, 0xE0000) == beyond) << "flash from 0x08020000 on changed";
        // The boot loader has left: back for the next pass.
        for (int i = 0; i < 300 && world->Command("devices").find("dfu1 ") != std::string::npos; ++i)
            ::usleep(10000);
        world->Command("plug dfu1");
    }
}

// ---- files and ranges refused before any request -------------------------------------------

TEST_F(ServiceTool, FilesThatAreNoImageTextAreRefused)
{
    const std::string fifo = (fs::path(dir) / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = (fs::path(dir) / "big.hex").string();
    {
        std::ofstream out(big, std::ios::binary);
        const std::string line(1 << 20, ':');
        for (int i = 0; i < 9; ++i)
            out << line;
    }
    struct Case {
        std::vector<std::string> args;
        const char *why;
    };
    const Case cases[] = {
        {{"verify-hex", "/dev/zero"}, "not a regular file"},
        {{"verify-hex", fifo}, "not a regular file"},
        {{"verify-hex", big}, "larger than 8 MiB"},
        {{"load", dir}, "it is a directory"},
        {{"load", "/dev/zero"}, "not a regular file"},
        {{"program", fifo}, "not a regular file"},
        {{"pass", big}, "larger than 8 MiB"},
        {{"check", "load", "/nonexistent.hex"}, "No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        world->Mark();
        const auto run = Tool(c.args);
        ASSERT_FALSE(run.timedOut) << "a FIFO or /dev/zero held the tool";
        EXPECT_EQ(run.exitCode, 2) << run.errorOutput;
        EXPECT_NE(run.errorOutput.find("tolvane-dfu: cannot read "), std::string::npos) << run.errorOutput;
        EXPECT_NE(run.errorOutput.find(c.why), std::string::npos) << run.errorOutput;
        EXPECT_TRUE(ClassRequests().empty()) << "a request before the refusal";
    }
}

TEST_F(ServiceTool, NegativeAndReversedRangesAreRefused)
{
    for (const auto &range : std::vector<std::pair<const char *, const char *>>{
             {"-1", "1"}, {"0", "-1"}, {"1", "0"}, {"0x10", "3"}, {"-2147483648", "0"}}) {
        SCOPED_TRACE(std::string(range.first) + " " + range.second);
        world->Mark();
        const auto run = Tool({"erase", range.first, range.second});
        EXPECT_EQ(run.exitCode, 2) << run.errorOutput;
        EXPECT_NE(run.errorOutput.find("refused"), std::string::npos) << run.errorOutput;
        EXPECT_TRUE(ClassRequests().empty());
    }
}

TEST_F(ServiceTool, VersionAndMeanings)
{
    auto run = Tool({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.errorOutput, std::string("tolvane-dfu (Tolvane Updater) ") + TOLVANE_VERSION + "\n");
    // Each operation's meaning is the engine's own line for its result.
    run = Tool({"--quiet", "mems"});
    EXPECT_EQ(run.exitCode, 0) << run.errorOutput;
    EXPECT_NE(run.errorOutput.find("CheckMemsMarker: 0 (" + std::string(DfuResultMeaning(DfuOperation::CheckMemsMarker, 0)) +
                                   ") in "),
              std::string::npos)
        << run.errorOutput;
}

// ---- numbers --------------------------------------------------------------------------------

TEST_F(ServiceTool, NumbersAreDecimalOrHexadecimal)
{
    struct Case {
        const char *text;
        const char *erasedAt;  // the ERASE's address bytes as the device saw them, "" when refused as bad
    } cases[] = {
        {"016", "00000408"},   // 16, not octal 14 (which lies in the source's sector)
        {"0x10", "00000408"},
        {"0X11", "00400408"},
        {"17", "00400408"},
        {"0x", ""},
        {"1e1", ""},
        {"0x1g", ""},
        {"", ""},
        {" 16", ""},
    };
    for (const Case &c : cases) {
        world->Mark();
        const auto run = Tool({"erase", c.text, c.text});
        const auto requests = ClassRequests();
        if (*c.erasedAt) {
            EXPECT_EQ(run.exitCode, 0) << c.text << "\n" << run.errorOutput;
            EXPECT_NE(std::find(requests.begin(), requests.end(), std::string("ERASE ") + c.erasedAt), requests.end())
                << c.text << "\n" << run.errorOutput;
        } else {
            EXPECT_EQ(run.exitCode, 2) << "'" << c.text << "'\n" << run.errorOutput;
            EXPECT_TRUE(requests.empty()) << c.text;
        }
    }
}

TEST_F(ServiceTool, HelpSaysWhatEachGuardProtects)
{
    const auto run = Tool({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    for (const char *words : {"--allow-record-erase", "--allow-mems-rewrite", "0x08008000", "0x08020004",
                              "verify-hex", "decimal", "0x hexadecimal"})
        EXPECT_NE(run.errorOutput.find(words), std::string::npos) << words << "\n" << run.errorOutput;
}

}  // namespace
