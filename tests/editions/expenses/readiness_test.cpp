// Pennaro's readiness and page commands with the fake backend, the health
// watcher its setup starts, and the operations its composition names.
#include "editions/expenses/engine_start.hpp"
#include "editions/expenses/readiness.hpp"
#include "launcher/commands.hpp"
#include "launcher/probes.hpp"
#include "launcher/run_events.hpp"
#include "launcher/setup.hpp"
#include "tests/editions/expenses/pennaro_support.hpp"

namespace orv::expenses {
namespace {

namespace fs = std::filesystem;
using test::json;

// Each test gets a free port where the backend is expected, a fake one or none.
class Readiness : public test::PennaroTest {
protected:
    std::uint16_t port = test::free_port();

    // The page commands, without running the setup hook.
    void start_commands() {
        // The setup hook is removed so that starting the shell runs only the command handling, not
        // the workers setup starts.
        app->backend_port.register_port(port);
        shell::Hooks hooks = launcher::hooks_for(*app);
        hooks.setup = nullptr;
        shell->start(std::move(hooks));
    }
    launcher::DesktopStatus status() { return launcher::current_status_copy(*app); }
};

// On a blocked machine, mark_backend_ready sets only the URL and canContinue; phase and message
// stay blocked. Once ollamaDone is true, the same call moves to ready at 100% and clears
// backendError.
TEST_F(Readiness, MarkingReadySetsTheUrlAlsoOnABlockedMachineAndReadyOnlyOnceTheEngineIsDone) {
    launcher::publish_blocked(*app, 4.0);
    expenses::mark_backend_ready(*app, port);
    launcher::DesktopStatus s = status();
    EXPECT_EQ(s.phase, "blocked");
    EXPECT_EQ(s.message, launcher::blocked_text(4.0));
    EXPECT_TRUE(s.canContinue);
    EXPECT_EQ(s.backendUrl, "http://127.0.0.1:" + std::to_string(port) + "/");

    launcher::change_status(*app, [](launcher::DesktopStatus& d) {
        d.phase = "downloading";
        d.ollamaDone = true;
        d.backendError = "antes";
    });
    expenses::mark_backend_ready(*app, port);
    s = status();
    EXPECT_EQ(s.phase, "ready");
    EXPECT_EQ(s.percent, 100);
    EXPECT_EQ(s.message, "Abriendo la aplicación...");
    EXPECT_FALSE(s.backendError);
}

TEST_F(Readiness, RetryOnAReadyBackendOpensItsSplashOnceAndAnswersItsRoot) {
    test::OwnedChild backend = test::start_fake("serve", {{"PORT", std::to_string(port)}});
    ASSERT_TRUE(test::wait_until([&] { return test::answers_health(port); }));
    start_commands();
    const std::string root = "http://127.0.0.1:" + std::to_string(port) + "/";

    // Both retries answer the root URL as a JSON string. flush_main runs the queued main-thread
    // work, and the splash navigation must appear only once across the two.
    for (int i = 0; i < 2; ++i) {
        auto answer = shell->deliver_command("retry_backend");
        ASSERT_TRUE(answer.ok) << answer.error;
        EXPECT_EQ(answer.json, json(root).dump());
        shell->flush_main();
    }
    EXPECT_EQ(shell->navigations(), std::vector<std::string>{"main " + root + "__splash/"});
    EXPECT_EQ(status().backendUrl, root);
    EXPECT_TRUE(status().canContinue);

    // Once shutdown is set, the command is refused with the closing text instead of probing.
    app->shutdown.store(true);
    auto closing = shell->deliver_command("retry_backend");
    EXPECT_FALSE(closing.ok);
    EXPECT_EQ(closing.error, "cierre en curso");
}

// Nothing listens on the port. The refusal embeds the probe's own diagnostic and leaves the status
// and navigations untouched.
TEST_F(Readiness, RetryOnABackendThatIsNotReadyGivesTheDiagnosticOfItsOwnProbe) {
    start_commands();
    const launcher::DesktopStatus before = status();
    auto answer = shell->deliver_command("retry_backend");
    ASSERT_FALSE(answer.ok);
    std::string probe;
    {
        // last_probe is shared with the probing code, so it is read under its lock.
        std::lock_guard g(app->last_probe.lock);
        probe = app->last_probe.value;
    }
    EXPECT_EQ(probe.rfind("GET /api/health error: ", 0), 0u) << probe;
    EXPECT_EQ(answer.error, "El servidor aun no responde con la UI. Diagnostico: " + probe);
    EXPECT_EQ(status(), before);
    EXPECT_TRUE(shell->navigations().empty());

    // The other two commands are the launcher core's.
    auto current = shell->deliver_command("current_status");
    ASSERT_TRUE(current.ok);
    EXPECT_EQ(current.json, launcher::status_to_json(before));
    EXPECT_FALSE(shell->deliver_command("open_devtools").handled);
}

// A divisor of 1000 shortens the watcher's pauses, so with no backend it gives up quickly and
// returns on this thread. Giving up replaces a warning with loading-ui, but leaves a blocked
// status as it is.
TEST_F(Readiness, AHealthWatcherThatGivesUpClearsAWarningButABlockedMachineStaysBlocked) {
    app.settings.pacing.divisor = 1000;
    launcher::change_status(*app, [](launcher::DesktopStatus& s) {
        s.phase = "warning";
        s.message = "No se pudo descargar Ollama. Revise logs/ollama.log.";
        s.backendError = s.message;
    });
    launcher::health_watch_thread(*app, port);
    launcher::DesktopStatus s = status();
    EXPECT_EQ(s.phase, "loading-ui");
    EXPECT_EQ(s.message, "Cargando la aplicación...");
    EXPECT_FALSE(s.backendError);

    launcher::publish_blocked(*app, 4.0);
    launcher::health_watch_thread(*app, port);
    s = status();
    EXPECT_EQ(s.phase, "blocked");
    EXPECT_EQ(s.message, launcher::blocked_text(4.0));
}

// True only when fn holds a plain function pointer of exactly this type, equal to target. A lambda
// or another callable yields null from target and gives false.
template <class Signature, class F>
bool names(const std::function<F>& fn, Signature* target) {
    auto* held = fn.template target<Signature*>();
    return held && *held == target;
}

// The composition must hold these exact functions, a setup hook, and no workers.
TEST(PennaroComposition, SwapsInItsOwnCommandsReadinessAndEngineStop) {
    const launcher::Composition c = pennaro_composition();
    EXPECT_TRUE(names(c.command, handle_command));
    EXPECT_TRUE(names(c.mark_backend_ready, mark_backend_ready));
    EXPECT_TRUE(names(c.stop_engine, stop_owned_engine));
    EXPECT_TRUE(names(c.run_event, launcher::handle_run_event));
    EXPECT_TRUE(names(c.shutdown, launcher::shutdown_app));
    EXPECT_TRUE(c.setup);
    EXPECT_TRUE(c.workers.empty()) << "its setup hook starts its own workers";
}

}  // namespace
}  // namespace orv::expenses
