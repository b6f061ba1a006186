#include "platform/local_ports.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/owned_fd.hpp"

namespace orv::platform {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

std::optional<std::uint16_t> try_listen_loopback(std::uint16_t port) {
    OwnedFd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) return std::nullopt;
    int one = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
    if (::listen(s.fd, 1) != 0) return std::nullopt;
    sockaddr_in got{};
    socklen_t len = sizeof got;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) return std::nullopt;
    // getsockname reports the port actually bound, which for a request of 0 is the one the system
    // chose.
    std::uint16_t bound = ntohs(got.sin_port);
    if (bound == 0) return std::nullopt;
    return bound;
}

bool loopback_connection_refused(std::uint16_t port) {
    OwnedFd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (s.fd < 0) return false;
    sockaddr_in a = loopback(port);
    // A connect that completes at once means something accepted, so the port is not refused.
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return false;
    // Any immediate failure other than EINPROGRESS, such as ECONNREFUSED, counts as refused.
    if (errno != EINPROGRESS) return true;
    // A listener whose backlog is full never answers the handshake; one second
    // is far beyond any loopback handshake, and such a port is not free.
    pollfd p{s.fd, POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, 1000);
    } while (n < 0 && errno == EINTR);
    // A time-out or a poll error counts as not refused, so the port is treated as taken.
    if (n <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    // SO_ERROR holds the handshake's result: 0 means a listener accepted.
    return err != 0;
}

}  // namespace orv::platform
