// A program of another user on the machine that listens on the abstract
// local socket names it is given and answers "ok" to anything, as a careless
// or hostile program could. Says "ready" on standard error once it listens.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    std::vector<pollfd> listeners;
    for (int i = 1; i < argc; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::size_t n = std::min(std::strlen(argv[i]), sizeof a.sun_path - 1);
        std::memcpy(a.sun_path + 1, argv[i], n);
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 8) != 0) {
            std::perror("foreign_listener");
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
