// The backend probe against small loopback servers, marking ready, the two
// watcher threads and the move of the window to the backend.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "launcher/navigation.hpp"
#include "launcher/probes.hpp"
#include "launcher/status.hpp"
#include "tests/launcher/lifecycle_fixture.hpp"

namespace orv::launcher {
namespace {

using test::LauncherFixture;
using test::LoopbackServer;

using Handler = httplib::Server::Handler;

// Builds a handler that answers any request with a fixed status, body and content type. It
// captures by value, so the handler stays valid after the arguments are gone.
Handler reply(int status, std::string body, std::string type = "text/html") {
    return [=](const httplib::Request&, httplib::Response& r) {
        r.status = status;
        r.set_content(body, type.c_str());
    };
}

// A fake backend's answers on its three routes. The test cases build it positionally, so their
// braces follow this member order: health status, desktop-ui answer, root status, root body.
struct Backend {
    int health_status = 200;
    std::optional<std::pair<int, std::string>> desktop_ui;  // absent: not served (404)
    int root_status = 200;
    std::string root_body;
};

// Starts a loopback server with the routes of `b`. The whole `b` is copied into the setup lambda,
// so a temporary argument is fine. `later_requests`, when given, counts requests to desktop-ui and
// to the root, the steps that come after health. It must outlive the server.
std::unique_ptr<LoopbackServer> serve(const Backend& b, std::atomic<int>* later_requests = nullptr) {
    return std::make_unique<LoopbackServer>([=](httplib::Server& s) {
        s.Get("/api/health", reply(b.health_status, "ok", "text/plain"));
        if (b.desktop_ui) {
            // Copies the pair out of the optional so the route's handler captures a plain value.
            auto ui = *b.desktop_ui;
            s.Get("/api/desktop-ui", [=](const httplib::Request&, httplib::Response& r) {
                if (later_requests) ++*later_requests;
                r.status = ui.first;
                r.set_content(ui.second, "application/json");
            });
        }
        s.Get("/", [=](const httplib::Request&, httplib::Response& r) {
            if (later_requests) ++*later_requests;
            r.status = b.root_status;
            r.set_content(b.root_body, "text/html");
        });
    });
}

// Joins gtest with LauncherFixture, which supplies `app`, `shell` and the log helpers used below.
class ProbeTest : public ::testing::Test, public LauncherFixture {};

// Each case gets its own server, is probed, and has its diagnostic and ready flag compared. The
// cases pin down the probe's rules. Health must be exactly 200: 204 gives a status line, and 503
// gives an error line. desktop-ui blocks only on the exact text `"indexExists":false` or with one
// blank after the colon; two blanks, capitals, a non-200 answer or a missing route are passed
// over. The root must answer 200 with HTML, and `<!doctype html>` in lower case alone does not
// count.
TEST_F(ProbeTest, DiagnosticsOfEachWayAProbeEnds) {
    const std::string html = "<!DOCTYPE html><html><body>app</body></html>";
    // Puts `<html` after 130 bytes, beyond the 120-letter head the diagnostic shows. The case is
    // ready, so the HTML search covers the whole body, not just the head.
    std::string late_html(130, 'x');
    late_html += "<html>";
    std::string multibyte;
    // 300 two-byte letters. The expected head keeps 120 of them (240 bytes), so the head is cut by
    // characters, never inside one.
    for (int i = 0; i < 300; ++i) multibyte += "\xc3\xa9";  // é
    std::string head120;
    for (int i = 0; i < 120; ++i) head120 += "\xc3\xa9";
    // A desktop-ui answer that lets the probe go on to the root.
    const std::pair<int, std::string> packaged{200, "{\"indexExists\":true}"};

    struct Case {
        const char* what;
        Backend backend;
        std::string diagnostic;  // "{url}" stands for the server's base URL
        bool ready;
    } cases[] = {
        {"health 204", {204, packaged, 200, html}, "GET /api/health status 204", false},
        {"health 503", {503, packaged, 200, html},
         "GET /api/health error: {url}/api/health: status code 503", false},
        {"no packaged page", {200, std::pair{200, std::string("{\"indexExists\":false}")}, 200, html},
         "sidecar sin app/index.html empaquetado (rebuild PyInstaller)", false},
        {"no packaged page, one blank", {200, std::pair{200, std::string("{\"ok\":1, \"indexExists\": false}")}, 200, html},
         "sidecar sin app/index.html empaquetado (rebuild PyInstaller)", false},
        {"two blanks do not count", {200, std::pair{200, std::string("{\"indexExists\":  false}")}, 200, html},
         "health 200 + HTML en /", true},
        {"capitals do not count", {200, std::pair{200, std::string("{\"indexExists\":FALSE}")}, 200, html},
         "health 200 + HTML en /", true},
        {"desktop-ui missing: the root decides", {200, std::nullopt, 200, html}, "health 200 + HTML en /", true},
        {"desktop-ui 500 is passed over", {200, std::pair{500, std::string("{\"indexExists\":false}")}, 200, html},
         "health 200 + HTML en /", true},
        {"root 404", {200, packaged, 404, "nope"}, "GET / error: {url}/: status code 404", false},
        {"lower-case doctype only", {200, packaged, 200, "<!doctype html><body>hola</body>"},
         "GET / status 200 (no HTML). head=<!doctype html><body>hola</body>", false},
        {"<html after the head", {200, packaged, 200, late_html}, "health 200 + HTML en /", true},
        {"300 multi-byte letters", {200, packaged, 200, multibyte}, "GET / status 200 (no HTML). head=" + head120, false},
        {"empty root", {200, packaged, 200, ""}, "GET / status 200 (no HTML). head=", false},
        {"HTML under another status", {200, packaged, 201, html}, "GET / status 201 (no HTML). head=" + html, false},
        {"root not UTF-8 counts as empty", {200, packaged, 200, "<html>\xff"}, "GET / status 200 (no HTML). head=", false},
    };
    // The URL can only be known once the case's server has its port, so `{url}` is filled in here.
    for (const auto& c : cases) {
        auto server = serve(c.backend);
        std::string url = "http://127.0.0.1:" + std::to_string(server->port);
        std::string want = c.diagnostic;
        // Replaces every `{url}`, where 5 is the length of `{url}`. Searching again from the start
        // ends, because the URL itself never contains `{url}`.
        for (auto pos = want.find("{url}"); pos != std::string::npos; pos = want.find("{url}"))
            want.replace(pos, 5, url);
        // The run settings passed in supply the probe's HTTP options, such as the total timeout
        // set in the hung-backend test.
        ProbeResult r = probe_backend(app->run, server->port);
        EXPECT_EQ(r.diagnostic, want) << c.what;
        EXPECT_EQ(r.ready, c.ready) << c.what;
    }
}

// `free_port` gives a port with no listener. The client's error text is not fixed here, so the
// test checks only that the health-error prefix (`rfind(..., 0) == 0`) is followed by some text.
TEST_F(ProbeTest, NothingListeningAndShortCircuits) {
    ProbeResult r = probe_backend(app->run, test::free_port());
    EXPECT_EQ(r.diagnostic.rfind("GET /api/health error: ", 0), 0u) << r.diagnostic;
    EXPECT_GT(r.diagnostic.size(), std::string("GET /api/health error: ").size());
    EXPECT_FALSE(r.ready);

    // A health answer other than 200 ends the probe: nothing else is requested.
    std::atomic<int> later{0};
    // Everything after health would make the probe ready, so a zero count afterwards proves the
    // 204 stopped the probe.
    auto server = serve({204, std::pair{200, std::string("{}")}, 200, "<html>"}, &later);
    EXPECT_EQ(probe_backend(app->run, server->port).diagnostic, "GET /api/health status 204");
    EXPECT_EQ(later.load(), 0);
}

// A common layout: "/" sends the browser on to the interface's own folder.
TEST_F(ProbeTest, RedirectsAreFollowedUpToFive) {
    // The root redirects to /ui/, so a ready result shows the probe follows a redirect before
    // checking for HTML.
    auto server = std::make_unique<LoopbackServer>([](httplib::Server& s) {
        s.Get("/api/health", reply(200, "ok", "text/plain"));
        s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_redirect("/ui/"); });
        s.Get("/ui/", reply(200, "<!DOCTYPE html><html><body>app</body></html>"));
        // /hop/N redirects N more times before the page.
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& r) {
            // `matches[1]` is the digit group of the route pattern. For example, /hop/5 answers
            // 307 five times (5→4→…→0) before the page.
            int left = std::stoi(req.matches[1]);
            if (left == 0) r.set_content("<html>", "text/html");
            else r.set_redirect("/hop/" + std::to_string(left - 1), 307);
        });
    });
    ProbeResult r = probe_backend(app->run, server->port);
    EXPECT_EQ(r.diagnostic, "health 200 + HTML en /");
    EXPECT_TRUE(r.ready);

    const std::string base = "http://127.0.0.1:" + std::to_string(server->port);
    // `backend_get` follows up to five redirects. /hop/5 needs exactly five and succeeds, and
    // /hop/6 needs six and fails with the error text below.
    auto five = backend_get(app->run, base + "/hop/5");
    ASSERT_TRUE(five) << five.error();
    EXPECT_EQ(five->body, "<html>");
    auto six = backend_get(app->run, base + "/hop/6");
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error(), "Number of redirects hit maximum amount");
}

// A backend that takes connections and never answers must not hold a probe
// (and with it the health watcher or the main thread) for good.
TEST_F(ProbeTest, HungBackendEndsTheProbeWithATimeout) {
    test::PortHolder hung;  // listens; the kernel completes connections nobody reads
    ASSERT_TRUE(hung.ok());
    // The 300 ms total timeout is what should end the probe. The 120-second wait below only
    // catches a probe that ignores it.
    app.settings.backend_total_timeout = std::chrono::milliseconds(300);
    // The promise lives in a shared_ptr owned by the detached thread. A probe that never returns
    // then only fails the test instead of blocking it at a join.
    auto done = std::make_shared<std::promise<ProbeResult>>();
    const ProductRun* run = &app->run;
    std::thread([done, run, port = hung.port] { done->set_value(probe_backend(*run, port)); }).detach();
    auto result = done->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "the probe never ended";
    ProbeResult r = result.get();
    // The timeout is reported through the health step's error line, and the probe does not go
    // further.
    EXPECT_EQ(r.diagnostic, "GET /api/health error: Timeout was reached");
    EXPECT_FALSE(r.ready);
}

// The body is logged exactly as served, with its blank after the colon and the extra key.
TEST_F(ProbeTest, DesktopUiBodyIsLoggedWhole) {
    auto server = serve({200, std::pair{200, std::string("{\"indexExists\": false, \"x\": 1}")}, 200, "<html>"});
    probe_backend(app->run, server->port);
    EXPECT_TRUE(log_has("/api/desktop-ui: {\"indexExists\": false, \"x\": 1}"));
}

// `root` is the backend's base URL with a trailing slash, the form `backendUrl` takes.
TEST_F(ProbeTest, MarkReadyKeepsBlockedAndWaitsForTheEngine) {
    auto server = serve({200, std::pair{200, std::string("{\"indexExists\":true}")}, 200, "<html>"});
    const std::string root = "http://127.0.0.1:" + std::to_string(server->port) + "/";

    // Engine not done: only the address and canContinue change.
    EXPECT_TRUE(try_mark_backend_ready(*app, server->port));
    // `ollamaDone` is still false, so phase and message stay as they were. The status is also
    // written to desktop_status.json and emitted to the shell as the same JSON.
    DesktopStatus s = current_status_copy(*app);
    EXPECT_EQ(s.phase, "starting");
    EXPECT_EQ(s.message, "Iniciando servicios...");
    EXPECT_EQ(s.backendUrl, root);
    EXPECT_TRUE(s.canContinue);
    EXPECT_EQ(app->last_probe.value, "health 200 + HTML en /");
    EXPECT_TRUE(log_has("probe try_mark_backend_ready: health 200 + HTML en /"));
    EXPECT_EQ(test::read_text(home.data_dir() / "desktop_status.json"), status_to_json(s));
    ASSERT_FALSE(shell->emitted().empty());
    EXPECT_EQ(shell->emitted().back().payload_json, status_to_json(s));

    // Engine done: ready, 100, and the error goes away.
    change_status(*app, [](DesktopStatus& st) {
        st.ollamaDone = true;
        st.backendError = "viejo";
    });
    mark_backend_ready(*app, server->port);
    s = current_status_copy(*app);
    EXPECT_EQ(s.phase, "ready");
    EXPECT_EQ(s.percent, 100);
    EXPECT_EQ(s.message, "Abriendo la aplicación...");
    EXPECT_FALSE(s.backendError.has_value());

    // Blocked: only canContinue falls.
    change_status(*app, [](DesktopStatus& st) {
        // Starts again from the initial status, with `canContinue` true, so the test can show that
        // its fall comes from marking. The test also shows that `backendUrl` is not set on a
        // blocked machine.
        st = initial_status();
        st.phase = "blocked";
        st.message = "bloqueado";
        st.canContinue = true;
    });
    mark_backend_ready(*app, server->port);
    s = current_status_copy(*app);
    EXPECT_EQ(s.phase, "blocked");
    EXPECT_EQ(s.message, "bloqueado");
    EXPECT_FALSE(s.canContinue);
    EXPECT_FALSE(s.backendUrl.has_value());
}

// The watcher runs on the test thread and returns after giving up. The test counts exactly 120
// failed-probe lines, then one final error. The status moves to loading-ui with percent -1 and no
// error, but `canContinue` is left alone and the window is never moved.
TEST_F(ProbeTest, HealthWatcherGivesUpAfter120Attempts) {
    const std::uint16_t port = test::free_port();
    change_status(*app, [](DesktopStatus& s) { s.backendError = "x"; s.canContinue = true; });
    health_watch_thread(*app, port);
    std::size_t errors = 0;
    for (const auto& l : log_lines()) errors += l.rfind("GET /api/health error: ", 0) == 0;
    EXPECT_EQ(errors, 120u);
    EXPECT_TRUE(log_has("ERROR: /api/health no respondio; sidecar caido (revise traceback en este log)"));
    DesktopStatus s = current_status_copy(*app);
    EXPECT_EQ(s.phase, "loading-ui");
    EXPECT_EQ(s.message, "Cargando la aplicación...");
    EXPECT_EQ(s.percent, -1);
    EXPECT_FALSE(s.backendError.has_value());
    EXPECT_TRUE(s.canContinue);  // kept
    EXPECT_TRUE(shell->navigations().empty());
}

// On a blocked machine, giving up leaves phase and message as they were and only clears
// `canContinue`.
TEST_F(ProbeTest, HealthWatcherOnBlockedMachineOnlyDropsContinue) {
    change_status(*app, [](DesktopStatus& s) { s.phase = "blocked"; s.message = "m"; s.canContinue = true; });
    health_watch_thread(*app, test::free_port());
    DesktopStatus s = current_status_copy(*app);
    EXPECT_EQ(s.phase, "blocked");
    EXPECT_EQ(s.message, "m");
    EXPECT_FALSE(s.canContinue);
}

// A 204 is not treated as healthy, so the watcher keeps probing. It checks shutdown between
// attempts, which is why there are exactly two calls and two status lines and no give-up error.
TEST_F(ProbeTest, HealthWatcherStatusLinesAndShutdownStop) {
    // A non-200 answer below 400 is logged by its status.
    std::atomic<int> calls{0};
    LoopbackServer server([&](httplib::Server& s) {
        s.Get("/api/health", [&](const httplib::Request&, httplib::Response& r) {
            // Two answers of 204, then shutdown begins.
            if (++calls >= 2) app->shutdown.store(true);
            r.status = 204;
        });
    });
    health_watch_thread(*app, server.port);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(log_count("GET /api/health status 204"), 2u);
    EXPECT_FALSE(log_has("ERROR: /api/health no respondio; sidecar caido (revise traceback en este log)"));
}

TEST_F(ProbeTest, HealthWatcherProbesAgainOnceThePortStartsToAccept) {
    // The run's clock stands still, so the pause after the probe that found
    // nothing listening can only end because the port starts to accept.
    const auto t0 = std::chrono::steady_clock::now();
    // Every reading of the run's clock now returns `t0`.
    set_clock([t0] { return t0; });
    const std::uint16_t port = test::free_port();
    auto failed_probes = [&] {
        std::size_t n = 0;
        for (const auto& l : log_lines()) n += l.rfind("GET /api/health error: ", 0) == 0;
        return n;
    };
    std::atomic<bool> watcher_done{false};
    std::thread watcher([&] {
        health_watch_thread(*app, port);
        watcher_done = true;
    });
    // Waits for the first failure before binding, so the port starts to accept while the watcher
    // is in its pause.
    const bool first_failed = test::wait_until([&] { return failed_probes() > 0; });
    httplib::Server backend;
    backend.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    // Binding separately from listening lets the test record whether the port could be taken
    // before serving starts on another thread.
    const bool bound = backend.bind_to_port("127.0.0.1", port);
    std::thread serving([&] { backend.listen_after_bind(); });
    // `watcher_done` becomes true only when the watcher has seen the 200 and returned.
    const bool found = test::wait_until([&] { return watcher_done.load(); });
    // A watcher still pausing gets its clock back and ends.
    set_clock({});
    // Joined only after the clock is restored, so a watcher still pausing can finish.
    watcher.join();
    // `listen_after_bind` blocks until the server is stopped, so `stop` must come before joining
    // `serving`.
    backend.stop();
    serving.join();
    // The ASSERTs come after every join. An early return would destroy a joinable std::thread,
    // which terminates the program.
    ASSERT_TRUE(first_failed);
    ASSERT_TRUE(bound);
    EXPECT_TRUE(found) << "the pause waited for the clock";
    // Exactly one failure: the probe right after the port began to accept succeeded.
    EXPECT_EQ(failed_probes(), 1u);
    EXPECT_TRUE(log_has("GET /api/health 200 — sidecar arriba"));
}

// The first 200 from health queues the move to /__splash/ on the main thread. `flush_main` runs
// the queued work, after which the window is shown, focused and marked as navigated.
TEST_F(ProbeTest, FirstHealthyAnswerMovesTheWindowOnce) {
    auto server = serve({200, std::pair{200, std::string("{\"indexExists\":true}")}, 200, "<html>"});
    const std::string splash = "http://127.0.0.1:" + std::to_string(server->port) + "/__splash/";
    health_watch_thread(*app, server->port);
    shell->flush_main();
    EXPECT_EQ(shell->navigations(), std::vector<std::string>{"main " + splash});
    EXPECT_EQ(shell->window_calls(), (std::vector<std::string>{"show main", "focus main"}));
    EXPECT_TRUE(app->navigated.value);
    for (const char* line : {"GET /api/health 200 — sidecar arriba", "open_splash_on_backend: run_on_main_thread OK"})
        EXPECT_TRUE(log_has(line)) << line;
    EXPECT_TRUE(log_has("abriendo splash same-origin: " + splash));
    EXPECT_TRUE(log_has("WebView navigate OK -> " + splash));

    // A second request (the page's command) does nothing on the main thread.
    ASSERT_TRUE(open_splash_on_backend(*app, server->port).ok());
    shell->flush_main();
    EXPECT_EQ(shell->navigations().size(), 1u);
    EXPECT_EQ(log_count("WebView navigate OK -> " + splash), 1u);
}

// `open_splash_on_backend` returns ok once the work is queued; the navigation failure shows only
// in the log after the flush. `navigated` stays false, so the next call tries again and succeeds
// once the error is cleared with an empty string.
TEST_F(ProbeTest, FailedNavigationIsRetriedByALaterCall) {
    shell->set_navigate_error("sin vista");
    ASSERT_TRUE(open_splash_on_backend(*app, 4000).ok());
    shell->flush_main();
    EXPECT_TRUE(log_has("open_splash_on_backend navigate: navigate fallo: sin vista"));
    EXPECT_FALSE(app->navigated.value);
    shell->set_navigate_error("");
    ASSERT_TRUE(open_splash_on_backend(*app, 4000).ok());
    shell->flush_main();
    EXPECT_EQ(shell->navigations(), std::vector<std::string>{"main http://127.0.0.1:4000/__splash/"});
    EXPECT_TRUE(app->navigated.value);
}

// A gate task keeps the main thread busy, so the navigation waits in the queue. Shutdown is set
// before the gate opens, so the queued task cancels. Once shutdown is set, later calls are refused
// up front.
TEST_F(ProbeTest, ShutdownCancelsAQueuedNavigation) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    shell->run_on_main([gate] { gate.wait(); });  // the main thread is busy
    ASSERT_TRUE(open_splash_on_backend(*app, 4000).ok());
    app->shutdown.store(true);
    release.set_value();
    shell->flush_main();
    EXPECT_TRUE(shell->navigations().empty());
    EXPECT_TRUE(log_has("open_splash_on_backend: cancelado por cierre"));
    auto refused = open_splash_on_backend(*app, 4000);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "cierre en curso");
}

TEST_F(ProbeTest, NavigateMainErrors) {
    // `fail("")` is only a starting value, and each `on_main_sync` call overwrites it. Each call
    // runs `navigate_main` on the main thread and waits for it.
    Status r = fail("");
    // The blank in the host makes the URL unparseable.
    shell->on_main_sync([&] { r = navigate_main(*app, "http://exa mple/"); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("URL invalida: ", 0), 0u) << r.error();

    shell->set_navigate_error("rechazado");
    shell->on_main_sync([&] { r = navigate_main(*app, "http://127.0.0.1:1/"); });
    EXPECT_EQ(r.error(), "navigate fallo: rechazado");

    // Without a window, the error is reported first. None of the three calls logs a successful
    // navigation.
    shell->destroy_window();
    shell->on_main_sync([&] { r = navigate_main(*app, "http://127.0.0.1:1/"); });
    EXPECT_EQ(r.error(), "ventana main no encontrada");
    EXPECT_EQ(log().find("WebView navigate OK"), std::string::npos);
}

// As with a failed navigation, `navigated` stays false, so a later call can still move the window.
TEST_F(ProbeTest, MissingWindowKeepsTheMoveOpen) {
    shell->destroy_window();
    ASSERT_TRUE(open_splash_on_backend(*app, 4000).ok());
    shell->flush_main();
    EXPECT_TRUE(log_has("open_splash_on_backend navigate: ventana main no encontrada"));
    EXPECT_FALSE(app->navigated.value);
}

// The watcher probes until a probe is ready. desktop-ui reports unpackaged for the first three
// probes, so exactly four probes show it stops as soon as one succeeds.
TEST_F(ProbeTest, UiWatcherMarksReadyWhenThePageAppears) {
    std::atomic<int> probes{0};
    LoopbackServer server([&](httplib::Server& s) {
        s.Get("/api/health", reply(200, "ok"));
        s.Get("/api/desktop-ui", [&](const httplib::Request&, httplib::Response& r) {
            // Not packaged for the first three probes.
            r.set_content(++probes <= 3 ? "{\"indexExists\":false}" : "{\"indexExists\":true}", "application/json");
        });
        // A bare doctype in upper case is enough HTML for the root check.
        s.Get("/", reply(200, "<!DOCTYPE html>"));
    });
    ui_ready_watch_thread(*app, server.port);
    EXPECT_EQ(probes.load(), 4);
    EXPECT_TRUE(log_has("sidecar listo: health 200 + HTML en /"));
    EXPECT_EQ(current_status_copy(*app).backendUrl, "http://127.0.0.1:" + std::to_string(server.port) + "/");
    EXPECT_EQ(app->last_probe.value, "health 200 + HTML en /");
    EXPECT_EQ(log().find("sidecar sin app"), std::string::npos);  // failed probes are not logged here
}

// With shutdown already set, the watcher returns before any probe, so `last_probe` is never
// written.
TEST_F(ProbeTest, UiWatcherStopsAtShutdown) {
    app->shutdown.store(true);
    ui_ready_watch_thread(*app, test::free_port());
    EXPECT_TRUE(app->last_probe.value.empty());
}

}  // namespace
}  // namespace orv::launcher
