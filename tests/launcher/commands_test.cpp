// The page commands and the run events, through the headless shell's main
// thread as the window delivers them.
#include <gtest/gtest.h>

#include <atomic>

#include "launcher/run_events.hpp"
#include "launcher/status.hpp"
#include "tests/launcher/lifecycle_fixture.hpp"

namespace orv::launcher {
namespace {

using test::LauncherFixture;
using test::LoopbackServer;

// Installs the launcher's hooks but skips setup, so each test sets the app state by hand before it
// delivers a command or event.
class CommandsTest : public ::testing::Test, public LauncherFixture {
protected:
    void SetUp() override { start_launcher(false); }
    // Backdates the bootstrap start under its lock, so the close guard sees `ago` as already
    // elapsed.
    void started_ago(std::chrono::milliseconds ago) {
        std::lock_guard g(app->bootstrap_started.lock);
        app->bootstrap_started.value = std::chrono::steady_clock::now() - ago;
    }
};

// A loopback backend that answers health, the UI-state query and an HTML root. With a counter and
// fail_after above 0, health turns to 503 after that many calls: fail_after 1 gives 200 on the
// first call and 503 from the second on.
std::unique_ptr<LoopbackServer> healthy_backend(std::atomic<int>* health_calls = nullptr, int fail_after = 0) {
    return std::make_unique<LoopbackServer>([=](httplib::Server& s) {
        s.Get("/api/health", [=](const httplib::Request&, httplib::Response& r) {
            // Without a counter every call counts as the first, so health stays 200.
            int n = health_calls ? ++*health_calls : 1;
            r.status = (fail_after > 0 && n > fail_after) ? 503 : 200;
        });
        s.Get("/api/desktop-ui", [](const httplib::Request&, httplib::Response& r) {
            r.set_content("{\"indexExists\":true}", "application/json");
        });
        s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("<html></html>", "text/html"); });
    });
}

TEST_F(CommandsTest, CurrentStatusIsTheHeldRecord) {
    change_status(*app, [](DesktopStatus& s) { s.backendError = "fallo"; });
    auto a = shell->deliver_command("current_status");
    ASSERT_TRUE(a.handled && a.ok);
    // The same bytes as the latest event: keys in the record's order.
    EXPECT_EQ(a.json, shell->emitted().back().payload_json);
    EXPECT_TRUE(nlohmann::json::parse(a.json)["backendUrl"].is_null());

    // An unknown command name comes back as not handled, not as a failed command.
    auto unknown = shell->deliver_command("otra_cosa");
    EXPECT_FALSE(unknown.handled);
}

TEST_F(CommandsTest, NavigateToBackendQueuesTheSplashOrPassesTheError) {
    app->backend_port.register_port(4100);
    auto a = shell->deliver_command("navigate_to_backend");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
    // The navigation is queued for the main thread, so it shows up only after flush_main runs the
    // queue.
    shell->flush_main();
    EXPECT_EQ(shell->navigations(), std::vector<std::string>{"main http://127.0.0.1:4100/__splash/"});

    // Once shutdown is set, the command fails with the closing message and queues nothing.
    app->shutdown.store(true);
    a = shell->deliver_command("navigate_to_backend");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.error, "cierre en curso");
}

TEST_F(CommandsTest, RetryWhileNotReadyGivesTheDiagnosticOnly) {
    // Nothing listens on this port, so the health probe fails at connect and its error is stored
    // in last_probe.
    const std::uint16_t port = test::free_port();
    app->backend_port.register_port(port);
    std::size_t events = shell->emitted().size();
    auto a = shell->deliver_command("retry_backend");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, "El servidor aun no responde con la UI. Diagnostico: " + app->last_probe.value);
    EXPECT_EQ(app->last_probe.value.rfind("GET /api/health error: ", 0), 0u);
    // A failed retry before readiness emits no status event and navigates nowhere.
    EXPECT_EQ(shell->emitted().size(), events);
    EXPECT_TRUE(shell->navigations().empty());
}

TEST_F(CommandsTest, RetryWhenTheSecondProbeFailsWarns) {
    std::atomic<int> health{0};
    auto server = healthy_backend(&health, 1);  // only the first health answer is 200
    app->backend_port.register_port(server->port);
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port);
    // The retry's first probe gets health 200 and HTML at / and marks the backend ready. The
    // second probe gets 503, so the retry fails with that diagnostic. The status turns to warning
    // but keeps the URL from the first probe.
    auto a = shell->deliver_command("retry_backend");
    const std::string diagnostic = "GET /api/health error: " + url + "/api/health: status code 503";
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(a.error, diagnostic);
    DesktopStatus s = current_status_copy(*app);
    EXPECT_EQ(s.phase, "warning");
    EXPECT_EQ(s.message, "Iniciando servicios...");
    EXPECT_EQ(s.backendError, "El servidor local no respondio: " + diagnostic + ". Revise logs/ollama.log.");
    EXPECT_EQ(s.backendUrl, url + "/");  // from the first, ready probe
    EXPECT_TRUE(log_has("navigate_main_to_backend probe: ok=false " + diagnostic));
    EXPECT_TRUE(log_has("navigate_main_to_backend: omitido (health/UI probe fallo)"));
    EXPECT_EQ(app->last_probe.value, diagnostic);
    EXPECT_TRUE(shell->navigations().empty());
}

TEST_F(CommandsTest, RetryWhenReadyMovesToTheRoot) {
    auto server = healthy_backend();
    app->backend_port.register_port(server->port);
    const std::string root = "http://127.0.0.1:" + std::to_string(server->port) + "/";
    auto a = shell->deliver_command("retry_backend");
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.json, "\"" + root + "\"");
    EXPECT_EQ(shell->navigations(), std::vector<std::string>{"main " + root});
    EXPECT_TRUE(log_has("navigate_main_to_backend probe: ok=true health 200 + HTML en /"));
    // A successful retry probes readiness twice, so the same line appears two times in the log.
    EXPECT_EQ(log_count("probe try_mark_backend_ready: health 200 + HTML en /"), 2u);

    // A navigation error from the shell becomes the command's error, with a prefix.
    shell->set_navigate_error("no");
    a = shell->deliver_command("retry_backend");
    EXPECT_EQ(a.error, "navigate fallo: no");
}

TEST_F(CommandsTest, EarlyCloseIsRefusedUntilTwoWholeSeconds) {
    const auto t0 = std::chrono::steady_clock::now();
    {
        std::lock_guard g(app->bootstrap_started.lock);
        app->bootstrap_started.value = t0;
    }
    // The clock is pinned 1999 ms after the bootstrap start, one millisecond short of the
    // two-second guard.
    std::atomic<long> elapsed_ms{1999};
    set_clock([&] { return t0 + std::chrono::milliseconds(elapsed_ms.load()); });

    // True means the close was held back: the early-close line is logged once, no exit code is set
    // and shutdown has not begun.
    EXPECT_TRUE(shell->deliver_close_requested());
    EXPECT_EQ(log_count("CloseRequested temprano ignorado hasta iniciar el splash"), 1u);
    EXPECT_FALSE(shell->exit_code().has_value());
    EXPECT_FALSE(app->shutdown.load());

    // Another window's close is not the launcher's business.
    EXPECT_FALSE(shell->deliver_close_requested("otra"));
    EXPECT_FALSE(app->shutdown.load());

    // At exactly 2000 ms the guard lets the close through, and shutdown ends with exit code 0. The
    // early-close line is still counted only once.
    elapsed_ms = 2000;
    EXPECT_FALSE(shell->deliver_close_requested());
    // An empty clock makes the fixture fall back to steady_clock for the rest of shutdown.
    set_clock({});
    EXPECT_EQ(shell->exit_code(), 0);
    EXPECT_TRUE(log_has("shutdown_app: cierre solicitado de la ventana main (CloseRequested)"));
    EXPECT_EQ(log_count("CloseRequested temprano ignorado hasta iniciar el splash"), 1u);
}

TEST_F(CommandsTest, CloseRightAfterTheMoveIsAllowed) {
    // No time has elapsed, but navigated is set, so the close is allowed without waiting the two
    // seconds.
    started_ago(std::chrono::milliseconds(0));
    {
        std::lock_guard g(app->navigated.lock);
        app->navigated.value = true;
    }
    EXPECT_FALSE(shell->deliver_close_requested());
    EXPECT_EQ(shell->exit_code(), 0);
    EXPECT_FALSE(log_has("CloseRequested temprano ignorado hasta iniciar el splash"));
}

TEST_F(CommandsTest, ExitEventsShutDownOnce) {
    shell::RunEvent requested;
    requested.kind = shell::RunEvent::Kind::ExitRequested;
    // ExitRequested starts shutdown but sets no exit code.
    shell->deliver_run_event(requested);
    EXPECT_TRUE(app->shutdown.load());
    EXPECT_FALSE(shell->exit_code().has_value());  // the exit goes ahead by itself
    std::string before = log();
    EXPECT_NE(before.find("shutdown_app: salida solicitada (ExitRequested)"), std::string::npos);

    shell::RunEvent exit;
    exit.kind = shell::RunEvent::Kind::Exit;
    // The later Exit event and the main window's Destroyed event find shutdown already done. They
    // add no log lines, and the exit code reads 0.
    shell->deliver_run_event(exit);
    shell::RunEvent destroyed;
    destroyed.kind = shell::RunEvent::Kind::Destroyed;
    destroyed.label = "main";
    shell->deliver_run_event(destroyed);
    EXPECT_EQ(log(), before);
    EXPECT_EQ(shell->exit_code(), 0);
}

}  // namespace
}  // namespace orv::launcher
