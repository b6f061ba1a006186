// The loopback port checks against real sockets of the test's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/local_ports.hpp"

using namespace orv::platform;

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listener on `port` with the given backlog that never accepts.
int listen_on(std::uint16_t port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(LocalPorts, FreeBusyAndReleased) {
    auto port = try_listen_loopback(0);
    ASSERT_TRUE(port);
    EXPECT_GT(*port, 0);
    // Released at once: the same port can be taken again, and nothing answers on it.
    EXPECT_EQ(try_listen_loopback(*port), port);
    EXPECT_TRUE(loopback_connection_refused(*port));

    int fd = listen_on(*port, 16);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(try_listen_loopback(*port));
    EXPECT_FALSE(loopback_connection_refused(*port));
    ::close(fd);
    EXPECT_TRUE(loopback_connection_refused(*port));
    EXPECT_EQ(try_listen_loopback(*port), port);
}

TEST(LocalPorts, ListenerWithAFullBacklogIsNotFree) {
    auto port = try_listen_loopback(0);
    ASSERT_TRUE(port);
    int fd = listen_on(*port, 0);
    ASSERT_GE(fd, 0);
    // Fill the queue: connections that are never accepted.
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a = loopback(*port);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        clients.push_back(c);
    }
    EXPECT_FALSE(loopback_connection_refused(*port));
    for (int c : clients) ::close(c);
    ::close(fd);
}

}  // namespace
