#pragma once
// Loopback port checks: whether a server could listen on a port now, and
// whether anything accepts connections on it.
#include <cstdint>
#include <optional>

namespace orv::platform {

// Opens a listening TCP socket on 127.0.0.1:`port` (address reuse set before
// the bind, as any server does), closes it at once and gives the port it got;
// port 0 asks the system for one. Nothing when the bind or listen fails.
std::optional<std::uint16_t> try_listen_loopback(std::uint16_t port);

// True when a TCP connection to 127.0.0.1:`port` is not accepted.
bool loopback_connection_refused(std::uint16_t port);

}  // namespace orv::platform
