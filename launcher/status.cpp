#include "launcher/status.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/json_text.hpp"
#include "launcher/app.hpp"
#include "launcher/config.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace orv::launcher {

DesktopStatus initial_status() {
    DesktopStatus s;
    s.phase = "starting";
    s.message = "Iniciando servicios...";
    s.percent = -1;
    return s;
}

nlohmann::ordered_json status_json(const DesktopStatus& s) {
    nlohmann::ordered_json j{
        {"phase", s.phase},
        {"message", s.message},
        {"percent", s.percent},
        {"backendUrl", s.backendUrl ? nlohmann::ordered_json(*s.backendUrl) : nlohmann::ordered_json(nullptr)},
        {"canContinue", s.canContinue},
        {"ollamaDone", s.ollamaDone},
    };
    if (s.backendError) j["backendError"] = *s.backendError;
    return j;
}

std::string status_to_json(const DesktopStatus& s) { return compact_json(status_json(s)); }

void write_status_file(const ProductRun& run, const DesktopStatus& status) {
    // A failure is left unreported: the status changes often, and the file
    // cannot be written before the data folder exists.
    platform::replace_file(platform::join_path(app_data_dir(run), "desktop_status.json"), status_to_json(status));
}

void emit_status(App& app, const DesktopStatus& status) { app.shell.emit("status", status_json(status)); }

DesktopStatus change_status(App& app, const std::function<void(DesktopStatus&)>& change) {
    // Shutdown stops the processes the status tells about: a download, a pull
    // or a probe that breaks then must not show as a warning or as "ready".
    if (shutdown_begun(app)) return current_status_copy(app);
    return change_published(app.status, change, [&](const DesktopStatus& copy) {
        write_status_file(app.run, copy);
        emit_status(app, copy);
    });
}

DesktopStatus current_status_copy(App& app) { return copy_of(app.status); }

std::string log_folder(const ProductRun& run) { return platform::join_path(app_data_dir(run), "logs"); }

void log_line(const ProductRun& run, std::string_view message) {
    const std::string dir = log_folder(run);
    // One look instead of a mkdir per level on every line.
    if (::access(dir.c_str(), F_OK) != 0) platform::create_dir_all(dir);
    // A log that cannot be appended to is done without; standard error says
    // so once, unless the data folder's own problem has said it already.
    const std::string path = platform::join_path(dir, "ollama.log");
    int cause = 0;
    if (platform::append_line(path, message, &cause) || run.data_folder_problem || !run.marks ||
        run.marks->log_failure_said.exchange(true))
        return;
    const std::string said = "No se puede escribir en el registro " + path + ": " +
                             platform::os_cause(cause, writes_accents(run)) + "; se sigue sin registro.";
    std::fprintf(stderr, "%s\n", said.c_str());
    std::fflush(stderr);
}

}  // namespace orv::launcher
