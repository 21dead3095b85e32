#include "ControlServer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "Scenario.h"
#include "World.h"

namespace sim {

namespace {

// An action the main loop has not run after this long is answered with an error
// rather than leaving the client hanging.
constexpr std::chrono::seconds kAnswerLimit{60};

bool SendAll(int fd, const std::string &text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        // MSG_NOSIGNAL makes a client that hung up show as an error return here; without it the
        // SIGPIPE would end the whole process.
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string &path, std::string &error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        error = "control socket path too long: " + path + " has " + std::to_string(path.size()) +
                " bytes, a Unix socket's path at most " + std::to_string(sizeof(addr.sun_path) - 1);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(path.c_str());
    if (::bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 16) != 0) {
        error = "cannot listen at " + path + ": " + std::strerror(errno);
        ::close(listen_);
        listen_ = -1;
        return false;
    }
    ::chmod(path.c_str(), 0666);
    path_ = path;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

void ControlServer::Stop()
{
    // A negative listen_ means not started or already stopped, so the destructor may call Stop()
    // again after an explicit call.
    if (listen_ < 0) return;
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    // Once the accept thread is joined, nothing can add to connections_ any more, so the pass
    // below sees the full list.
    acceptThread_.join();
    ::close(listen_);
    listen_ = -1;
    std::list<Connection> conns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &c : connections_)
            if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
        conns.swap(connections_);
    }
    // Joined without mutex_, because each client thread takes it on its way out. Swapping the list
    // keeps its elements in place, so the threads' references to them stay good.
    for (auto &c : conns) c.thread.join();
    for (auto &c : conns)
        if (c.fd >= 0) ::close(c.fd);
    ::unlink(path_.c_str());
}

void ControlServer::AcceptLoop()
{
    while (!stopping_) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Called before the lock below, since ReapEnded() takes the same non-recursive mutex.
        ReapEnded();
        // Held until c.thread is assigned: a client that hangs up at once cannot mark its entry
        // ended before the thread handle is in it.
        std::lock_guard<std::mutex> lock(mutex_);
        Connection &c = connections_.emplace_back();
        c.fd = fd;
        c.thread = std::thread([this, &c, fd] {
            Serve(fd);
            // The list keeps `c` where it is until this thread has been joined.
            std::lock_guard<std::mutex> ending(mutex_);
            if (c.fd >= 0) ::close(c.fd);
            c.fd = -1;
            c.ended = true;
        });
    }
}

void ControlServer::ReapEnded()
{
    std::list<Connection> ended;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            // Taken before the splice, after which `it` belongs to the other list and would no
            // longer lead through connections_.
            auto next = std::next(it);
            if (it->ended) ended.splice(ended.end(), connections_, it);
            it = next;
        }
    }
    for (auto &c : ended) c.thread.join();
}

void ControlServer::Serve(int fd)
{
    std::string buffer;
    char chunk[65536];
    while (!stopping_) {
        // Bytes after the newline stay in the buffer, so "a\nb\n" received in one piece gives two
        // answers without a second recv().
        size_t nl = buffer.find('\n');
        if (nl == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            buffer.append(chunk, static_cast<size_t>(n));
            continue;
        }
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (!SendAll(fd, Answer(line))) return;
    }
}

std::string ControlServer::Answer(const std::string &line)
{
    Action action;
    std::string error;
    if (!ParseAction(line, "control", action, error)) return "error: " + error + "\n";
    if (action.verb == "wait") {
        // Slept on the client's own thread, so the main loop and other clients carry on meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(action.number));
        return "ok\n";
    }
    // Shared with the posted action, which may run after this call has given up; the promise must
    // still exist when it sets its value.
    auto result = std::make_shared<std::promise<std::string>>();
    auto future = result->get_future();
    world_.Post([this, action, result] {
        std::string answer, err;
        bool ok = world_.Execute(action, answer, err);
        std::string reply;
        if (ok) {
            if (!answer.empty()) reply = answer + "\n";
            reply += "ok\n";
        } else {
            // An error has to stay on one line, or the client would take the rest of it for
            // further reply lines.
            for (char &c : err)
                if (c == '\n') c = ' ';
            reply = "error: " + err + "\n";
        }
        result->set_value(reply);
    });
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    // Waiting in slices of 50 ms lets this thread notice stopping_ soon, which Stop() depends on
    // when it joins it.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stopping_) return "error: the world is stopping\n";
        if (std::chrono::steady_clock::now() > deadline) return "error: the world did not answer\n";
    }
    return future.get();
}

}  // namespace sim
