// Where the diagnostic log's lines land when standard error is the systemd journal.
#pragma once

#include <string>

namespace platform {

// The socket journald reads programs' standard output and error from.
inline constexpr const char *kJournalStdoutSocket = "/run/systemd/journal/stdout";

// When standard error is a stream into the journal (a start from the desktop's menu on a
// systemd session), puts a stream of the program's own in its place, so that every line
// carries `identifier` whichever launcher opened the first one: GNOME names its streams
// after the menu entry, Plasma 5's launchers pass on their own (krunner, plasmashell).
// Anything else (a terminal, a file, a pipe, no journal) stays as it is. Returns true
// when it replaced standard error. Call it first thing in main, before any thread starts.
bool NameJournalStream(const std::string &identifier);

}  // namespace platform
