/*
 * Drains the backend sidecar's event channel into the log, converting its output lossily to UTF-8.
 * When the channel closes, it stops the backend child on its port.
 */
#include "launcher/sidecar_pump.hpp"

#include "core/utf8_text.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/status.hpp"

namespace orv::launcher {

void pump_sidecar_events(App& app, std::shared_ptr<shell::SidecarChannel> events, std::uint16_t port) {
    using Kind = shell::SidecarEvent::Kind;
    // Events other than output are read and dropped.
    while (auto e = events->recv()) {
        if (e->kind == Kind::Stdout || e->kind == Kind::Stderr) log_line(app.run, utf8_lossy(e->data));
    }
    log_line(app.run, "sidecar backend: canal de eventos cerrado (proceso terminó?)");
    kill_backend_child(app, port);
}

}  // namespace orv::launcher
