#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>

#include "platform/deadline.hpp"

namespace orv::platform {
namespace {

// The address of the socket file `name` in the folder `dir_fd` (a path with
// AT_FDCWD); 0 when it does not fit (a cut path would name another file).
//
// A socket has no bindat or connectat: its address is a path that the kernel
// resolves in the calling process. For a folder descriptor that path goes
// through the descriptor's own entry, /proc/self/fd/N, a link that the kernel
// resolves to the very folder the descriptor holds, not to whatever stands
// at the folder's path by now; so the socket is made and reached in the
// checked folder and nowhere else. fchdir would do the same for the whole
// process at once, moving every other thread's relative paths with it.
// Without /proc mounted the bind fails (ENOENT) and nothing is made through
// the path instead. The address is short whatever the folder's path.
socklen_t file_address(int dir_fd, const std::string& name, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    const std::string path = dir_fd == AT_FDCWD ? name : "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    if (name.empty() || path.size() >= sizeof a.sun_path || path.find('\0') != std::string::npos) return 0;
    std::memcpy(a.sun_path, path.data(), path.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

LockAttempt failed(int error) {
    LockAttempt a;
    a.outcome = LockAttempt::Outcome::Failed;
    a.error_number = error;
    return a;
}

// Puts a new empty regular file in place of the odd entry at `name` in one
// rename, so no other start ever finds the name missing or half made.
bool replace_with_regular_file(int dir_fd, const std::string& name) {
    static std::atomic<unsigned long> counter{0};
    const std::string tmp = name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) == 0) return true;
    const int error = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    errno = error;
    return false;
}

// The descriptor still names what stands at `name`: a file replaced between
// the open and the lock would give two holders a lock each.
bool still_at(int fd, int dir_fd, const std::string& name) {
    struct stat held {}, now {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

LockAttempt try_lock_file(const std::string& path) { return try_lock_file_at(AT_FDCWD, path); }

LockAttempt try_lock_file_at(int dir_fd, const std::string& name) {
    // A few rounds: another start may replace an odd entry at the same time.
    int last_error = EAGAIN;
    for (int round = 0; round < 5; ++round) {
        struct stat st {};
        const bool exists = ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        int fd;
        if (exists && S_ISDIR(st.st_mode)) {
            fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } else if (exists && !S_ISREG(st.st_mode)) {
            if (!replace_with_regular_file(dir_fd, name)) return failed(errno);
            continue;
        } else {
            // O_NONBLOCK: should a FIFO appear meanwhile, opening it never waits.
            fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        }
        if (fd < 0) {
            last_error = errno;
            // Something else took the name since it was looked at.
            if (last_error == ELOOP || last_error == ENXIO || last_error == EISDIR || last_error == ENOTDIR) continue;
            return failed(last_error);
        }
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || !(S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode))) {
            ::close(fd);
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) return {LockAttempt::Outcome::Busy, -1, 0};
            return failed(error);
        }
        if (still_at(fd, dir_fd, name)) return {LockAttempt::Outcome::Held, fd, 0};
        ::close(fd);
    }
    return failed(last_error);
}

LockAttempt listen_local(const std::string& path) { return listen_local_at(AT_FDCWD, path); }

LockAttempt listen_local_at(int dir_fd, const std::string& name) {
    sockaddr_un a;
    const socklen_t len = file_address(dir_fd, name, a);
    if (len == 0) return failed(ENAMETOOLONG);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(errno);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EADDRINUSE) return {LockAttempt::Outcome::Busy, -1, 0};
        return failed(error);
    }
    return {LockAttempt::Outcome::Held, fd, 0};
}

LocalPeer connect_local(const std::string& path) { return connect_local_at(AT_FDCWD, path); }

LocalPeer connect_local_at(int dir_fd, const std::string& name) {
    LocalPeer peer;
    sockaddr_un a;
    const socklen_t len = file_address(dir_fd, name, a);
    if (len == 0) {
        peer.kind = LocalPeer::Kind::Failed;
        return peer;
    }
    // Non-blocking: on a local socket a connect never waits, a full queue
    // answers EAGAIN at once instead of holding the caller.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        peer.kind = LocalPeer::Kind::Failed;
        return peer;
    }
    int rc;
    do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int error = errno;
        ::close(fd);
        peer.kind = (error == EAGAIN || error == EINPROGRESS) ? LocalPeer::Kind::Full : LocalPeer::Kind::Absent;
        return peer;
    }
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        ::close(fd);
        peer.kind = LocalPeer::Kind::Failed;
        return peer;
    }
    peer.kind = LocalPeer::Kind::Reached;
    peer.uid = cred.uid;
    peer.fd = fd;
    return peer;
}

std::string ask_on(int connection, const std::string& request, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < request.size()) {
        ssize_t n = ::send(connection, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{connection, POLLOUT, 0};
            const int ready = ::poll(&p, 1, poll_ms_until(end));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return {};
            continue;
        }
        return {};
    }
    return read_local_line(connection, 256, poll_ms_until(end));
}

int accept_local_same_user(int listen_fd, int wait_ms) {
    while (true) {
        if (wait_ms >= 0) {
            pollfd p{listen_fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return -1;
        }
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
        int ready = ::poll(&p, 1, poll_ms_until(end));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        char buf[64];
        ssize_t n = ::read(connection, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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
        ssize_t n = ::send(connection, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace orv::platform
