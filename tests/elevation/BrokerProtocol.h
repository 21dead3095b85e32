// What the stand-in pkexec and the root broker say to each other over the broker's
// Unix socket. The stand-in sends one request: the program's argv and environment,
// with its own standard input, output and error attached (SCM_RIGHTS), as pkexec
// would keep them for the program. The broker answers "started PID" or "refused
// REASON", and later "exit STATUS" when the program has ended (STATUS as a shell
// gives it: the exit code, or 128 + the signal number).
//
// Framing: a 4-byte length (host order) sent with the descriptors, then that many
// bytes: the argument count in decimal, then every argument and every environment
// entry, each ended by a NUL byte.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace elevation {

constexpr std::uint32_t MaxRequestBytes = 1u << 20;

inline bool WriteAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads exactly `size` bytes, waiting at most `timeoutMs` for each piece.
inline bool ReadAll(int fd, char *data, std::size_t size, int timeoutMs)
{
    while (size > 0) {
        pollfd p {fd, POLLIN, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        ssize_t n = ::recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

inline bool SendRequest(int fd, const std::vector<std::string> &argv, const std::vector<std::string> &env,
                        const int fds[3])
{
    std::string payload = std::to_string(argv.size());
    payload.push_back('\0');
    for (const auto *list : {&argv, &env})
        for (const std::string &item : *list) {
            payload += item;
            payload.push_back('\0');
        }
    if (payload.size() > MaxRequestBytes)
        return false;
    std::uint32_t length = static_cast<std::uint32_t>(payload.size());
    iovec iov {&length, sizeof length};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(3 * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, 3 * sizeof(int));
    ssize_t n;
    do
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof length) && WriteAll(fd, payload.data(), payload.size());
}

// Receives a request; `fds` gets the three descriptors (the caller closes them).
inline bool ReceiveRequest(int fd, std::vector<std::string> &argv, std::vector<std::string> &env, int fds[3],
                           int timeoutMs)
{
    fds[0] = fds[1] = fds[2] = -1;
    pollfd p {fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
    std::uint32_t length = 0;
    iovec iov {&length, sizeof length};
    alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof length))
        return false;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(3 * sizeof(int)) || (msg.msg_flags & MSG_CTRUNC))
        return false;
    std::memcpy(fds, CMSG_DATA(c), 3 * sizeof(int));
    if (length == 0 || length > MaxRequestBytes)
        return false;
    std::string payload(length, '\0');
    if (!ReadAll(fd, payload.data(), payload.size(), timeoutMs) || payload.back() != '\0')
        return false;
    std::vector<std::string> items;
    for (std::size_t begin = 0; begin < payload.size();) {
        std::size_t end = payload.find('\0', begin);
        items.emplace_back(payload, begin, end - begin);
        begin = end + 1;
    }
    char *rest = nullptr;
    unsigned long count = std::strtoul(items[0].c_str(), &rest, 10);
    if (items[0].empty() || *rest != '\0' || count == 0 || count > items.size() - 1)
        return false;
    argv.assign(items.begin() + 1, items.begin() + 1 + static_cast<long>(count));
    env.assign(items.begin() + 1 + static_cast<long>(count), items.end());
    return true;
}

// One line ended by '\n' (not included); false on end of stream, an error or when
// `timeoutMs` (negative: no limit) runs out between two bytes.
inline bool ReadLine(int fd, std::string &line, int timeoutMs)
{
    line.clear();
    for (;;) {
        char c = 0;
        if (!ReadAll(fd, &c, 1, timeoutMs))
            return false;
        if (c == '\n')
            return true;
        line.push_back(c);
        if (line.size() > 4096)
            return false;
    }
}

inline bool WriteLine(int fd, const std::string &line)
{
    const std::string text = line + "\n";
    return WriteAll(fd, text.data(), text.size());
}

}  // namespace elevation
