#include "LogStream.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace platform {
namespace {

// The journal's streams are Unix stream sockets connected to its stdout socket; the peer
// address of the connected end is the path the journal listens on.
bool IsJournalStream(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    sockaddr_un peer {};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0 || peer.sun_family != AF_UNIX)
        return false;
    const size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    const std::string path(peer.sun_path, ::strnlen(peer.sun_path, pathLength));
    return path == kJournalStdoutSocket;
}

std::string DeviceAndInode(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return "";
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

bool NameJournalStream(const std::string &identifier)
{
    if (!IsJournalStream(STDERR_FILENO))
        return false;
    // Plain lines at the informational level: a line that happens to begin with "<3>" is
    // text, not a priority.
    const int stream = sd_journal_stream_fd(identifier.c_str(), LOG_INFO, 0);
    if (stream < 0)
        return false;
    const std::string before = DeviceAndInode(STDERR_FILENO);
    std::fflush(stderr);
    const bool replaced = ::dup2(stream, STDERR_FILENO) == STDERR_FILENO;
    ::close(stream);
    if (!replaced)
        return false;
    // A service's JOURNAL_STREAM names the stream it was given; where it named the one
    // replaced, it names ours now, so the programs this one starts see their standard
    // error is the journal.
    const char *named = std::getenv("JOURNAL_STREAM");
    if (named != nullptr && named == before)
        ::setenv("JOURNAL_STREAM", DeviceAndInode(STDERR_FILENO).c_str(), 1);
    return true;
}

}  // namespace platform
