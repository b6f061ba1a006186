#pragma once
// Probing the backend, marking it ready and the two watcher threads.
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "launcher/app.hpp"
#include "platform/http.hpp"

namespace orv::launcher {

struct ProbeResult {
    std::string diagnostic;
    bool ready = false;
    bool health_ok = false;  // /api/health answered 200
};

// A backend that accepts connections and never answers must not hold the
// health watcher or the main thread (retry_backend): every request to it is
// bounded.
inline constexpr long kBackendConnectTimeoutMs = 5'000;
inline constexpr long kBackendTotalTimeoutMs = 10'000;

// A GET within the bounds above where a status of 400 or more is a failure
// "{url}: status code {n}".
Result<platform::HttpResponse> backend_get(const std::string& url);

ProbeResult probe_backend(std::uint16_t port);
bool try_mark_backend_ready(App& app, std::uint16_t port);
void mark_backend_ready(App& app, std::uint16_t port);
void store_last_probe(App& app, const std::string& diagnostic);

void health_watch_thread(App& app, std::uint16_t port);
void ui_ready_watch_thread(App& app, std::uint16_t port);

}  // namespace orv::launcher
