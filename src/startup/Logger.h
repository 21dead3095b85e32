// The diagnostic log. No file is ever opened: LogOpen keeps nothing and "log.txt"
// never comes into being. Each message goes to standard error with a time stamp, for
// support staff.
#pragma once

#include <string>

int LogOpen(const std::string &path);
int LogWrite(const std::string &message);
int LogClose();
