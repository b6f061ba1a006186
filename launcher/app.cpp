/*
 * Builds the application handle, stamping when bootstrap began and the first status, and
 * implements the write-once port slot and the read of the shutdown flag.
 */
#include "launcher/app.hpp"

#include <cstdio>
#include <cstdlib>

namespace orv::launcher {

App::App(shell::Shell& s, ProductRun r, Composition c) : shell(s), run(std::move(r)), ops(std::move(c)) {
    bootstrap_started.value = run.now();
    status.value = initial_status();
}

void PortSlot::register_port(std::uint16_t port) {
    // Only the first caller gets past the exchange; the release store below publishes port_ to
    // readers that load registered_ with acquire.
    if (registering_.exchange(true)) return;
    port_ = port;
    registered_.store(true, std::memory_order_release);
}

std::optional<std::uint16_t> PortSlot::try_get() const {
    if (!registered_.load(std::memory_order_acquire)) return std::nullopt;
    return port_;
}

std::uint16_t PortSlot::get() const {
    auto p = try_get();
    if (!p) {
        std::fputs("puerto no registrado\n", stderr);
        std::abort();
    }
    return *p;
}

bool shutdown_begun(const App& app) { return app.shutdown.load(std::memory_order_acquire); }

}  // namespace orv::launcher
