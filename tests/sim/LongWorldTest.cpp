// A world that lives long: many plugs and control connections leave no threads or
// descriptors behind, and clients whose event sockets stop listening, or close while an
// event goes out, do not end it.
// Runs inside tolvane-sim --dfu, one world per test case.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "SimClient.h"
#include "TestTime.h"

namespace {

pid_t WorldPid()
{
    const char *pid = std::getenv("TOLVANE_SIM_PID");
    return pid != nullptr ? static_cast<pid_t>(std::atol(pid)) : 0;
}

long Threads(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
    return -1;
}

long Descriptors(pid_t pid)
{
    DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    long n = 0;
    while (dirent *e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

// A datagram socket bound where umockdev looks for clients' event sockets.
int EventSocket(const std::string &name)
{
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = std::string(std::getenv("UMOCKDEV_DIR")) + "/" + name;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path.c_str());
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class LongWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::SimClient::Available()) << "run inside tolvane-sim --dfu";
        ASSERT_NE(std::getenv("UMOCKDEV_DIR"), nullptr);
        pid_ = WorldPid();
        ASSERT_GT(Threads(pid_), 0) << "cannot read the world's /proc entry";
    }
    pid_t pid_ = 0;
};

TEST_F(LongWorld, PlugsAndConnectionsLeaveNoThreadsOrDescriptors)
{
    {
        sim::SimClient warmUp;   // the first plug of each device, and one connection
        warmUp.Command("unplug dfu");
        warmUp.Command("plug dfu");
        warmUp.Command("plug hid");
        warmUp.Command("unplug hid");
    }
    sim::SimClient probe;
    probe.Command("devices");
    const long threads = Threads(pid_), fds = Descriptors(pid_);
    for (int i = 0; i < 30; ++i) {
        sim::SimClient world;   // a connection of its own each time, as separate tests make
        world.Command("unplug dfu");
        world.Command("plug dfu");
        world.Command("plug hid");
        world.Command("unplug hid");
    }
    probe.Command("devices");   // ended connections are let go by the next one
    // A node's device thread, and a connection's socket, go a moment after their end.
    testtime::WaitUntil([&] { return Threads(pid_) <= threads + 1 && Descriptors(pid_) <= fds + 1; }, 1000);
    EXPECT_LE(Threads(pid_), threads + 1);
    EXPECT_LE(Descriptors(pid_), fds + 1);
}

TEST_F(LongWorld, ClientsWhoseEventSocketsStopListeningDoNotEndTheWorld)
{
    // One that never reads (its queue fills after a few events), and one whose owner
    // has gone (the name is left behind, nobody listens).
    const int deaf = EventSocket("event9001");
    ASSERT_GE(deaf, 0);
    const int gone = EventSocket("event9002");
    ASSERT_GE(gone, 0);
    ::close(gone);

    sim::SimClient world;
    for (int i = 0; i < 40; ++i) {
        world.Command("unplug dfu");
        world.Command("plug dfu");
    }
    EXPECT_EQ(::kill(pid_, 0), 0) << "the world has ended";
    EXPECT_NE(world.Command("devices").find("dfu1 bus"), std::string::npos);
    ::close(deaf);
}

// umockdev connects to each event socket, then sends: a client that closes its socket in
// between (a program ending as the device it used goes away) fails the send.
TEST_F(LongWorld, ClientsThatCloseTheirEventSocketsWhileEventsGoOutDoNotEndTheWorld)
{
    std::atomic<bool> stop{false};
    std::thread clients([&] {
        for (unsigned i = 0; !stop; ++i) {
            const int fd = EventSocket("event" + std::to_string(9100 + i % 4));
            if (fd >= 0) ::close(fd);
        }
    });
    sim::SimClient world;
    for (int i = 0; i < 150 && ::kill(pid_, 0) == 0; ++i) {
        world.Command("plug hid");
        world.Command("unplug hid");
    }
    stop = true;
    clients.join();
    EXPECT_EQ(::kill(pid_, 0), 0) << "the world has ended";
    EXPECT_NE(world.Command("devices").find("dfu1 bus"), std::string::npos);
}

}  // namespace
