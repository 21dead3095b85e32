// What COMMAND run as another user sees of the folders it was handed (its program, its
// arguments, its working folder, the world's own files beside tolvane-sim).
//
// A checkout in a home of mode 0700 (Debian's /root, the homes adduser makes) cannot be
// entered by that user: execve fails and LD_PRELOAD of the access guard fails without a
// word. The build and the tests name their files by absolute paths, so COMMAND gets a
// private mount view in which each folder it may not enter is a fresh folder of mode
// 0755 holding only the entries on the way to those paths, each the real one bound
// there. Nothing else of the folder shows, and every other mount is as before; the
// view ends with COMMAND and its children.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace sim {

class UserView {
public:
    UserView() = default;
    UserView(const UserView &) = delete;
    UserView &operator=(const UserView &) = delete;

    // Finds the folders on the way to `paths` that the user (uid, gid, groups) may not
    // enter; a folder among `paths` must be entered too. False with a message when a
    // path cannot be resolved. Runs as root, before fork.
    bool Plan(const std::vector<std::string> &paths, uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
              std::string &error);
    bool Empty() const { return steps_.empty(); }
    // The parts of a list such as LD_PRELOAD or PATH (empty parts left out).
    static std::vector<std::string> Split(const std::string &list, const char *separators);
    // One line for the user: which folders the view opens.
    std::string Describe() const;

    // In the child after fork, before it drops to the user: only system calls, nothing
    // that allocates. False (errno set) when the view cannot be made.
    bool Enter() const noexcept;

private:
    static constexpr size_t kMaxEntries = 16;   // entries a folder shows (more are refused by Plan)
    struct Entry {
        std::string target;   // the entry's place in the blocked folder
        bool directory = false;
    };
    struct Step {
        std::string folder;   // the folder the user may not enter
        unsigned mode = 0;
        std::vector<Entry> entries;
    };
    std::vector<Step> steps_;   // outermost first
};

}  // namespace sim
