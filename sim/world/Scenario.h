// The scenario grammar: one action per line, the same on the control socket and in
// script files (sim/README.md lists them). Parsing checks everything that can be
// checked without the world, so a script's mistakes are found, with their line,
// before anything starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Fault.h"

namespace sim {

struct Action {
    std::string verb;                 // "plug", "fault", "at", ...
    std::vector<std::string> args;    // the words after the verb
    std::string where;                // "route.txt:4", "control", ...
    std::string text;                 // the line as written

    // Filled in by the parser where the verb has them.
    std::string dev;                  // "dfu", "dfu2", "hid"
    long number = 0;                  // at/wait: ms; after-request: N; state: N; completion-delay: ms;
                                      // plug hid: collections= (0 when not given: one)
    long number2 = 0;                 // flash-read: length; plug hid: interfaces= (0 when not given: one)
    std::string kind;                 // after-request / on request: the request kind
    std::string event;                // on: "plug", "unplug", "leave", "reset", "request"
    FaultRule rule;                   // fault
    std::shared_ptr<Action> inner;    // at / on / after-request: what to do
};

// Parses one action line (no comment, not blank). False with a message on a mistake.
bool ParseAction(const std::string &line, const std::string &where, Action &out, std::string &error);

struct Script {
    std::string file;
    std::vector<Action> actions;   // in file order
};

// Reads a script file. False with "FILE:LINE: message" on the first mistake.
bool LoadScript(const std::string &path, Script &out, std::string &error);

// "dfu" -> 1, "dfu3" -> 3, "hid" -> 0, anything else -> -1.
int DfuIndex(const std::string &dev);
bool IsDevice(const std::string &word);

// Numbers as the grammar writes them: decimal, or hexadecimal with 0x.
bool ParseNumber(const std::string &word, long long &out);

// The short list for "help".
std::string GrammarHelp();

}  // namespace sim
