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

// A GET within the run's backend bounds (a backend that accepts connections
// and never answers must not hold the health watcher or the main thread,
// retry_backend) where a status of 400 or more is a failure
// "{url}: status code {n}".
Result<platform::HttpResponse> backend_get(const ProductRun& run, const std::string& url);

ProbeResult probe_backend(const ProductRun& run, std::uint16_t port);
// Probes; when ready, marks the backend ready through the run's composition.
bool try_mark_backend_ready(App& app, std::uint16_t port);
// The launcher core's readiness: the URL, canContinue, and "ready" once the
// engine is done; a blocked status only loses canContinue.
void mark_backend_ready(App& app, std::uint16_t port);
void store_last_probe(App& app, const std::string& diagnostic);

void health_watch_thread(App& app, std::uint16_t port);
void ui_ready_watch_thread(App& app, std::uint16_t port);

// The end of an engine bootstrap (after the caller's heading line): marks the
// engine work done and sets the final start-up status, "ready" when the
// backend can be entered, else "loading-ui"; a blocked status stays blocked.
void finish_ollama_bootstrap(App& app, std::uint16_t backend_port);

}  // namespace orv::launcher
