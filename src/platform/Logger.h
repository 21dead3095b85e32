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
