// A private mount view in which another user reaches the folders it was handed.
#include "UserView.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {
namespace {

bool MayEnter(const struct stat &st, uid_t uid, gid_t gid, const std::vector<gid_t> &groups)
{
    if (uid == 0) return true;
    if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
    if (st.st_gid == gid || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
        return (st.st_mode & S_IXGRP) != 0;
    return (st.st_mode & S_IXOTH) != 0;
}

std::string OctalMode(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

}  // namespace

bool UserView::Plan(const std::vector<std::string> &paths, uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                    std::string &error)
{
    for (const std::string &given : paths) {
        char resolved[PATH_MAX];
        if (given.empty() || ::realpath(given.c_str(), resolved) == nullptr) continue;   // not a path
        const std::string path = resolved;
        // Every folder above the path must be entered; the path itself is the user's
        // own business (a view cannot open a folder without hiding what it holds).
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string child = path.substr(0, path.find('/', slash + 1));
            const std::string folder = path.substr(0, slash);
            struct stat st {};
            if (::stat(folder.c_str(), &st) != 0) {
                error = "cannot look at " + folder + ": " + std::strerror(errno);
                return false;
            }
            if (MayEnter(st, uid, gid, groups)) continue;
            auto step = std::find_if(steps_.begin(), steps_.end(), [&](const Step &s) { return s.folder == folder; });
            if (step == steps_.end()) {
                steps_.push_back(Step{folder, static_cast<unsigned>(st.st_mode), {}});
                step = steps_.end() - 1;
            }
            if (std::any_of(step->entries.begin(), step->entries.end(), [&](const Entry &e) { return e.target == child; }))
                continue;
            struct stat cst {};
            if (::lstat(child.c_str(), &cst) != 0) {
                error = "cannot look at " + child + ": " + std::strerror(errno);
                return false;
            }
            Entry e;
            e.target = child;
            e.directory = S_ISDIR(cst.st_mode);
            if (step->entries.size() == kMaxEntries) {
                error = "more than " + std::to_string(kMaxEntries) + " entries to show in " + folder;
                return false;
            }
            step->entries.push_back(std::move(e));
        }
    }
    // Outer folders first: an inner one is reached through the entry bound in the outer.
    std::stable_sort(steps_.begin(), steps_.end(),
                     [](const Step &a, const Step &b) { return a.folder.size() < b.folder.size(); });
    return true;
}

std::vector<std::string> UserView::Split(const std::string &list, const char *separators)
{
    std::vector<std::string> parts;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find_first_of(separators, start);
        if (end == std::string::npos) end = list.size();
        if (end > start) parts.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string UserView::Describe() const
{
    std::string out;
    for (const auto &step : steps_) {
        if (!out.empty()) out += "; ";
        out += step.folder + " (mode " + OctalMode(step.mode) + ")";
    }
    return out;
}

bool UserView::Enter() const noexcept
{
    if (steps_.empty()) return true;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Nothing of the view may reach the machine's own mounts. In a chroot whose / is no
    // mount point this fails (EINVAL), and the view is not made: its mounts would
    // propagate to the mount the chroot lies in, and outlive COMMAND there.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const auto &step : steps_) {
        // The real entries, held open while the folder is covered; a bind mount takes
        // its source from this namespace, so they are opened here, not before the fork.
        int fds[kMaxEntries];
        const size_t count = step.entries.size();
        for (size_t i = 0; i < count; ++i)
            if ((fds[i] = ::open(step.entries[i].target.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW)) < 0) return false;
        if (::mount("tolvane-sim-view", step.folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0)
            return false;
        for (size_t i = 0; i < count; ++i) {
            const Entry &e = step.entries[i];
            if (e.directory) {
                if (::mkdir(e.target.c_str(), 0755) != 0) return false;
            } else {
                int fd = ::open(e.target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) return false;
                ::close(fd);
            }
            // "/proc/self/fd/N", written without the C library's formatting.
            char source[32] = "/proc/self/fd/";
            char digits[12];
            int n = 0;
            for (int v = fds[i]; n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
            size_t at = 14;
            while (n > 0) source[at++] = digits[--n];
            source[at] = '\0';
            if (::mount(source, e.target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
            ::close(fds[i]);
        }
    }
    return true;
}

}  // namespace sim
