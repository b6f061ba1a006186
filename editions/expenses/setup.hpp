#pragma once
// Pennaro's setup hook: the launcher core's setup, with a port of the engine's
// own chosen before anything uses the engine, handed to the backend and to
// the engine bootstrap.
#include <cstdint>
#include <functional>

#include "launcher/app.hpp"
#include "platform/pacing.hpp"

namespace orv::expenses {

// Where the engine goes when its default port is held by a program that does
// not answer as an engine: the first of these that can be listened on.
inline constexpr std::uint16_t kFirstSpareEnginePort = 11435;
inline constexpr std::uint16_t kLastSpareEnginePort = 11450;

struct EnginePortChoice {
    std::uint16_t port = 0;
    bool healthy = false;  // an engine already answers there
};

// The engine's default port when an engine answers there, when nothing
// accepts connections there, or when what accepts them answers as an engine
// within six more probes 500 ms apart; else the first spare port that can be
// listened on, else a system-given port, else the first spare port. The
// connection test waits one second at most: a listener whose backlog is full
// never completes the handshake.
EnginePortChoice choose_engine_port(const platform::Pacing& pacing);

// The engine bootstrap as the setup hook starts it.
using EngineBootstrap = std::function<void(launcher::App&, std::uint16_t engine_port, std::uint16_t backend_port,
                                           bool engine_healthy)>;

// Registers `app.backend_port` and `app.engine_port`, writes the profile files, publishes
// the blocked status on a machine below the memory minimum, starts the
// backend with the engine's address (without OLLAMA_MODELS), then three
// workers: the health watcher, `bootstrap` and the UI-readiness watcher.
void setup_app(launcher::App& app, const EngineBootstrap& bootstrap);

}  // namespace orv::expenses
