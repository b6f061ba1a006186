/*
 * Turns a backend that answers into published status and answers the shell's retry_backend
 * command, passing every other command to the launcher core's handler. retry_backend probes once,
 * reports the probe's diagnostic on failure, and otherwise opens the backend's splash page and
 * returns the root address.
 */
#include "editions/expenses/readiness.hpp"

#include <mutex>

#include "launcher/commands.hpp"
#include "launcher/navigation.hpp"
#include "launcher/probes.hpp"
#include "launcher/status.hpp"

namespace orv::expenses {
namespace {

std::string root_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace

void mark_backend_ready(launcher::App& app, std::uint16_t port) {
    launcher::change_status(app, [&](launcher::DesktopStatus& s) {
        s.backendUrl = root_url(port);
        s.canContinue = true;
        s.backendError.reset();
        // Phase, percent and message change only once the engine work is done, so a blocked status
        // keeps its phase.
        if (s.ollamaDone) {
            s.phase = "ready";
            s.percent = 100;
            s.message = "Abriendo la aplicación...";
        }
    });
}

Result<std::string> retry_backend(launcher::App& app, std::uint16_t port) {
    if (!launcher::try_mark_backend_ready(app, port)) {
        std::string diagnostic;
        {
            // The probe text is copied under its lock, and the message is built outside it.
            std::lock_guard g(app.last_probe.lock);
            diagnostic = app.last_probe.value;
        }
        return fail("El servidor aun no responde con la UI. Diagnostico: " + diagnostic);
    }
    // The backend's own splash page goes on to its root once it is ready.
    if (auto opened = launcher::open_splash_on_backend(app, port); !opened) return fail(opened.error());
    return root_url(port);
}

bool handle_command(launcher::App& app, shell::Command& command) {
    if (command.name != "retry_backend") return launcher::handle_command(app, command);
    auto answer = expenses::retry_backend(app, app.backend_port.get());
    if (answer) command.resolve(answer.value());
    else command.reject(answer.error());
    return true;
}

}  // namespace orv::expenses
