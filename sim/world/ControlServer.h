// The control socket: a Unix stream socket that takes action lines and answers each
// with its data lines and "ok" or "error: ...". Each connection has a thread of its
// own; the actions themselves run on the world's main thread.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace sim {

class World;

class ControlServer {
public:
    explicit ControlServer(World &world) : world_(world) {}
    ~ControlServer();

    // Listens at `path` (created; an old socket there is replaced). Mode 0666.
    bool Start(const std::string &path, std::string &error);
    void Stop();
    const std::string &Path() const { return path_; }

private:
    void AcceptLoop();
    void Serve(int fd);
    std::string Answer(const std::string &line);

    World &world_;
    std::string path_;
    int listen_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    // A connection whose client has gone closes its socket at once and is joined at
    // the next accept, so a long-lived world keeps no descriptor or thread per client.
    struct Connection {
        int fd = -1;   // -1 once closed
        bool ended = false;
        std::thread thread;
    };
    void ReapEnded();

    std::mutex mutex_;
    std::list<Connection> connections_;
};

}  // namespace sim
