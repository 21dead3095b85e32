// The device nodes umockdev's worker thread may still call into. Its handlers and weak
// reference notices reach a node through a bare pointer, handed over inside umockdev and
// GLib, whose locks thread checkers cannot see, and a notice can be on its way while the
// main thread destroys the node. Each entry point holds this registry while it runs and
// returns when its node has gone; a node joins when it is attached and leaves before it
// is destroyed.
#pragma once

#include <mutex>
#include <set>

namespace sim {

class LiveNodes {
public:
    static void Add(const void *node)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Nodes().insert(node);
    }
    static void Remove(const void *node)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Nodes().erase(node);
    }

    // For the length of one handler on umockdev's worker thread.
    class Guard {
    public:
        explicit Guard(const void *node) : lock_(Mutex()), alive_(Nodes().count(node) != 0) {}
        bool Alive() const { return alive_; }

    private:
        std::lock_guard<std::mutex> lock_;
        bool alive_;
    };

private:
    static std::mutex &Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::set<const void *> &Nodes()
    {
        static std::set<const void *> nodes;
        return nodes;
    }
};

}  // namespace sim
