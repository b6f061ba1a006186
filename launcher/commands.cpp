/*
 * Answers the page's three commands by name, resolving or rejecting each one. retry_backend first
 * requires the readiness mark to pass, then probes again and logs the result. On a failed probe it
 * sets a warning status; otherwise it navigates the main window to the backend root.
 */
#include "launcher/commands.hpp"

#include <nlohmann/json.hpp>

#include "launcher/navigation.hpp"
#include "launcher/probes.hpp"
#include "launcher/status.hpp"

namespace orv::launcher {

Result<std::string> retry_backend(App& app, std::uint16_t port) {
    // When the readiness mark fails, the error carries the last stored probe diagnostic, copied
    // under its lock.
    if (!try_mark_backend_ready(app, port)) {
        std::string last;
        {
            std::lock_guard g(app.last_probe.lock);
            last = app.last_probe.value;
        }
        return fail("El servidor aun no responde con la UI. Diagnostico: " + last);
    }
    ProbeResult again = probe_backend(app.run, port);
    store_last_probe(app, again.diagnostic);
    log_line(app.run, std::string("navigate_main_to_backend probe: ok=") + (again.ready ? "true" : "false") + " " +
             again.diagnostic);
    if (!again.ready) {
        change_status(app, [&](DesktopStatus& s) {
            s.phase = "warning";
            s.backendError = "El servidor local no respondio: " + again.diagnostic + ". Revise logs/ollama.log.";
        });
        log_line(app.run, "navigate_main_to_backend: omitido (health/UI probe fallo)");
        return fail(again.diagnostic);
    }
    (void)try_mark_backend_ready(app, port);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    if (auto nav = navigate_main(app, url); !nav) return fail(nav.error());
    return url;
}

bool handle_command(App& app, shell::Command& command) {
    if (command.name == "current_status") {
        command.resolve(status_json(current_status_copy(app)));
        return true;
    }
    if (command.name == "navigate_to_backend") {
        // get() aborts the process when the backend port was never registered, so these commands
        // depend on setup having registered it first.
        auto opened = open_splash_on_backend(app, app.backend_port.get());
        if (opened) command.resolve(nullptr);
        else command.reject(opened.error());
        return true;
    }
    if (command.name == "retry_backend") {
        auto r = retry_backend(app, app.backend_port.get());
        if (r) command.resolve(r.value());
        else command.reject(r.error());
        return true;
    }
    // Any other name is left unanswered here and reported as not handled.
    return false;
}

}  // namespace orv::launcher
