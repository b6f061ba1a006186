/*
 * Moves the single window "main" to the backend once. open_splash_on_backend builds the entry URL
 * and queues open_splash_on_main_thread, which navigates through navigate_main under
 * app.navigated's lock and then shows and focuses the window. Shutdown is checked both when
 * queuing and when the task runs.
 */
#include "launcher/navigation.hpp"

#include "launcher/status.hpp"
#include "platform/http.hpp"

namespace orv::launcher {

std::string backend_entry_url(std::uint16_t port, bool status_file_usable) {
    return "http://127.0.0.1:" + std::to_string(port) + (status_file_usable ? "/__splash/" : "/");
}

Status open_splash_on_backend(App& app, std::uint16_t port) {
    if (shutdown_begun(app)) return fail("cierre en curso");
    std::string url = backend_entry_url(port, !app.run.data_folder_problem);
    log_line(app.run, "abriendo splash same-origin: " + url);
    // Our shell's dispatch always accepts a task while the loop exists.
    app.shell.run_on_main([&app, url] { open_splash_on_main_thread(app, url); });
    log_line(app.run, "open_splash_on_backend: run_on_main_thread OK");
    return success();
}

void open_splash_on_main_thread(App& app, const std::string& url) {
    if (shutdown_begun(app)) {
        log_line(app.run, "open_splash_on_backend: cancelado por cierre");
        return;
    }
    {
        // Held across the navigation so that two queued tasks cannot both navigate.
        std::lock_guard g(app.navigated.lock);
        // A failed navigation leaves the flag false, so a later queued task may still try.
        if (app.navigated.value) return;
        if (auto nav = navigate_main(app, url); !nav) {
            log_line(app.run, "open_splash_on_backend navigate: " + nav.error());
            return;
        }
        app.navigated.value = true;
    }
    if (!app.shell.has_window("main")) {
        log_line(app.run, "open_splash_on_backend: ventana main no encontrada despues de navigate");
        return;
    }
    app.shell.show("main");
    app.shell.set_focus("main");
}

Status navigate_main(App& app, const std::string& url) {
    // Text that does not parse as a URL never reaches the shell.
    if (auto parsed = platform::parse_url(url); !parsed) return fail("URL invalida: " + parsed.error());
    if (!app.shell.has_window("main")) return fail("ventana main no encontrada");
    if (auto nav = app.shell.navigate("main", url); !nav) return fail("navigate fallo: " + nav.error());
    log_line(app.run, "WebView navigate OK -> " + url);
    return success();
}

}  // namespace orv::launcher
