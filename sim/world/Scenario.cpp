// Parser of the scenario grammar.
#include "Scenario.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "DfuseBootloader.h"
#include "HidAppDevice.h"

namespace sim {

namespace {

// The request kinds that match=, 'after-request' and 'on request' accept, compared with case. A
// kind missing from these two lists is refused while parsing, so a new one must be added here
// before a scenario can name it.
const std::vector<std::string> kDfuKinds = {"GETSTATUS", "GETSTATE", "CLRSTATUS", "ABORT", "DNLOAD", "SETADDR",
                                            "ERASE",     "DATA",     "LEAVE",     "UPLOAD", "RESET"};
const std::vector<std::string> kHidKinds = {"status", "boot", "header", "block", "last-block", "completion"};

bool Contains(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Splits at white space, with no quoting: a file name with a blank becomes two words and fails the
// argument count.
std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

std::string Join(const std::vector<std::string> &words, size_t from)
{
    std::string out;
    for (size_t i = from; i < words.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += words[i];
    }
    return out;
}

// The lambda takes unsigned char because isxdigit is undefined for negative values. A "0x" prefix
// is refused, as 'x' is no hex digit.
bool IsHexText(const std::string &s)
{
    if (s.empty() || s.size() % 2 != 0) return false;
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Recursive descent over the words of one line: Parse checks a verb and its arguments, and a
// trigger (at, after-request, on) hands the remaining words to Inner, which calls Parse again for
// a nested Action. It keeps references to the place and the error text, so both must outlive it.
class Parser {
public:
    Parser(const std::string &where, std::string &error) : where_(where), error_(error) {}

    // Reads one action from w[at] to the end of the line, so args[i] is w[at + 1 + i]. depth is 0
    // for the line's own action and grows by one for each trigger around it. On false, the action
    // may be partly filled.
    bool Parse(const std::vector<std::string> &w, size_t at, Action &a, int depth)
    {
        if (at >= w.size()) return Fail("an action is missing");
        a.where = where_;
        a.verb = w[at];
        a.args.assign(w.begin() + static_cast<long>(at) + 1, w.end());
        a.text = Join(w, at);
        const auto &args = a.args;
        const std::string &v = a.verb;

        // True when every word after the device has a '='. A plain 'plug hid', or one with a stray
        // word, falls through to the one-device form below and gets its checks and message.
        const bool options = args.size() >= 2 && args.size() <= 3 &&
                             std::all_of(args.begin() + 1, args.end(),
                                         [](const std::string &o) { return o.find('=') != std::string::npos; });
        if (v == "plug" && options && IsDevice(args[0])) {
            if (DfuIndex(args[0]) != 0) return Fail("a boot loader is plugged without options");
            a.dev = args[0];
            for (size_t i = 1; i < args.size(); ++i) {
                const std::string &opt = args[i];
                const bool collections = opt.rfind("collections=", 0) == 0;
                const bool interfaces = opt.rfind("interfaces=", 0) == 0;
                if (!collections && !interfaces)
                    return Fail("unknown option '" + opt + "' for 'plug hid' (collections=N, interfaces=N)");
                // 0 serves as "not given yet", which works because both options accept values from
                // 1 only.
                if ((collections && a.number != 0) || (interfaces && a.number2 != 0))
                    return Fail("option '" + opt + "' is given twice");
                // 12 is the length of "collections=", and the 11 below that of "interfaces=".
                if (collections &&
                    !Number(opt.substr(12), 1, HidAppDevice::kMaxCollections, a.number, "collections (1 or 2)"))
                    return false;
                if (interfaces && !Number(opt.substr(11), 1, 2, a.number2, "interfaces (1 or 2)")) return false;
            }
            return true;
        }
        if (v == "plug" || v == "unplug" || v == "deny" || v == "grant" || v == "clear-faults") {
            if (args.size() != 1) return Fail("'" + v + "' takes one device: dfu, dfuN or hid");
            if (!IsDevice(args[0])) return Fail("unknown device '" + args[0] + "' (dfu, dfu2, ..., hid)");
            a.dev = args[0];
            return true;
        }
        if (v == "fault") return Fault(a);
        if (v == "state") {
            // Below 1 covers both the application device (0) and unknown words (-1).
            if (args.size() != 2 || DfuIndex(args[0]) < 1) return Fail("'state' takes a boot loader and a state: state dfu 10");
            a.dev = args[0];
            return Number(args[1], 0, 255, a.number, "a DFU state");
        }
        if (v == "dfu-strict") {
            if (args.size() > 1) return Fail("'dfu-strict' takes a list of behaviours, all or none (or nothing: the answer)");
            // Without a list the action is a question, told apart by its empty args; number is not
            // set.
            if (args.empty()) return true;
            unsigned flags = 0;
            std::string message;
            if (!DfuseBootloader::ParseStrict(args[0], flags, message)) return Fail(message);
            a.number = static_cast<long>(flags);
            return true;
        }
        if (v == "completion-delay") {
            if (args.size() != 1) return Fail("'completion-delay' takes milliseconds");
            return Number(args[0], 0, 3'600'000, a.number, "milliseconds");
        }
        if (v == "flash-set" || v == "flash-read" || v == "flash-save" || v == "flash-load") {
            // i is the index of the first argument after the optional boot loader, "dfu" being the
            // default. 'flash-read dfu2 0x100 16' moves i to 1, so the address is args[1] and the
            // length args[2]; without "dfu2" they are args[0] and args[1].
            size_t i = 0;
            a.dev = "dfu";
            if (!args.empty() && DfuIndex(args[0]) >= 1) a.dev = args[i++];
            if (v == "flash-save" || v == "flash-load") {
                // Only the word count is checked here; the file itself is not touched while
                // parsing.
                if (args.size() != i + 1) return Fail("'" + v + "' takes a file name");
                return true;
            }
            if (args.size() != i + 2) return Fail(v == "flash-set" ? "'flash-set' takes an address and hex bytes"
                                                                 : "'flash-read' takes an address and a length");
            if (!Number(args[i], 0, 0xFFFFFFFFLL, a.number, "an address")) return false;
            if (v == "flash-set") {
                // The bytes stay as text in args; checking them now reports a bad digit with its
                // script line rather than when the action runs.
                if (!IsHexText(args[i + 1])) return Fail("'" + args[i + 1] + "' is not an even number of hex digits");
                return true;
            }
            return Number(args[i + 1], 1, 16 * 1024 * 1024, a.number2, "a length");
        }
        if (v == "hid-images" || v == "hid-opens" || v == "transcript-mark" || v == "transcript-since-mark" ||
            v == "devices" || v == "help") {
            if (!args.empty()) return Fail("'" + v + "' takes nothing");
            return true;
        }
        if (v == "hid-image" || v == "hid-image-hex") {
            if (args.size() != (v == "hid-image" ? 2u : 1u))
                return Fail(v == "hid-image" ? "'hid-image' takes an image number and a file" : "'hid-image-hex' takes an image number");
            return Number(args[0], 1, 1'000'000, a.number, "an image number (from 1)");
        }
        if (v == "on-leave") {
            if (!((args.size() == 2 && args[0] == "plug" && args[1] == "hid") || (args.size() == 1 && args[0] == "none")))
                return Fail("'on-leave' takes 'plug hid' or 'none'");
            return true;
        }
        if (v == "note") return true;
        if (v == "wait") {
            // Refused at any depth below the line itself: 'at 500 wait 100' fails, as does a wait
            // behind 'on' or 'after-request'.
            if (depth > 0) return Fail("'wait' cannot be a triggered action");
            if (args.size() != 1) return Fail("'wait' takes milliseconds");
            return Number(args[0], 0, 3'600'000, a.number, "milliseconds");
        }
        if (v == "at") {
            if (args.size() < 2) return Fail("'at' takes milliseconds and an action: at 500 unplug hid");
            if (!Number(args[0], 0, 3'600'000, a.number, "milliseconds")) return false;
            // Skips the verb and the milliseconds: in 'at 500 unplug hid' the inner action starts
            // at "unplug". It may itself be a trigger, as in 'at 500 on leave plug hid'.
            return Inner(w, at + 2, a, depth);
        }
        if (v == "after-request") {
            if (args.size() < 3) return Fail("'after-request' takes a request kind, a count and an action: after-request DNLOAD 3 unplug dfu");
            // No device is named in this form, so a kind from either list will do.
            if (!Contains(kDfuKinds, args[0]) && !Contains(kHidKinds, args[0]))
                return Fail("unknown request kind '" + args[0] + "'");
            a.kind = args[0];
            if (!Number(args[1], 1, 100'000'000, a.number, "a request count")) return false;
            return Inner(w, at + 3, a, depth);
        }
        if (v == "on") return On(w, at, a, depth);
        return Fail("unknown action '" + v + "'");
    }

private:
    // Returns false so that a check can end with 'return Fail(...)'. The message carries no place;
    // LoadScript puts file and line in front.
    bool Fail(const std::string &message)
    {
        error_ = message;
        return false;
    }

    // Both bounds are inclusive. The range is checked on the long long before narrowing to long,
    // and out is left alone on failure.
    bool Number(const std::string &word, long long lo, long long hi, long &out, const char *what)
    {
        long long n;
        if (!ParseNumber(word, n)) return Fail("'" + word + "' is not a number (" + what + ")");
        if (n < lo || n > hi) return Fail("'" + word + "' is out of range for " + what);
        out = static_cast<long>(n);
        return true;
    }

    // The nested action gets the same where as the outer one, since the same Parser reads both.
    bool Inner(const std::vector<std::string> &w, size_t at, Action &a, int depth)
    {
        a.inner = std::make_shared<Action>();
        return Parse(w, at, *a.inner, depth + 1);
    }

    // next is the index in w where the triggered action starts: at + 2 after the event alone, at +
    // 3 when a device or request kind follows it.
    bool On(const std::vector<std::string> &w, size_t at, Action &a, int depth)
    {
        const auto &args = a.args;
        if (args.empty()) return Fail("'on' takes an event and an action: on leave plug hid");
        a.event = args[0];
        size_t next = at + 2;
        if (a.event == "plug" || a.event == "unplug") {
            if (args.size() < 2 || !IsDevice(args[1])) return Fail("'on " + a.event + "' takes a device: on unplug hid ...");
            a.dev = args[1];
            next = at + 3;
        } else if (a.event == "leave" || a.event == "reset") {
            // The device is optional here. In 'on leave plug hid' the word "plug" is no boot
            // loader, so next stays at 2 and dev is not set; in 'on leave dfu2 plug hid' dev is
            // "dfu2" and next is 3.
            if (args.size() >= 2 && DfuIndex(args[1]) >= 1) {
                a.dev = args[1];
                next = at + 3;
            }
        } else if (a.event == "request") {
            if (args.size() < 2) return Fail("'on request' takes a request kind");
            if (!Contains(kDfuKinds, args[1]) && !Contains(kHidKinds, args[1]))
                return Fail("unknown request kind '" + args[1] + "'");
            a.kind = args[1];
            next = at + 3;
        } else {
            return Fail("unknown event '" + a.event + "' (plug, unplug, leave, reset, request)");
        }
        // Parse would refuse this too, but only with "an action is missing"; here the message can
        // name the event.
        if (next >= w.size()) return Fail("'on " + a.event + "' needs an action after the event");
        return Inner(w, next, a, depth);
    }

    bool Fault(Action &a)
    {
        const auto &args = a.args;
        if (args.size() < 2) return Fail("'fault' takes a device and a fault: fault dfu stall match=GETSTATUS");
        if (!IsDevice(args[0])) return Fail("unknown device '" + args[0] + "' (dfu, dfu2, ..., hid)");
        a.dev = args[0];
        // Unknown devices were refused above, so anything that is not a boot loader is the
        // application device. This choice selects both the fault names and the request kinds
        // allowed below.
        const bool dfu = DfuIndex(a.dev) >= 1;
        FaultRule &r = a.rule;
        r.what = args[1];
        // "unplug" is accepted for either kind of device; other names are put to the device class,
        // so a fault it newly handles needs no change here.
        bool known = r.what == "unplug" || (dfu ? DfuseBootloader::HandlesFault(r.what) : HidAppDevice::HandlesFault(r.what));
        if (!known) return Fail("unknown fault '" + r.what + "' for " + (dfu ? "a boot loader" : "the application device"));
        // Options come in any order, and a key given twice keeps its last value.
        for (size_t i = 2; i < args.size(); ++i) {
            const std::string &opt = args[i];
            size_t eq = opt.find('=');
            if (eq == std::string::npos) return Fail("'" + opt + "' is not key=value (match, after, count, value)");
            // Splits at the first '=' only; a further one belongs to the value.
            std::string key = opt.substr(0, eq), value = opt.substr(eq + 1);
            long n;
            if (key == "match") {
                if (!Contains(dfu ? kDfuKinds : kHidKinds, value))
                    return Fail("unknown request kind '" + value + "' for " + (dfu ? "a boot loader" : "the application device"));
                r.match = value;
            } else if (key == "after") {
                if (!Number(value, 0, 100'000'000, n, "after")) return false;
                r.after = static_cast<int>(n);
            } else if (key == "count") {
                if (value == "always") {
                    // -1 marks "always" and cannot be typed as a number, since count starts at 1.
                    r.count = -1;
                } else {
                    if (!Number(value, 1, 100'000'000, n, "count")) return false;
                    r.count = static_cast<int>(n);
                }
            } else if (key == "value") {
                // No range check beyond ParseNumber's own limit: what the value means depends on
                // the fault, and it may be negative.
                long long v;
                if (!ParseNumber(value, v)) return Fail("'" + value + "' is not a number (value)");
                r.value = static_cast<long>(v);
            } else {
                return Fail("unknown option '" + key + "' (match, after, count, value)");
            }
        }
        return true;
    }

    const std::string &where_;
    std::string &error_;
};

}  // namespace

// Maps a device word to a number: "hid" is 0, "dfu" is 1, "dfu1" to "dfu16" are 1 to 16, anything
// else is -1. Callers test >= 1 for a boot loader and >= 0 for a device. "dfu" and "dfu1" are the
// same device, so compare indexes, not the words.
int DfuIndex(const std::string &dev)
{
    if (dev == "hid") return 0;
    if (dev.rfind("dfu", 0) != 0) return -1;
    if (dev.size() == 3) return 1;
    std::string n = dev.substr(3);
    // At most two characters, all digits, so stoi below can neither throw nor accept a sign:
    // "dfu+1" gives -1, and "dfu17" passes here but fails the range.
    if (n.empty() || n.size() > 2 || !std::all_of(n.begin(), n.end(), [](unsigned char c) { return std::isdigit(c); }))
        return -1;
    int i = std::stoi(n);
    return i >= 1 && i <= 16 ? i : -1;
}

bool IsDevice(const std::string &word) { return DfuIndex(word) >= 0; }

// Decimal, or hex after "0x", with an optional minus. The whole word must be digits, so "12ms"
// fails, and a leading zero does not mean octal: "010" is 10. out is written only on success.
bool ParseNumber(const std::string &word, long long &out)
{
    if (word.empty()) return false;
    size_t pos = 0;
    int base = 10;
    bool negative = false;
    if (word[0] == '-') {
        negative = true;
        pos = 1;
    }
    // Needs a digit after the prefix; a bare "0x" is read as decimal and fails at the 'x'.
    if (word.size() > pos + 2 && word[pos] == '0' && (word[pos + 1] == 'x' || word[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    if (pos >= word.size()) return false;
    long long v = 0;
    for (size_t i = pos; i < word.size(); ++i) {
        int d;
        char c = word[i];
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        // Tested before the multiplication, so v is at most 2^40 there and the result at most 2^44
        // + 15, far from overflowing. Without it a long row of digits would overflow a signed
        // type, which is undefined.
        if (v > (1LL << 40)) return false;
        v = v * base + d;
    }
    out = negative ? -v : v;
    return true;
}

bool ParseAction(const std::string &line, const std::string &where, Action &out, std::string &error)
{
    std::vector<std::string> words = Words(line);
    if (words.empty()) {
        error = "empty action";
        return false;
    }
    out = Action{};
    Parser p(where, error);
    if (!p.Parse(words, 0, out, 0)) return false;
    // Parse joined the words with single blanks; a note gets its line back as written, with its
    // spacing and the word "note". A note inside a trigger keeps the joined text, because only the
    // outer verb is looked at.
    if (out.verb == "note") out.text = line;
    return true;
}

// Stops at the first bad line and reports it as "file:line: message". out then still holds the
// actions read before that line, so use it only after true.
bool LoadScript(const std::string &path, Script &out, std::string &error)
{
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    out.file = path;
    out.actions.clear();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number matches what an editor
        // shows.
        ++number;
        size_t hash = line.find('#');
        // A '#' starts a comment anywhere in the line, with no way to escape it, so not even a
        // note can contain one.
        if (hash != std::string::npos) line.erase(hash);
        // '\r' is in the set so that blank lines of a file with CRLF line ends are skipped as
        // well.
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string where = path + ":" + std::to_string(number);
        Action a;
        std::string message;
        if (!ParseAction(line, where, a, message)) {
            error = where + ": " + message;
            return false;
        }
        out.actions.push_back(std::move(a));
    }
    return true;
}

// Written by hand, not derived from Parse: a change to a verb or its arguments there needs the
// same change here.
std::string GrammarHelp()
{
    return "plug dfu|dfuN|hid / plug hid [collections=1|2] [interfaces=1|2]\n"
           "unplug dfu|dfuN|hid\n"
           "deny DEV / grant DEV\n"
           "fault DEV WHAT [match=KIND] [after=N] [count=N|always] [value=V]\n"
           "clear-faults DEV\n"
           "state dfu N\n"
           "dfu-strict [busy-silent,underreport,unerased-write|all|none]\n"
           "completion-delay MS\n"
           "flash-set [dfuN] ADDR HEX / flash-read [dfuN] ADDR LEN / flash-save FILE / flash-load FILE\n"
           "hid-images / hid-image N FILE / hid-image-hex N / hid-opens\n"
           "transcript-mark / transcript-since-mark\n"
           "on-leave plug hid|none\n"
           "wait MS\n"
           "after-request KIND N ACTION\n"
           "at MS ACTION\n"
           "on plug|unplug DEV ACTION / on leave|reset [dfuN] ACTION / on request KIND ACTION\n"
           "devices / note TEXT / help";
}

}  // namespace sim
