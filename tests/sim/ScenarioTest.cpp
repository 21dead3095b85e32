// The scenario grammar without a world: what parses, and what each mistake says;
// script files name the line of their first mistake; transcript lines read back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "DfuseBootloader.h"
#include "Scenario.h"
#include "SimClient.h"
#include "SimTestSupport.h"
#include "Transcript.h"

namespace {

// One line that must parse and the verb it must yield. The table checks the verb alone; the fields
// are checked one action at a time after the loop.
struct Good {
    const char *line;
    const char *verb;
};

TEST(Scenario, ActionsParseWithTheirFields)
{
    const Good good[] = {
        {"plug dfu", "plug"},          {"plug dfu2", "plug"},        {"unplug hid", "unplug"},
        {"deny dfu", "deny"},          {"grant hid", "grant"},       {"clear-faults dfu3", "clear-faults"},
        {"state dfu 10", "state"},     {"completion-delay 8100", "completion-delay"},
        {"flash-set 0x08008000 4D454D53", "flash-set"}, {"flash-read dfu2 0x08000000 16", "flash-read"},
        {"hid-images", "hid-images"},  {"hid-image 2 /tmp/x.bin", "hid-image"}, {"hid-opens", "hid-opens"},
        {"transcript-mark", "transcript-mark"}, {"on-leave plug hid", "on-leave"}, {"on-leave none", "on-leave"},
        {"wait 100", "wait"},          {"devices", "devices"},       {"note anything at all", "note"},
    };
    // Action and error are new for each line, so nothing left behind by one line can make the next
    // one pass.
    for (const auto &g : good) {
        sim::Action a;
        std::string error;
        EXPECT_TRUE(sim::ParseAction(g.line, "t", a, error)) << g.line << ": " << error;
        EXPECT_EQ(a.verb, g.verb) << g.line;
    }

    // From here on one Action is reused on purpose: each successful parse has to replace what the
    // previous one left in it, or the zero checks further down fail.
    sim::Action a;
    std::string error;
    // The options are key=value pairs. "always" has no number of its own and is stored as -1, and
    // value accepts hex, so 0x10 becomes 16.
    ASSERT_TRUE(sim::ParseAction("fault dfu power-cut match=DATA after=3 count=always value=0x10", "t", a, error)) << error;
    EXPECT_EQ(a.dev, "dfu");
    EXPECT_EQ(a.rule.what, "power-cut");
    EXPECT_EQ(a.rule.match, "DATA");
    EXPECT_EQ(a.rule.after, 3);
    EXPECT_EQ(a.rule.count, -1);
    EXPECT_EQ(a.rule.value, 16);

    // The trigger keeps its own kind and number; the rest of the line becomes a complete action in
    // inner, with a fault rule of its own. The null check has to stop the test, because the next
    // lines read through the pointer.
    ASSERT_TRUE(sim::ParseAction("after-request block 100 fault hid no-reply count=5", "t", a, error)) << error;
    EXPECT_EQ(a.kind, "block");
    EXPECT_EQ(a.number, 100);
    ASSERT_NE(a.inner, nullptr);
    EXPECT_EQ(a.inner->verb, "fault");
    EXPECT_EQ(a.inner->rule.count, 5);

    // Actions nest to more than one level: "on" holds "at", which holds "plug". The 50 belongs to
    // the middle action, and the outer one keeps only the event and the device it waits for.
    ASSERT_TRUE(sim::ParseAction("on unplug hid at 50 plug hid", "t", a, error)) << error;
    EXPECT_EQ(a.event, "unplug");
    EXPECT_EQ(a.dev, "hid");
    ASSERT_NE(a.inner, nullptr);
    EXPECT_EQ(a.inner->verb, "at");
    EXPECT_EQ(a.inner->number, 50);
    EXPECT_EQ(a.inner->inner->verb, "plug");

    // Unlike "on unplug hid", the leave event names no device, so the word after it already starts
    // the inner action and "hid" lands there.
    ASSERT_TRUE(sim::ParseAction("on leave plug hid", "t", a, error)) << error;
    EXPECT_EQ(a.event, "leave");
    EXPECT_EQ(a.inner->dev, "hid");

    // The application device's collections: given, or 0 for the default one.
    ASSERT_TRUE(sim::ParseAction("plug hid collections=2", "t", a, error)) << error;
    EXPECT_EQ(a.dev, "hid");
    EXPECT_EQ(a.number, 2);
    ASSERT_TRUE(sim::ParseAction("at 100 plug hid collections=0x1", "t", a, error)) << error;
    EXPECT_EQ(a.inner->number, 1);
    // The parse before this one was an "at 100" action, so the zeros also show that number is not
    // carried over from it.
    ASSERT_TRUE(sim::ParseAction("plug hid", "t", a, error)) << error;
    EXPECT_EQ(a.number, 0);
    EXPECT_EQ(a.number2, 0);
    // Its interfaces likewise, alone or with the collections, in either order.
    ASSERT_TRUE(sim::ParseAction("plug hid interfaces=2", "t", a, error)) << error;
    EXPECT_EQ(a.number, 0);
    EXPECT_EQ(a.number2, 2);
    // number holds the collections and number2 the interfaces. The key decides where a value goes,
    // not its place in the line.
    ASSERT_TRUE(sim::ParseAction("plug hid interfaces=2 collections=2", "t", a, error)) << error;
    EXPECT_EQ(a.number, 2);
    EXPECT_EQ(a.number2, 2);
    // The boot loaders' strict behaviours, as flags; none given asks for them.
    ASSERT_TRUE(sim::ParseAction("dfu-strict underreport,busy-silent", "t", a, error)) << error;
    // The names in the list are combined with OR, so the order they are written in does not
    // matter.
    EXPECT_EQ(a.number, long(sim::dfu_strict::kBusySilent | sim::dfu_strict::kUnderreport));
    ASSERT_TRUE(sim::ParseAction("dfu-strict none", "t", a, error)) << error;
    EXPECT_EQ(a.number, 0);
    // The bare word, without a list, is accepted as well.
    ASSERT_TRUE(sim::ParseAction("dfu-strict", "t", a, error)) << error;
}

// A line that must be refused and a fragment that its error message must contain.
struct Bad {
    const char *line;
    const char *says;
};

TEST(Scenario, MistakesSayWhatIsWrong)
{
    // An explicit collections=0 or interfaces=0 is refused, although a plain "plug hid" stores 0
    // for both; that way a stored 0 can stand for "not given". Some words are right for one device
    // and wrong for the other: no-reply is a fault of the application device and stall one of the
    // boot loaders, and the request kinds are divided likewise.
    const Bad bad[] = {
        {"plgu dfu", "unknown action 'plgu'"},
        {"plug usb", "unknown device 'usb'"},
        {"plug", "takes one device"},
        {"plug hid collections=3", "out of range for collections"},
        {"plug hid collections=0", "out of range for collections"},
        {"plug hid collections=two", "not a number"},
        {"plug hid colours=2", "unknown option 'colours=2'"},
        {"plug dfu collections=2", "a boot loader is plugged without options"},
        {"plug hid collections=2 now", "takes one device"},
        {"plug hid interfaces=3", "out of range for interfaces"},
        {"plug hid interfaces=0", "out of range for interfaces"},
        {"plug hid interfaces=2 interfaces=1", "given twice"},
        {"plug dfu interfaces=2", "a boot loader is plugged without options"},
        {"unplug hid collections=2", "takes one device"},
        {"fault dfu no-reply", "unknown fault 'no-reply' for a boot loader"},
        {"fault hid stall", "unknown fault 'stall' for the application device"},
        {"fault dfu stall match=block", "unknown request kind 'block'"},
        {"fault hid no-reply match=GETSTATUS", "unknown request kind 'GETSTATUS'"},
        {"fault dfu stall after=x", "'x' is not a number"},
        {"fault dfu stall count=0", "out of range"},
        {"fault dfu stall sometimes", "not key=value"},
        {"state hid 2", "takes a boot loader"},
        {"dfu-strict loud", "unknown strict behaviour 'loud'"},
        {"dfu-strict busy-silent underreport", "takes a list"},
        {"flash-set 0x08000000 ABC", "not an even number of hex digits"},
        {"at soon unplug dfu", "not a number"},
        {"at 100", "takes milliseconds and an action"},
        {"on unplug hid", "needs an action"},
        {"on boot plug hid", "unknown event 'boot'"},
        {"after-request DNLOAD 3 wait 10", "'wait' cannot be a triggered action"},
        {"after-request NOPE 3 unplug dfu", "unknown request kind 'NOPE'"},
        {"on-leave plug dfu", "'on-leave' takes"},
        {"devices now", "takes nothing"},
    };
    for (const auto &b : bad) {
        sim::Action a;
        std::string error;
        EXPECT_FALSE(sim::ParseAction(b.line, "t", a, error)) << b.line;
        // Only the fragment is looked for, so the text around it may change freely; the whole
        // message is printed when the fragment is absent.
        EXPECT_NE(error.find(b.says), std::string::npos) << b.line << " said: " << error;
    }
}

TEST(Scenario, ScriptNamesTheLineOfItsFirstMistake)
{
    const std::string dir = simtest::TempDir("scenario");
    const std::string path = dir + "/route.txt";
    {
        // The inner block closes the stream, which puts the text on disk before LoadScript opens
        // the same path.
        std::ofstream out(path);
        out << "# the boot loader route\n"
               "plug dfu\n"
               "\n"
               "deny dfu   # no driver yet\n"
               "wait 1500\n"
               "grnat dfu\n"
               "plug hid\n";
    }
    sim::Script script;
    std::string error;
    EXPECT_FALSE(sim::LoadScript(path, script, error));
    // The whole message is compared here: path, line number, then the text that ParseAction gives
    // for the same mistake.
    EXPECT_EQ(error, path + ":6: unknown action 'grnat'");

    {
        std::ofstream out(path);
        // Five file lines hold three actions. "wait 10" has trailing blanks, which must not count
        // as further arguments.
        out << "plug dfu\n\n# comment only\nwait 10   \nunplug dfu\n";
    }
    // The Script from the failed load is used again. Actions kept from the first file would push
    // the count above three.
    ASSERT_TRUE(sim::LoadScript(path, script, error)) << error;
    ASSERT_EQ(script.actions.size(), 3u);
    EXPECT_EQ(script.actions[1].verb, "wait");
    EXPECT_EQ(script.actions[2].where, path + ":5");

    EXPECT_FALSE(sim::LoadScript(dir + "/missing.txt", script, error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos);
}

TEST(Scenario, TranscriptLinesReadBack)
{
    const std::string dir = simtest::TempDir("transcript");
    sim::Transcript t;
    ASSERT_TRUE(t.OpenFile(dir + "/t.jsonl"));
    // There are zero bytes at the start, in the middle and at the end, so the data survives only
    // if it is written by its length and not as a C string.
    const uint8_t status[6] = {0x00, 0x10, 0x27, 0x00, 0x05, 0x00};
    // The braces hold the setup packet in wire order: request type, request, value, index, length.
    // The checks below find 0xA1, 3 and 6 again under their own names.
    t.Control("dfu1", 12.5, {0xA1, 3, 0, 0, 6}, "GETSTATUS", "ok", 6, status);
    t.Event("hid", "plug");
    // The quotes and the line break have to be escaped. A raw break would split this entry, and
    // the file would have four lines instead of the three counted below.
    t.Note("a \"quoted\" note\nwith a line break");
    auto lines = t.SinceMark();
    ASSERT_EQ(lines.size(), 3u);
    sim::TranscriptEntry e = sim::ParseTranscriptLine(lines[0]);
    EXPECT_DOUBLE_EQ(e.tMs, 12.5);
    EXPECT_EQ(e.dev, "dfu1");
    EXPECT_EQ(e.kind, "control");
    EXPECT_EQ(e.req, "GETSTATUS");
    EXPECT_EQ(e.bmRequestType, 0xA1);
    EXPECT_EQ(e.bRequest, 3);
    EXPECT_EQ(e.wLength, 6);
    EXPECT_EQ(e.len, 6);
    EXPECT_EQ(e.data, std::vector<uint8_t>(status, status + 6));
    sim::TranscriptEntry p = sim::ParseTranscriptLine(lines[1]);
    EXPECT_EQ(p.kind, "plug");
    // An event has no request number. It reads back as -1 because 0 is itself a valid request.
    EXPECT_EQ(p.bRequest, -1);
    EXPECT_NO_THROW(sim::ParseTranscriptLine(lines[2]));
    t.Mark();
    EXPECT_TRUE(t.SinceMark().empty());
    // The file keeps everything, marks or not.
    std::ifstream in(dir + "/t.jsonl");
    // The transcript is still open while its file is read, so every entry must have reached the
    // file by the time the call that wrote it returned.
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    EXPECT_EQ(n, 3);
    // A digit that is not hex must end in an exception, not in a wrong byte; the same goes for a
    // line that is no object at all.
    EXPECT_THROW(sim::ParseTranscriptLine("{\"dev\":\"dfu1\",\"data\":\"0g\"}"), std::runtime_error);
    EXPECT_THROW(sim::ParseTranscriptLine("not json"), std::runtime_error);
}

}  // namespace
