/*
 * Tunnels CONNECT requests for tests. The constructor binds a listener on an ephemeral loopback
 * port and starts an accepting thread. That thread gives each client a tunnel thread of its own. A
 * tunnel reads the request head, records the target in requests_ under lock_, and answers 200 or
 * 403. On 200 it forwards any bytes read past the head and then relays both ways. Every blocking
 * wait also polls the stop_ eventfd, and the destructor signals it before joining the threads.
 */
#pragma once
// An HTTP proxy on an ephemeral loopback port that only tunnels (CONNECT), as
// a proxy in front of HTTPS does. It tunnels one host name, whatever port is
// asked, to one loopback port and refuses every other destination, so a URL
// naming a host that only it knows proves a client went through it.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

class ConnectProxy {
public:
    ConnectProxy(std::string name, std::uint16_t loopback_port) : name_(std::move(name)), target_port_(loopback_port) {
        // Written once and never read, the eventfd stays readable, so each poll in every thread
        // sees the stop.
        stop_ = ::eventfd(0, EFD_CLOEXEC);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // If bind, listen or getsockname fails, port_ stays 0.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listener_, 16) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        accepting_ = std::thread([this] { accept_loop(); });
    }
    ~ConnectProxy() {
        std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        // The accepting thread is joined first because only it appends to tunnels_; after the join
        // the vector no longer changes.
        accepting_.join();
        for (auto& t : tunnels_) t.join();
        ::close(listener_);
        ::close(stop_);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The "host:port" of every CONNECT received, in order.
    std::vector<std::string> requests() {
        std::lock_guard g(lock_);
        return requests_;
    }

private:
    // Waits for `fd` to be readable; false once the proxy stops.
    bool wait_readable(int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
        while (::poll(p, 2, -1) < 0)
            if (errno != EINTR) return false;
        // Gives false whenever stop_ is readable, even if fd is readable too.
        return !(p[1].revents & POLLIN);
    }

    void accept_loop() {
        while (wait_readable(listener_)) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            tunnels_.emplace_back([this, client] { tunnel(client); });
        }
    }

    static bool send_all(int fd, const char* data, size_t size) {
        while (size > 0) {
            // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    void tunnel(int client) {
        std::string head;
        char buf[16 * 1024];
        // Reads until the blank line ending the head, up to about 16 KiB. The last read may
        // already hold the client's first tunnelled bytes.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
            if (!wait_readable(client)) break;
            ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const size_t end = head.find("\r\n\r\n");
        int server = -1;
        if (end != std::string::npos && head.rfind("CONNECT ", 0) == 0) {
            // Takes the text between "CONNECT " (8 characters) and the next space. For example,
            // "CONNECT models.test:443 HTTP/1.1" gives "models.test:443".
            const std::string target = head.substr(8, head.find(' ', 8) - 8);
            {
                std::lock_guard g(lock_);
                requests_.push_back(target);
            }
            // Compares only the part before the last colon, so any port matches: "models.test:443"
            // gives "models.test".
            if (target.substr(0, target.rfind(':')) == name_) {
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(target_port_);
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    ::close(server);
                    server = -1;
                }
            }
        }
        const std::string answer = server >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                               : "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        // server is only valid when end was found, so head past end + 4 exists. Those bytes reach
        // the server before the relay starts.
        if (send_all(client, answer.data(), answer.size()) && server >= 0 &&
            send_all(server, head.data() + end + 4, head.size() - end - 4))
            relay(client, server);
        if (server >= 0) ::close(server);
        ::close(client);
    }

    // Copies bytes both ways until either side closes or the proxy stops.
    void relay(int a, int b) {
        char buf[16 * 1024];
        for (;;) {
            pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // A stop ends the relay before any further reads.
            if (p[2].revents & POLLIN) return;
            for (int i = 0; i < 2; ++i) {
                // Hang-up and error also lead to recv, whose 0 or -1 result ends the relay.
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0 || !send_all(p[1 - i].fd, buf, static_cast<size_t>(n))) return;
            }
        }
    }

    std::string name_;
    std::uint16_t target_port_;
    int listener_ = -1;
    int stop_ = -1;
    std::uint16_t port_ = 0;
    std::thread accepting_;
    std::vector<std::thread> tunnels_;  // touched by the accepting thread, then joined
    std::mutex lock_;
    std::vector<std::string> requests_;
};

}  // namespace orv::test
