// Shutdown with an engine this launcher started in its slot, besides the
// backend: both are stopped, in order, and their ports end free.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "engine/stop.hpp"
#include "launcher/engine_endpoint.hpp"
#include "launcher/process_stops.hpp"
#include "platform/local_ports.hpp"
#include "tests/launcher/lifecycle_fixture.hpp"

namespace orv::launcher {
namespace {

using test::LauncherFixture;

class EngineStopTest : public ::testing::Test, public LauncherFixture {
protected:
    // Gives the run the real engine stop; the fixture's default run has none.
    EngineStopTest() { app.ops.stop_engine = engine::kill_ollama_child; }
};

TEST_F(EngineStopTest, ShutdownStopsBackendThenEngine) {
    const std::uint16_t port = test::free_port();
    // The backend is the fake in serve mode on a free port, placed in the backend slot with its
    // output pump.
    pid_t backend = adopt_backend("serve", port);
    ASSERT_GT(backend, 1);
    ASSERT_TRUE(test::wait_until([&] { return test::answers_health(port); }));
    // The engine leads its own group, as the engine start makes it.
    test::OwnedChild engine = test::start_fake("silent", {}, true);
    ASSERT_GT(engine.pid, 1);
    {
        // Only a pid held in this slot counts as an engine this launcher started; shutdown stops
        // nothing else.
        std::lock_guard g(app->ollama.lock);
        app->ollama.value = EngineProcess{engine.pid};
    }

    shutdown_app(*app, "prueba");
    const std::string b = std::to_string(backend), e = std::to_string(engine.pid);
    EXPECT_FALSE(platform::pid_exists(backend));
    // Reaped by the stop itself: nothing is left to wait for.
    EXPECT_EQ(::waitpid(engine.pid, nullptr, WNOHANG), -1);
    engine.pid = -1;
    EXPECT_FALSE(app->ollama.value.has_value());
    // Up to 30 s for the backend's port to become bindable again.
    EXPECT_TRUE(test::wait_until([&] { return platform::try_listen_loopback(port).has_value(); }, 30000));

    std::vector<std::string> stops;
    // Keeps the shutdown and kill lines in order, but drops the backend's "kill pid=" detail
    // lines.
    for (const auto& l : log_lines())
        if ((l.rfind("shutdown_app", 0) == 0 || l.rfind("kill_", 0) == 0) && l.rfind("kill_backend_child: kill pid=", 0) != 0)
            stops.push_back(l);
    // Something outside the test may hold the engine's default port, so the expected engine line
    // depends on whether that port is free now.
    const bool engine_port_free = platform::try_listen_loopback(kDefaultEnginePort).has_value();
    std::vector<std::string> want{
        "shutdown_app: prueba",
        "kill_backend_child: terminando sidecar backend (pid=" + b + ")",
        "kill_backend_child: pid=" + b + " terminado; puerto Some(" + std::to_string(port) + ") sin listener y enlazable",
        "kill_backend_child: OK",
        "kill_ollama_child: terminando Ollama iniciado por Tallyra (pid " + e + ")",
        engine_port_free ? "kill_ollama_child: pid=" + e + " terminado; puerto Some(11434) sin listener y enlazable"
                         : "kill_ollama_child: pid=" + e + " muerto; se cierra sin esperar el puerto Some(11434)",
        "kill_ollama_child: OK",
        "shutdown_app: procesos propios terminados y puertos liberados",
    };
    EXPECT_EQ(stops, want);

    std::string before = log();
    // A second shutdown finds nothing to stop and adds nothing to the log.
    shutdown_app(*app, "otra vez");
    EXPECT_EQ(log(), before);
}

TEST_F(EngineStopTest, EngineNotStartedByTheLauncherIsLeftAlone) {
    // An engine-like process that is not in the slot survives shutdown, and no kill_ollama_child
    // line is written.
    test::OwnedChild other = test::start_fake("silent", {}, true);
    shutdown_app(*app, "prueba");
    EXPECT_TRUE(platform::pid_exists(other.pid));
    EXPECT_EQ(log().find("kill_ollama_child"), std::string::npos);
}

}  // namespace
}  // namespace orv::launcher
