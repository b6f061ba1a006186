#pragma once
// Room for a loaded machine (a sanitizer build beside other work) in the
// tests' own servers: a TLS handshake or a request there can take longer than
// the HTTP library's 5 s, after which the server would drop the connection
// under the client and the test would fail for the server's impatience.

namespace orv::test {

inline constexpr int kSlowMachineSeconds = 60;

// For a cpp-httplib server (plain or TLS); the handshake counts as reading.
template <class Server>
void allow_a_slow_machine(Server& server) {
    server.set_read_timeout(kSlowMachineSeconds, 0);
    server.set_write_timeout(kSlowMachineSeconds, 0);
}

}  // namespace orv::test
