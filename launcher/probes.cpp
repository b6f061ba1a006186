#include "launcher/probes.hpp"

#include <algorithm>

#include "core/utf8_text.hpp"
#include "launcher/navigation.hpp"
#include "launcher/status.hpp"
#include "platform/local_ports.hpp"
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
// gets the full pace. The pace runs on the run's clock.
void health_pause(App& app, std::uint16_t port, bool nothing_listening) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = app.run.now() + app.run.settings.pacing.paced(500ms);
    std::unique_lock g(app.health_seen.lock);
    for (Clock::time_point now = app.run.now(); now < end; now = app.run.now()) {
        const Clock::duration step = nothing_listening ? std::min<Clock::duration>(end - now, 10ms) : end - now;
        if (app.health_seen_cv.wait_for(g, step, [&] { return app.health_seen.value; })) break;
        if (!nothing_listening) continue;
        g.unlock();
        const bool accepting = !platform::loopback_connection_refused(port);
        g.lock();
        if (accepting) break;
    }
    app.health_seen.value = false;
}

}  // namespace

Result<platform::HttpResponse> backend_get(const ProductRun& run, const std::string& url) {
    platform::HttpOptions o;
    o.connect_timeout_ms = static_cast<long>(run.settings.backend_connect_timeout.count());
    o.total_timeout_ms = static_cast<long>(run.settings.backend_total_timeout.count());
    auto r = platform::http_get(url, o);
    if (!r) return r;
    if (r->status >= 400) return fail(url + ": status code " + std::to_string(r->status));
    return r;
}

ProbeResult probe_backend(const ProductRun& run, std::uint16_t port) {
    const std::string base = base_url(port);
    auto health = backend_get(run, base + "/api/health");
    if (!health) return {"GET /api/health error: " + health.error(), false};
    if (health->status != 200) return {"GET /api/health status " + std::to_string(health->status), false};

    auto ui = backend_get(run, base + "/api/desktop-ui");
    if (ui && ui->status == 200 && is_valid_utf8(ui->body)) {
        log_line(run, "/api/desktop-ui: " + ui->body);
        if (has_packaged_page_flag_false(ui->body))
            return {"sidecar sin app/index.html empaquetado (rebuild PyInstaller)", false, true};
    }

    auto root = backend_get(run, base + "/");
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
    ProbeResult p = probe_backend(app.run, port);
    store_last_probe(app, p.diagnostic);
    if (p.health_ok) note_health_ok(app);
    log_line(app.run, "probe try_mark_backend_ready: " + p.diagnostic);
    if (p.ready) app.ops.mark_backend_ready(app, port);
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
        auto r = backend_get(app.run, url);
        if (r && r->status == 200) {
            log_line(app.run, "GET /api/health 200 — sidecar arriba");
            // The backend's splash page could show the start-up only through
            // the status file: with a data folder that cannot hold it, the
            // launcher's own page (reached by the status events) stays until
            // it asks to enter the backend.
            if (app.run.data_folder_problem) return;
            if (auto opened = open_splash_on_backend(app, port); !opened)
                log_line(app.run, "open_splash_on_backend: " + opened.error());
            return;
        }
        if (r) log_line(app.run, "GET /api/health status " + std::to_string(r->status));
        else log_line(app.run, "GET /api/health error: " + r.error());
        health_pause(app, port, !r && platform::loopback_connection_refused(port));
    }
    if (shutdown_begun(app)) return;
    log_line(app.run, "ERROR: /api/health no respondio; sidecar caido (revise traceback en este log)");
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
        ProbeResult p = probe_backend(app.run, port);
        store_last_probe(app, p.diagnostic);
        if (p.health_ok) note_health_ok(app);
        if (p.ready) {
            log_line(app.run, "sidecar listo: " + p.diagnostic);
            app.ops.mark_backend_ready(app, port);
            return;
        }
        app.run.settings.pacing.pause(500ms);
    }
}

void finish_ollama_bootstrap(App& app, std::uint16_t backend_port) {
    bool blocked;
    {
        std::lock_guard g(app.status.lock);
        blocked = app.status.value.phase == "blocked";
    }
    if (blocked) {
        // A blocked phase is final, so it still holds when the change runs.
        change_status(app, [](DesktopStatus& s) {
            s.canContinue = false;
            s.ollamaDone = false;
        });
        return;
    }

    try_mark_backend_ready(app, backend_port);
    if (shutdown_begun(app)) return;

    change_status(app, [&](DesktopStatus& s) {
        if (s.phase == "blocked") {
            s.canContinue = false;
            s.ollamaDone = false;
            return;
        }
        s.ollamaDone = true;
        s.backendError.reset();
        if (s.canContinue) {
            s.percent = 100;
            s.phase = "ready";
            s.message = "Abriendo la aplicación...";
            if (!s.backendUrl) s.backendUrl = base_url(backend_port) + "/";
        } else {
            std::string probe;
            {
                // `app.status` is held here: the one nesting the lock order allows.
                std::lock_guard g(app.last_probe.lock);
                probe = app.last_probe.value;
            }
            log_line(app.run, "UI aun no lista (se sigue esperando, sin mostrar el error): " + probe);
            s.percent = -1;
            s.phase = "loading-ui";
            s.message = "Cargando la aplicación...";
        }
    });
    log_line(app.run, "ollama_done=true; splash espera can_continue y luego location.replace('/')");
}

}  // namespace orv::launcher
