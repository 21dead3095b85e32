// The trace channel: lines on standard error for a reader outside the program (the
// end-to-end tests, the demonstration, the benchmarks), and the few test hooks that go
// with them. All are off unless named in one variable, a comma-separated list of
// topics, some with a value:
//   TOLVANE_TRACE=steps,blocks,exit-after-first-step,dialog-autoclose=50
// The variable is read anew at each question, so a test may set it in its own process.
#pragma once

#include <optional>
#include <string>

namespace trace {

enum class Topic {
    Steps,               // "step N entered", "code 0x.... shown", the bar at the erase step
    Blocks,              // the worker's own turnaround per block, raw, at the end of each image
    ExitAfterFirstStep,  // "step N shown" at the first paint, then the window closes
    DialogAutoclose,     // a modal dialog closes itself after the value's milliseconds
};

// The variable that names the topics.
inline constexpr const char *kVariable = "TOLVANE_TRACE";

// The topic's name in the variable ("steps", "dialog-autoclose").
const char *TopicName(Topic topic);

// Whether the topic is named in the variable.
bool On(Topic topic);

// The text after "name=" when the topic is named with a value, an empty text when it is
// named without one, nothing when it is not named.
std::optional<std::string> Value(Topic topic);

// Writes `line` and a newline to standard error at once, in one write.
void Write(const std::string &line);

}  // namespace trace
