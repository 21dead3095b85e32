// The world's side of umockdev's uevent delivery, made to survive clients that go away.
//
// umockdev hands each uevent to every client's event socket, `<root>/event<fd>`, named
// after the descriptor of the client's udev monitor. A client that binds that name
// unlinks it first, so two clients whose monitors have the same descriptor number take
// the name from each other, and a client that ends leaves its socket behind. umockdev
// skips a socket that refuses the connection, but ends the whole process on any other
// failure: a name that vanished between its directory scan and its connect (ENOENT), or
// a client whose queue is full (EAGAIN). These wrappers, exported by the tolvane-sim
// program so that they come before the C library for umockdev's calls, turn those cases
// into what umockdev can live with, and leave every other socket alone:
// - connect: a name that is gone is looked up again for a moment (a client rebinding it
//   is between its unlink and its bind), then reported as refused;
// - sendmsg: a full queue, or a listener that went meanwhile, drops the event, as the
//   kernel drops uevents for a listener that does not read them. A listener that closed
//   between umockdev's connect and its sendmsg makes the send fail with ECONNREFUSED,
//   and that failed send also disconnects the socket (getpeername then fails), so the
//   socket is known as an event socket from its connect.
#include <atomic>

#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

namespace {

// `<UMOCKDEV_DIR>/event<digits>`.
bool IsEventSocket(const void *address, socklen_t length)
{
    if (address == nullptr || length <= sizeof(sa_family_t)) return false;
    const auto *un = static_cast<const sockaddr_un *>(address);
    if (un->sun_family != AF_UNIX) return false;
    const char *root = getenv("UMOCKDEV_DIR");
    if (root == nullptr) return false;
    const size_t rootLength = strlen(root);
    const size_t max = length - offsetof(sockaddr_un, sun_path);
    const size_t pathLength = strnlen(un->sun_path, max < sizeof(un->sun_path) ? max : sizeof(un->sun_path));
    const char *path = un->sun_path;
    if (pathLength <= rootLength + 6 || strncmp(path, root, rootLength) != 0 ||
        strncmp(path + rootLength, "/event", 6) != 0)
        return false;
    for (size_t i = rootLength + 6; i < pathLength; ++i)
        if (path[i] < '0' || path[i] > '9') return false;
    return true;
}

using ConnectFn = int (*)(int, const sockaddr *, socklen_t);
using SendmsgFn = ssize_t (*)(int, const msghdr *, int);

ConnectFn RealConnect()
{
    static ConnectFn fn = reinterpret_cast<ConnectFn>(dlsym(RTLD_NEXT, "connect"));
    return fn;
}

SendmsgFn RealSendmsg()
{
    static SendmsgFn fn = reinterpret_cast<SendmsgFn>(dlsym(RTLD_NEXT, "sendmsg"));
    return fn;
}

// The descriptors last connected to an event socket (by umockdev's sender, which closes
// them right after its send); a connect elsewhere clears the mark.
constexpr int kMarkedDescriptors = 4096;
std::atomic<bool> connectedToEventSocket[kMarkedDescriptors];

void MarkConnect(int fd, bool event)
{
    if (fd >= 0 && fd < kMarkedDescriptors) connectedToEventSocket[fd].store(event, std::memory_order_relaxed);
}

bool MarkedEventSocket(int fd)
{
    return fd >= 0 && fd < kMarkedDescriptors && connectedToEventSocket[fd].load(std::memory_order_relaxed);
}

// A client between unlinking its socket's name and binding it again takes microseconds.
constexpr int kLookups = 20;
constexpr long kLookupPauseNs = 100'000;

void Pause()
{
    timespec pause{0, kLookupPauseNs};
    nanosleep(&pause, nullptr);
}

}  // namespace

extern "C" int connect(int fd, const sockaddr *address, socklen_t length)
{
    const bool event = IsEventSocket(address, length);
    MarkConnect(fd, event);
    const int result = RealConnect()(fd, address, length);
    if (result == 0 || errno != ENOENT || !event) return result;
    for (int i = 0; i < kLookups; ++i) {
        Pause();
        if (RealConnect()(fd, address, length) == 0) return 0;
        if (errno != ENOENT) break;
    }
    errno = ECONNREFUSED;
    return -1;
}

extern "C" ssize_t sendmsg(int fd, const msghdr *message, int flags)
{
    const ssize_t sent = RealSendmsg()(fd, message, flags);
    if (sent >= 0 || message == nullptr) return sent;
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOENT && error != ECONNREFUSED) return sent;
    // umockdev sends on the connected socket and leaves the address's length 0.
    sockaddr_un peer{};
    socklen_t peerLength = sizeof(peer);
    bool event;
    if (message->msg_namelen > 0)
        event = IsEventSocket(message->msg_name, message->msg_namelen);
    else if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0)
        event = IsEventSocket(&peer, peerLength);
    else
        event = MarkedEventSocket(fd);
    if (!event) {
        errno = error;
        return sent;
    }
    size_t total = 0;
    for (size_t i = 0; i < message->msg_iovlen; ++i) total += message->msg_iov[i].iov_len;
    return static_cast<ssize_t>(total);
}
