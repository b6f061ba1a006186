// A program of another account on the machine that listens on the local
// socket files it is given and answers "ok" to anything, as a careless or
// hostile program could. Says "ready" on standard error once it listens;
// ends with status 1 and the system's reason when it cannot make one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    std::vector<pollfd> listeners;
    for (int i = 1; i < argc; ++i) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::size_t n = std::strlen(argv[i]);
        if (n >= sizeof a.sun_path) {
            std::fprintf(stderr, "foreign_listener: %s: path too long\n", argv[i]);
            return 1;
        }
        std::memcpy(a.sun_path, argv[i], n);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
            std::fprintf(stderr, "foreign_listener: %s: %s\n", argv[i], std::strerror(errno));
            return 1;
        }
        listeners.push_back({fd, POLLIN, 0});
    }
    std::fprintf(stderr, "ready\n");
    std::fflush(stderr);
    for (;;) {
        if (::poll(listeners.data(), listeners.size(), -1) < 0) continue;
        for (auto& l : listeners) {
            if (!(l.revents & POLLIN)) continue;
            int c = ::accept(l.fd, nullptr, nullptr);
            if (c < 0) continue;
            // The asker may have gone already.
            (void)!::send(c, "ok\n", 3, MSG_NOSIGNAL);
            ::close(c);
        }
    }
}
