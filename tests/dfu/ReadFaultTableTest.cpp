// The table of read faults: every read the secured record rests on, in the pass the
// worker runs, with one fault and with every ordered pair of faults (a read that comes
// back short, one with byte 0 or byte 1 changed, one the device stalls), on a boot loader
// with no record secured yet and on one whose record is secured and whose source has
// changed since (so a record lost or replaced shows). No row may lose or replace a
// secured record or put the marker over a copy that is not the source, and each pass
// ends as it should: a fault on any of these reads ends it with the MEMS code.
//
// One world for the whole table: between rows the flash is set again and the faults
// cleared; the boot loader is plugged again only after a pass that made it leave. A
// pair whose second fault lies past the last read the pass made with the first fault
// alone is never reached (the world counts the UPLOADs): every pair the pass can reach
// is run, and (under "fast") for each single fault the pair with a second fault at the
// first read past its pass's last shows that row ending as the single one.
#include "DfuWorld.h"
#include "HexText.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <span>

using namespace dfutest;

namespace {

const std::vector<std::uint8_t> kMems = {'M', 'E', 'M', 'S'};

enum class Kind { Short, Byte0, Byte1, Stall };
constexpr Kind kKinds[] = {Kind::Short, Kind::Byte0, Kind::Byte1, Kind::Stall};

struct Fault {
    Kind kind;
    int read;   // the pass's UPLOADs before it
};

const char *KindName(Kind k)
{
    switch (k) {
    case Kind::Short: return "short";
    case Kind::Byte0: return "byte 0 changed";
    case Kind::Byte1: return "byte 1 changed";
    case Kind::Stall: return "stalled";
    }
    return "";
}

std::string Rule(const Fault &f)
{
    const std::string at = " match=UPLOAD count=1 after=" + std::to_string(f.read);
    switch (f.kind) {
    case Kind::Short: return "fault dfu short-upload" + at + " value=3";
    case Kind::Byte0: return "fault dfu corrupt-upload" + at + " value=0";
    case Kind::Byte1: return "fault dfu corrupt-upload" + at + " value=1";
    case Kind::Stall: return "fault dfu stall" + at;
    }
    return "";
}

struct RowOutcome {
    PassOutcome pass;
    std::size_t reads;         // the UPLOADs the device saw
    std::size_t recordReads;   // of them, the marker's and the record's
};

class ReadFaultTable : public DfuWorld {
protected:
    // The reads the record rests on, in the pass's order, on each flash.
    static constexpr const char *kFreshReads[] = {"marker read 1", "marker read 2", "marker read 3",
                                                  "source read 1", "source read 2", "source read 3",
                                                  "copy read back", "marker read back 1", "marker read back 2"};
    static constexpr const char *kSecuredReads[] = {"marker read 1", "marker read 2"};

    void SetUp() override
    {
        DfuWorld::SetUp();
        if (IsSkipped())
            return;
        ASSERT_EQ(LoadHexText(hextext::Bytes(imageText)), int(image.size()));
    }

    void SetFlashFor(bool secured)
    {
        if (dirtyImage) {
            FillFlash(kFlashStart, kProgramRegionSize, 0x00);
            dirtyImage = false;
        }
        FillFlash(kMemsMarkerAddress, 0x100, 0x00);   // an old copy, never secured
        if (secured) {
            SetFlash(kMemsMarkerAddress, kMems);
            SetFlash(kMemsRecordAddress, record);
            SetFlash(kMemsSourceAddress, changedSource);
        } else {
            FillFlash(kMemsMarkerAddress, 4, 0xFF);
            SetFlash(kMemsSourceAddress, record);
        }
    }

    RowOutcome Run(bool secured, const std::vector<Fault> &faults)
    {
        World().Command("clear-faults dfu");
        if (!Present("dfu1"))
            Replug("dfu1");
        SetFlashFor(secured);
        const auto sector = Flash(kMemsMarkerAddress, 0x100);
        for (const Fault &f : faults)
            World().Command(Rule(f));
        Mark();
        RowOutcome out{RunServicePass(imageText), 0, 0};
        for (const auto &r : DeviceRequests()) {
            out.reads += r.rfind("UPLOAD", 0) == 0 ? 1 : 0;
            out.recordReads += r == "UPLOAD w2 l4" || r == "UPLOAD w2 l64" ? 1 : 0;
        }
        if (out.pass.code == 0 || std::string(out.pass.step) != "MEMS")
            dirtyImage = true;
        if (std::string(out.pass.step) == "done" || std::string(out.pass.step) == "leave")
            Replug("dfu1");   // it left, or may have

        // The record: never lost nor replaced, the marker only over the source's bytes.
        EXPECT_EQ(Flash(kMemsSourceAddress, kMemsRecordSize), secured ? changedSource : record)
            << "the source was written";
        const bool marked = Flash(kMemsMarkerAddress, 4) == kMems;
        if (secured) {
            EXPECT_TRUE(marked) << "the secured record's marker is gone";
            EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), record) << "the secured record was lost or replaced";
        } else if (marked) {
            EXPECT_EQ(Flash(kMemsRecordAddress, kMemsRecordSize), record) << "a marker over bytes that are not the source";
        }
        // The pass: through with no fault, ended at its MEMS step by any, and only a fault
        // after the source's reads lets it touch the record's sector.
        if (faults.empty()) {
            EXPECT_EQ(out.pass.code, 0) << out.pass.step;
        } else {
            EXPECT_EQ(out.pass.code, 0x90) << out.pass.step;
            EXPECT_EQ(std::string(out.pass.step), "MEMS");
        }
        if (!faults.empty() && (secured || faults.front().read < 6)) {
            EXPECT_EQ(Flash(kMemsMarkerAddress, 0x100), sector) << "the record's sector changed";
        }
        return out;
    }

    // The rows of one flash whose first fault is at a read in [from, to), and the row
    // with no fault when `from` is 0; prints what they cost.
    void Table(bool secured, std::span<const char *const> reads, int from, int to)
    {
        const auto start = std::chrono::steady_clock::now();
        const int positions = int(reads.size());
        int rows = 0, past = 0;
        auto name = [&](const Fault &f) {
            return std::string(KindName(f.kind)) + " at " +
                   (f.read < positions ? reads[std::size_t(f.read)] : "read " + std::to_string(f.read + 1));
        };
        if (from == 0) {
            SCOPED_TRACE("no fault");
            EXPECT_EQ(Run(secured, {}).recordReads, reads.size()) << "the reads of the table are the pass's";
            ++rows;
        }
        std::map<std::pair<int, Kind>, RowOutcome> alone;
        for (int i = from; i < to; ++i)
            for (const Kind a : kKinds) {
                const Fault f{a, i};
                SCOPED_TRACE(name(f));
                const RowOutcome single = Run(secured, {f});
                alone.emplace(std::make_pair(i, a), single);
                ++rows;
                // The first read past the last one the pass made: a second fault there
                // (or further on) is never reached, and the row ends as this one. Which
                // reads a pass makes does not hang on the device's timing: shown under
                // "fast", where it costs nothing.
                const int next = int(single.reads);
                if (next < positions && !RealTiming()) {
                    SCOPED_TRACE("then " + name({Kind::Stall, next}));
                    const RowOutcome both = Run(secured, {f, {Kind::Stall, next}});
                    ++rows;
                    EXPECT_EQ(both.reads, single.reads) << "the second fault was reached";
                    EXPECT_EQ(both.pass.code, single.pass.code);
                }
            }
        int pairs = 0;
        for (int i = from; i < to; ++i)
            for (int j = i + 1; j < positions; ++j, pairs += 16)
                for (const Kind a : kKinds)
                    for (const Kind b : kKinds) {
                        const Fault first{a, i}, second{b, j};
                        if (std::size_t(j) >= alone.at({i, a}).reads) {
                            ++past;
                            continue;
                        }
                        SCOPED_TRACE(name(first) + ", then " + name(second));
                        Run(secured, {first, second});
                        ++rows;
                    }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ figure ] read-fault table, %s flash, first fault at reads %d-%d of %d (%s, strict %s): %d rows "
                    "run; of the %d ordered pairs, %d have their second fault past the pass's last read, %.2f s\n",
                    secured ? "secured" : "fresh", from + 1, to, positions, RealTiming() ? "stm32f4" : "fast",
                    World().Command("dfu-strict").c_str(), rows, pairs, past, s);
        std::fflush(stdout);
    }

    std::vector<std::uint8_t> image = hextext::Pattern(256, 57);
    std::string imageText = hextext::Image(image);
    std::vector<std::uint8_t> record = hextext::Pattern(kMemsRecordSize, 58);
    std::vector<std::uint8_t> changedSource = hextext::Pattern(kMemsRecordSize, 59);
    bool dirtyImage = true;
};

// Split where the save erases, so that the table's two halves can run side by side
// under the real timing, where a row after the erase costs up to 2 s.
TEST_F(ReadFaultTable, FreshFlashFaultsBeforeTheErase)
{
    Table(false, kFreshReads, 0, 6);
}

TEST_F(ReadFaultTable, FreshFlashFaultsAfterTheErase)
{
    Table(false, kFreshReads, 6, 9);
}

TEST_F(ReadFaultTable, SecuredFlashWhoseSourceChanged)
{
    Table(true, kSecuredReads, 0, 2);
}

}  // namespace
