#pragma once
// Where this run expects the local AI engine: one port on loopback, from which
// every address and host string given to the engine, the backend and the log
// is derived.
#include <cstdint>
#include <string>

namespace orv::launcher {

// The engine's own default port.
inline constexpr std::uint16_t kDefaultEnginePort = 11434;

struct EngineEndpoint {
    std::uint16_t port = kDefaultEnginePort;

    // "http://127.0.0.1:<port>"
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    // "127.0.0.1:<port>", as OLLAMA_HOST takes it.
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
};

}  // namespace orv::launcher
