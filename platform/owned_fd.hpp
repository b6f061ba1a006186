#pragma once
// The launcher's one owner of a file descriptor: closed when the record ends,
// moved but never copied.
#include <unistd.h>

#include <utility>

namespace orv::platform {

struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f = -1) : fd(f) {}
    OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd& operator=(OwnedFd&& o) noexcept {
        if (this != &o) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    bool valid() const { return fd >= 0; }
    // Hands the descriptor over; the record no longer closes it.
    int release() { return std::exchange(fd, -1); }
};

}  // namespace orv::platform
