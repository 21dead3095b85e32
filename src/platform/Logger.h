// The diagnostic log. No file is ever opened: LogOpen keeps nothing and "log.txt"
// never comes into being. Each message goes to standard error with a time stamp, for
// support staff; safe to call from any thread.
#pragma once

#include <string>

int LogOpen(const std::string &path);
int LogWrite(const std::string &message);
// 0: there is never a file to close.
int LogClose();

// Logs a failure at the place where it happens, as one English line (what failed, where,
// and why), and keeps it as the cause of the next code the window shows.
void LogFailure(const std::string &message);
// The failure logged last and not yet taken, which is then forgotten; empty text when
// none was logged since the last call.
std::string TakeLoggedFailure();
// True while a failure has been logged and not yet taken.
bool FailureLogged();

// The words that begin every log line of one file or unit ("DFU ", "HID "), kept as one
// constant there instead of typed into each message:
//   constexpr LogPrefix Log("HID ");
//   Log.Write("connection made at attempt 2 of 100");   // "HID connection made at ..."
class LogPrefix {
public:
    constexpr explicit LogPrefix(const char *text) : text_(text) {}
    int Write(const std::string &message) const { return LogWrite(text_ + message); }
    void Failure(const std::string &message) const { LogFailure(text_ + message); }

private:
    const char *text_;
};
