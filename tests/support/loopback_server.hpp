#pragma once
// A cpp-httplib server on an ephemeral loopback port, serving in a thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace orv::test {

// Address reuse as the real engine has: the closed connections of an earlier
// server on a fixed port (TIME_WAIT) never keep the next one from binding it.
// httplib's own SO_REUSEPORT does not bind past them.
inline void reuse_address(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
}

struct LoopbackServer {
    httplib::Server server;
    std::uint16_t port = 0;
    std::thread thread;
    explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
        routes(server);
        port = static_cast<std::uint16_t>(server.bind_to_any_port("127.0.0.1"));
        thread = std::thread([this] { server.listen_after_bind(); });
        // The socket already listens after the bind; wait for the loop too.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

}  // namespace orv::test
