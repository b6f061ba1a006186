#include "launcher/probes.hpp"

#include <algorithm>

#include "launcher/local_ports.hpp"
#include "launcher/navigation.hpp"
#include "launcher/status.hpp"
#include "launcher/utf8_text.hpp"
#include "platform/pacing.hpp"

namespace orv::launcher {
namespace {

using namespace std::chrono_literals;

std::string base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

bool has_packaged_page_flag_false(const std::string& body) {
    return body.find("\"indexExists\":false") != std::string::npos ||
           body.find("\"indexExists\": false") != std::string::npos;
}

// The health watcher's pause after a failed attempt. It ends early when
// another probe has meanwhile seen a 200, so the window follows the backend
// without waiting out the pace; each sighting shortens one pause only, so a
// backend that stops answering again still gets the full pace. When the
// attempt found nothing listening on the port, the pause also ends as soon as
// the port starts to accept connections: the backend has just come up and the
// next attempt will find it. A backend that listens but answers otherwise
// gets the full pace.
void health_pause(App& app, std::uint16_t port, bool nothing_listening) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + platform::paced(500ms);
    std::unique_lock g(app.health_seen.lock);
    for (Clock::time_point now = Clock::now(); now < end; now = Clock::now()) {
        const Clock::duration step = nothing_listening ? std::min<Clock::duration>(end - now, 10ms) : end - now;
        if (app.health_seen_cv.wait_for(g, step, [&] { return app.health_seen.value; })) break;
        if (!nothing_listening) continue;
        g.unlock();
        const bool accepting = !loopback_connection_refused(port);
        g.lock();
        if (accepting) break;
    }
    app.health_seen.value = false;
}

}  // namespace

Result<platform::HttpResponse> backend_get(const std::string& url) {
    auto r = platform::http_get(url);
    if (!r) return r;
    if (r->status >= 400) return fail(url + ": status code " + std::to_string(r->status));
    return r;
}

ProbeResult probe_backend(std::uint16_t port) {
    const std::string base = base_url(port);
    auto health = backend_get(base + "/api/health");
    if (!health) return {"GET /api/health error: " + health.error(), false};
    if (health->status != 200) return {"GET /api/health status " + std::to_string(health->status), false};

    auto ui = backend_get(base + "/api/desktop-ui");
    if (ui && ui->status == 200 && is_valid_utf8(ui->body)) {
        log_line("/api/desktop-ui: " + ui->body);
        if (has_packaged_page_flag_false(ui->body))
            return {"sidecar sin app/index.html empaquetado (rebuild PyInstaller)", false, true};
    }

    auto root = backend_get(base + "/");
    if (!root) return {"GET / error: " + root.error(), false, true};
    std::string body = is_valid_utf8(root->body) ? root->body : std::string();
    if (root->status == 200 &&
        (body.find("<!DOCTYPE") != std::string::npos || body.find("<html") != std::string::npos))
        return {"health 200 + HTML en /", true, true};
    return {"GET / status " + std::to_string(root->status) + " (no HTML). head=" + utf8_head(body, 120), false, true};
}

// Another thread saw the backend answer: the health watcher need not finish
// its pause before it looks again.
void note_health_ok(App& app) {
    {
        std::lock_guard g(app.health_seen.lock);
        app.health_seen.value = true;
    }
    app.health_seen_cv.notify_all();
}

void store_last_probe(App& app, const std::string& diagnostic) {
    std::lock_guard g(app.last_probe.lock);
    app.last_probe.value = diagnostic;
}

bool try_mark_backend_ready(App& app, std::uint16_t port) {
    ProbeResult p = probe_backend(port);
    store_last_probe(app, p.diagnostic);
    if (p.health_ok) note_health_ok(app);
    log_line("probe try_mark_backend_ready: " + p.diagnostic);
    if (p.ready) mark_backend_ready(app, port);
    return p.ready;
}

void mark_backend_ready(App& app, std::uint16_t port) {
    change_status(app, [&](DesktopStatus& s) {
        if (s.phase == "blocked") {
            s.canContinue = false;
            return;
        }
        s.backendUrl = base_url(port) + "/";
        s.canContinue = true;
        s.backendError.reset();
        if (s.ollamaDone) {
            s.phase = "ready";
            s.percent = 100;
            s.message = "Abriendo la aplicación...";
        }
    });
}

void health_watch_thread(App& app, std::uint16_t port) {
    const std::string url = base_url(port) + "/api/health";
    for (int attempt = 0; attempt < 120; ++attempt) {
        if (shutdown_begun(app)) return;
        auto r = backend_get(url);
        if (r && r->status == 200) {
            log_line("GET /api/health 200 — sidecar arriba");
            if (auto opened = open_splash_on_backend(app, port); !opened)
                log_line("open_splash_on_backend: " + opened.error());
            return;
        }
        if (r) log_line("GET /api/health status " + std::to_string(r->status));
        else log_line("GET /api/health error: " + r.error());
        health_pause(app, port, !r && loopback_connection_refused(port));
    }
    if (shutdown_begun(app)) return;
    log_line("ERROR: /api/health no respondio; sidecar caido (revise traceback en este log)");
    change_status(app, [](DesktopStatus& s) {
        if (s.phase == "blocked") {
            s.canContinue = false;
            return;
        }
        s.phase = "loading-ui";
        s.message = "Cargando la aplicación...";
        s.percent = -1;
        s.backendError.reset();
    });
}

void ui_ready_watch_thread(App& app, std::uint16_t port) {
    for (int attempt = 0; attempt < 3600; ++attempt) {
        if (shutdown_begun(app)) return;
        ProbeResult p = probe_backend(port);
        store_last_probe(app, p.diagnostic);
        if (p.health_ok) note_health_ok(app);
        if (p.ready) {
            log_line("sidecar listo: " + p.diagnostic);
            mark_backend_ready(app, port);
            return;
        }
        platform::pause(500ms);
    }
}

}  // namespace orv::launcher
