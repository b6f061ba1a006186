#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>

namespace orv::platform {
namespace {

// The abstract name: a leading NUL, then the name (no file is made).
socklen_t abstract_address(const std::string& name, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    const std::size_t n = std::min(name.size(), sizeof a.sun_path - 1);
    std::memcpy(a.sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

LockAttempt failed(int error) {
    LockAttempt a;
    a.outcome = LockAttempt::Outcome::Failed;
    a.error = std::strerror(error);
    a.error_number = error;
    return a;
}

// Milliseconds left until `end`, at least 0.
int remaining_ms(std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

LockAttempt try_lock_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return {LockAttempt::Outcome::Busy, -1, {}, 0};
        return failed(error);
    }
    return {LockAttempt::Outcome::Held, fd, {}, 0};
}

LockAttempt try_listen_local(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    sockaddr_un a;
    const socklen_t len = abstract_address(name, a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) return {LockAttempt::Outcome::Busy, -1, {}, 0};
        return failed(error);
    }
    return {LockAttempt::Outcome::Held, fd, {}, 0};
}

std::string ask_local(const std::string& name, const std::string& request, int timeout_ms) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_un a;
    const socklen_t len = abstract_address(name, a);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        ::close(fd);
        return {};
    }
    write_local(fd, request);
    std::string answer = read_local_line(fd, 256, timeout_ms);
    ::close(fd);
    return answer;
}

int accept_local_same_user(int listen_fd) {
    while (true) {
        int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return -1;
        }
        ucred peer{};
        socklen_t size = sizeof peer;
        if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid()) return c;
        ::close(c);
    }
}

std::string read_local_line(int connection, std::size_t limit, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string line;
    while (line.size() <= limit) {
        pollfd p{connection, POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(end));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char buf[64];
        ssize_t n = ::read(connection, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') return line.size() <= limit ? line : std::string();
            line.push_back(buf[i]);
        }
    }
    return {};
}

void write_local(int connection, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(connection, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace orv::platform
