// The working folder held open for the run (see Platform.h, OpenWorkingFolder): the walk
// by which a process with root rights opens it without following a link, the instance
// lock of the device, and the directory a relative data folder is taken from.
#include "Platform.h"
#include "PlatformInternal.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace platform {

using internal::Descriptor;

namespace {

std::mutex heldLock;
std::string heldPath;
int heldFd = -1;

std::mutex instanceLock;
int instanceFd = -1;

std::once_flag startDirectoryOnce;
std::string startDirectory;

// A user id in decimal, as pkexec and sudo write it; nothing for anything else.
bool ParseUid(const std::string &text, uid_t &uid)
{
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (value >= static_cast<unsigned long long>(static_cast<uid_t>(-1)))
        return false;
    uid = static_cast<uid_t>(value);
    return true;
}

// Whose folders a root process may work in besides root's own: the user who asked for
// it. pkexec names that user in PKEXEC_UID and sudo in SUDO_UID, each set by the
// elevating program itself after it cleared the environment; a root process started
// some other way acts for its real user (root, for a root login).
uid_t InvokingUser()
{
    for (const char *name : {"PKEXEC_UID", "SUDO_UID"}) {
        uid_t uid = 0;
        if (ParseUid(GetEnvironmentVariable(name), uid))
            return uid;
    }
    return ::getuid();
}

// A level of the working folder's path that nobody but root and `user` can change: a
// directory of theirs that no one else may write. Above the folder's own level a sticky
// folder of root's (like /tmp) is safe too: there, no one may rename or remove an entry
// of another's, so the level below stays the one that was opened.
bool Trusted(int fd, uid_t user, bool folderItself)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    const bool owned = st.st_uid == 0 || st.st_uid == user;
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool stickyOfRoot = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if (!owned || (othersWrite && (folderItself || !stickyOfRoot))) {
        errno = EPERM;
        return false;
    }
    return true;
}

// One level, opened in its parent without following a link; a link fails with ELOOP.
int OpenLevel(int parent, const std::string &name)
{
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 && (errno == ENOTDIR || errno == ELOOP) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        errno = ELOOP;
    return fd;
}

}  // namespace

namespace internal {

int OpenWithoutLinks(const std::string &folder, bool makeParents)
{
    if (folder.empty() || folder.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> levels;
    for (std::size_t begin = 0; begin < folder.size();) {
        std::size_t end = folder.find('/', begin);
        if (end == std::string::npos)
            end = folder.size();
        const std::string name = folder.substr(begin, end - begin);
        if (!name.empty() && name != ".")
            levels.push_back(name);
        begin = end + 1;
    }
    const uid_t user = InvokingUser();
    Descriptor dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || !Trusted(dir.Get(), user, levels.empty()))
        return -1;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const bool last = i + 1 == levels.size();
        Descriptor next(OpenLevel(dir.Get(), levels[i]));
        if (next.Get() < 0 && errno == ENOENT && (last || makeParents)) {
            // Root makes no level in a folder of someone else's: it would be root's there,
            // and in that user's way.
            struct stat parent {};
            if (::fstat(dir.Get(), &parent) != 0)
                return -1;
            if (parent.st_uid != 0) {
                errno = EPERM;
                return -1;
            }
            if (::mkdirat(dir.Get(), levels[i].c_str(), 0700) != 0 && errno != EEXIST)
                return -1;
            next.Reset(OpenLevel(dir.Get(), levels[i]));
        }
        if (next.Get() < 0 || !Trusted(next.Get(), user, last))
            return -1;
        dir.Reset(next.Release());
    }
    return dir.Release();
}

}  // namespace internal

bool OpenWorkingFolder(const std::string &folder)
{
    Descriptor fd;
    if (::geteuid() == 0)
        fd.Reset(internal::OpenWithoutLinks(folder, GetEnvironmentVariable("APPDATA").empty()));
    else
        fd.Reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    if (fd.Get() < 0)
        return false;
    std::lock_guard<std::mutex> guard(heldLock);
    if (heldFd >= 0)
        ::close(heldFd);
    heldFd = fd.Release();
    heldPath = folder;
    return true;
}

std::string DeviceInstanceLockName()
{
    struct stat world {};
    if (::stat("/sys", &world) != 0)
        world = {};
    char name[80];
    std::snprintf(name, sizeof name, "pl.tolvane.updater/instance/%llx:%llx",
                  static_cast<unsigned long long>(world.st_dev), static_cast<unsigned long long>(world.st_ino));
    return name;
}

bool LockDeviceInstance(unsigned waitMs)
{
    std::lock_guard<std::mutex> guard(instanceLock);
    if (instanceFd >= 0)
        return true;
    const std::string name = DeviceInstanceLockName();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // An abstract name: a NUL first, then the name, without a terminator.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const std::uint64_t deadline = TickCountMs() + waitMs;
    for (;;) {
        Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.Get() < 0)
            return false;
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr *>(&address), length) == 0) {
            instanceFd = fd.Release();
            return true;
        }
        if (errno != EADDRINUSE)
            return false;
        if (TickCountMs() >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        Sleep(50);
    }
}

namespace internal {

int WorkingFolderCopy(const std::string &folder)
{
    const int saved = errno;
    std::lock_guard<std::mutex> guard(heldLock);
    const int fd = heldFd >= 0 && folder == heldPath ? ::fcntl(heldFd, F_DUPFD_CLOEXEC, 0) : -1;
    errno = saved;
    return fd;
}

void NoteStartDirectory()
{
    std::call_once(startDirectoryOnce, [] { startDirectory = GetCurrentDirectory(); });
}

std::string AbsoluteFromStart(const std::string &path)
{
    if (path.empty() || path.front() == '/')
        return path;
    NoteStartDirectory();
    if (startDirectory.empty())
        return {};
    std::string absolute = startDirectory == "/" ? "" : startDirectory;
    for (std::size_t begin = 0; begin <= path.size();) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(begin, end - begin);
        if (!name.empty() && name != ".")
            absolute += "/" + name;
        begin = end + 1;
    }
    return absolute.empty() ? "/" : absolute;
}

}  // namespace internal

}  // namespace platform
