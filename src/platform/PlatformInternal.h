// What the platform layer's own sources share: a descriptor holder, path splitting, and
// the working folder that PlatformWorkingFolder.cpp holds open. Not for the rest of the
// program, which uses Platform.h.
#pragma once

#include <cerrno>
#include <string>
#include <unistd.h>

namespace platform::internal {

// A descriptor closed at the end of its scope, errno kept.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int Get() const { return fd_; }
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

private:
    int fd_;
};

// A path split into its folder and its last name ("." for a bare name).
struct FolderAndName {
    std::string folder, name;
};

inline FolderAndName Split(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A copy of the working folder's descriptor (the caller closes it) when `folder` is the
// path the working folder was opened by; -1 otherwise, errno kept. Every use of a file
// in the working folder goes through it, so no later change to the folders above can
// lead the use elsewhere.
int WorkingFolderCopy(const std::string &folder);

// Opens `folder` by a walk from "/" that follows no link, as OpenWorkingFolder does with
// root rights (see Platform.h): each level opened in the one above (O_NOFOLLOW,
// O_DIRECTORY) and checked, a missing level made with mkdirat in a folder of root's
// only: the last one, and every one when `makeParents`. The descriptor, or -1 (errno
// set).
int OpenWithoutLinks(const std::string &folder, bool makeParents);

// `path` as an absolute path: as it stands when it begins with "/", otherwise taken
// from the directory the process was in before it first changed its directory (see
// SetCurrentDirectory), with "." and empty levels left out. Empty when that directory
// cannot be read.
std::string AbsoluteFromStart(const std::string &path);
// Records that directory, once, before the first change of directory.
void NoteStartDirectory();

}  // namespace platform::internal
