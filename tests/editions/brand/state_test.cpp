// Chorvin's status record, its one page command, the close guard and the
// once-only shutdown, on a headless shell.
#include <gtest/gtest.h>

#include "editions/brand/setup.hpp"
#include "tests/editions/brand/brand_support.hpp"

namespace {

using orv::brand::SplashStatus;
using orv::test::BrandWorld;
using orv::test::json;

TEST(SplashStatusJson, KeysOrderValuesAndEscapes) {
    SplashStatus with_url = orv::brand::initial_status();
    with_url.phase = "ready";
    with_url.message = "Servicios listos.";
    with_url.percent = 100;
    with_url.backend_url = "http://127.0.0.1:7863/ui/";
    with_url.can_continue = true;
    with_url.ollama_done = true;

    SplashStatus escaped = orv::brand::initial_status();
    escaped.message = "dijo \"hola\" en C:\\ruta\ny más…";

    // Keys always appear in the order phase, message, percent, backend_url, can_continue,
    // ollama_done. The initial status has a percent of -1 and a null URL.
    struct Row {
        const char* what;
        SplashStatus status;
        std::string json;
    } rows[] = {
        {"initial", orv::brand::initial_status(),
         "{\"phase\":\"starting\",\"message\":\"Iniciando servicios…\",\"percent\":-1,\"backend_url\":null,"
         "\"can_continue\":false,\"ollama_done\":false}"},
        {"ready with its URL", with_url,
         "{\"phase\":\"ready\",\"message\":\"Servicios listos.\",\"percent\":100,"
         "\"backend_url\":\"http://127.0.0.1:7863/ui/\",\"can_continue\":true,\"ollama_done\":true}"},
        {"quotes, backslash, line feed; accents and the ellipsis as UTF-8", escaped,
         "{\"phase\":\"starting\",\"message\":\"dijo \\\"hola\\\" en C:\\\\ruta\\ny más…\",\"percent\":-1,"
         "\"backend_url\":null,\"can_continue\":false,\"ollama_done\":false}"},
    };
    for (const auto& r : rows) EXPECT_EQ(orv::brand::status_to_json(r.status), r.json) << r.what;
    // The ellipsis is the one character U+2026: 22 bytes in all.
    EXPECT_EQ(orv::brand::initial_status().message.size(), 22u);
}

// The hooks without the setup hook: these tests need no backend.
orv::shell::Hooks hooks_without_setup(BrandWorld& w) {
    // The page command, close handling and run events stay in place; only the backend start is
    // removed.
    orv::shell::Hooks hooks = orv::brand::hooks_for(w.app());
    hooks.setup = nullptr;
    return hooks;
}

TEST(BrandCommands, CurrentStatusIsTheOnlyCommandAndTheStatusIsOnlyEmitted) {
    BrandWorld w;
    w.shell->start(hooks_without_setup(w));

    auto first = w.shell->deliver_command("current_status");
    ASSERT_TRUE(first.handled && first.ok);
    // Before any change, the command returns the initial status.
    EXPECT_EQ(first.json, orv::brand::status_to_json(orv::brand::initial_status()));

    // change_status applies the lambda to the stored status and emits one status event with the
    // result.
    orv::brand::change_status(w.app(), [](SplashStatus& s) {
        s.phase = "ollama";
        s.message = "Verificando el motor de IA (Ollama)…";
    });
    auto second = w.shell->deliver_command("current_status");
    // Exactly one emission for the one change: the current_status command itself emits nothing.
    ASSERT_EQ(w.statuses().size(), 1u);
    EXPECT_EQ(second.json, w.shell->emitted().back().payload_json);
    EXPECT_EQ(w.statuses().back()["phase"], "ollama");

    for (const char* other : {"navigate_to_backend", "retry_backend"})
        EXPECT_FALSE(w.shell->deliver_command(other).handled) << other;
    // No status file, and the status path writes no log line.
    EXPECT_FALSE(std::filesystem::exists(w.data_dir() / "desktop_status.json"));
    EXPECT_TRUE(w.log().empty());
}

TEST(BrandRunEvents, CloseIsAlwaysRefusedAndFromTwoWholeSecondsStopsAndExits) {
    BrandWorld w;
    const auto start = std::chrono::steady_clock::now();
    std::chrono::milliseconds offset{0};
    // The injected clock is measured from bootstrap_started, which is set below to the same start.
    w.set_clock([&] { return start + offset; });
    w.shell->start(hooks_without_setup(w));
    {
        std::lock_guard g(w->bootstrap_started.lock);
        w->bootstrap_started.value = start;
    }

    // 1900 ms is one whole second. The close is refused and logged, and no exit or shutdown
    // begins.
    offset = std::chrono::milliseconds(1900);
    EXPECT_TRUE(w.shell->deliver_close_requested());
    EXPECT_TRUE(w.log_has("CloseRequested temprano ignorado (arranque)"));
    EXPECT_FALSE(w.shell->exit_code());
    EXPECT_FALSE(orv::brand::shutdown_begun(w.app()));

    // Another window's close is none of ours.
    EXPECT_FALSE(w.shell->deliver_close_requested("other"));

    // At 2000 ms, two whole seconds have passed. The close is still refused as an event, but the
    // services stop and exit code 0 is set.
    offset = std::chrono::milliseconds(2000);
    EXPECT_TRUE(w.shell->deliver_close_requested());
    ASSERT_TRUE(w.shell->exit_code());
    EXPECT_EQ(*w.shell->exit_code(), 0);
    EXPECT_EQ(w.log(), (std::vector<std::string>{"CloseRequested temprano ignorado (arranque)",
                                                 "shutdown_services: cerrando sidecar y Ollama propio",
                                                 "shutdown_services: listo"}));
}

TEST(BrandRunEvents, ExitEventsAfterACloseStopTheServicesOnce) {
    BrandWorld w;
    w.shell->start(hooks_without_setup(w));
    using Kind = orv::shell::RunEvent::Kind;
    // These three events each lead to shutdown, yet its two lines appear once, so the services
    // stop only once.
    w.shell->deliver_run_event({Kind::ExitRequested, "", 0, nullptr});
    w.shell->deliver_run_event({Kind::Exit, "", 0, nullptr});
    w.shell->deliver_run_event({Kind::Destroyed, "main", 0, nullptr});
    EXPECT_EQ(w.log_count("shutdown_services: cerrando sidecar y Ollama propio"), 1u);
    EXPECT_EQ(w.log_count("shutdown_services: listo"), 1u);
    // The destroyed window still ends the application.
    ASSERT_TRUE(w.shell->exit_code());
    EXPECT_EQ(*w.shell->exit_code(), 0);
}

TEST(BrandReadiness, MarkingTheBackendReady) {
    const std::string failure = "No se pudo preparar Ollama (x). La app abrirá; la IA quedará desconectada.";
    struct Row {
        const char* what;
        std::string phase, message;
        bool ollama_done;
        // Expected afterwards.
        std::string phase_after, message_after;
        bool url, can_continue;
    } rows[] = {
        {"engine still working: URL and flag only", "downloading", "Descargando el modelo m — 40%", false,
         "downloading", "Descargando el modelo m — 40%", true, true},
        {"engine done cleanly", "downloading", "Modelo m listo.", true, "ready", "Servicios listos.", true, true},
        {"engine failure stays on screen", "warning", failure, true, "ready", failure, true, true},
        {"letter case of the failure does not matter", "warning", "NO SE PUDO descargar", true, "ready",
         "NO SE PUDO descargar", true, true},
        {"blocked stays blocked", "blocked", "Este equipo no cumple el mínimo.", false, "blocked",
         "Este equipo no cumple el mínimo.", false, false},
    };
    for (const auto& r : rows) {
        BrandWorld w;
        // Only the blocked row starts with can_continue true; its expected false shows that the
        // call clears it for a blocked status.
        orv::brand::change_status(w.app(), [&](SplashStatus& s) {
            s.phase = r.phase;
            s.message = r.message;
            s.percent = 40;
            s.ollama_done = r.ollama_done;
            s.can_continue = r.phase == "blocked";
        });
        // A non-blocked status gets the URL for port 7863 and can continue. "ready" with
        // "Servicios listos." replaces the phase only when the engine is done. A failure message,
        // with "no se pudo" in any letter case, stays on screen.
        orv::brand::mark_backend_ready(w.app(), 7863);
        SplashStatus s = orv::brand::current_status(w.app());
        EXPECT_EQ(s.phase, r.phase_after) << r.what;
        EXPECT_EQ(s.message, r.message_after) << r.what;
        // The percent is never touched by the call.
        EXPECT_EQ(s.percent, 40) << r.what;
        EXPECT_EQ(s.can_continue, r.can_continue) << r.what;
        EXPECT_EQ(s.backend_url, r.url ? std::optional<std::string>("http://127.0.0.1:7863/ui/") : std::nullopt)
            << r.what;
        // The last emitted status equals the stored one, so marking readiness emits its result.
        EXPECT_EQ(w.last_status(), json::parse(orv::brand::status_to_json(s))) << r.what;
    }
}

}  // namespace
