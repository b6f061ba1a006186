// The setup hook end to end with the fake backend as the sidecar: the start
// order, the environment, the output pump, the failure paths and shutdown.
#include <gtest/gtest.h>

#include <atomic>

#include "launcher/config.hpp"
#include "launcher/setup.hpp"
#include "launcher/status.hpp"
#include "platform/local_ports.hpp"
#include "platform/http.hpp"
#include "tests/launcher/lifecycle_fixture.hpp"
#include "tests/support/emitted_status.hpp"
#include "tests/support/unusable_data_folder.hpp"

namespace orv::launcher {
namespace {

using test::LauncherFixture;

// Each test makes its free port the only backend candidate, so the chosen port is known in
// advance. The worker at index 1 is replaced by a recorder that counts its calls and keeps the
// port it was given.
class SetupTest : public ::testing::Test, public LauncherFixture {
protected:
    std::uint16_t port = test::free_port();
    std::atomic<int> engine_calls{0};
    std::atomic<int> engine_port{0};

    SetupTest() {
        app.settings.backend_port_candidates = {port};
        app.ops.workers[1] = [this](App&, std::uint16_t p) {
            engine_port = p;
            ++engine_calls;
        };
    }
    std::string p() const { return std::to_string(port); }
    // Index of the first log line equal to `line`, or -1.
    int index_of(const std::string& line) const {
        // Works on a copy of the log lines.
        auto lines = log_lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return static_cast<int>(i);
        return -1;
    }
};

// With a file where the data folder should be, the start's words are the
// page's first status, and the backend is started all the same.
TEST_F(SetupTest, AnUnusableDataFolderIsShownOnTheSplashAndTheBackendStillStarts) {
    // Puts a file holding "mine" where the data folder belongs and returns the problem text. The
    // last check shows the launcher leaves that file untouched.
    const std::string problem =
        test::file_in_place_of_data_folder(tallyra_product(), home.data_dir(), "mine");
    ASSERT_FALSE(problem.empty());
    // Set before the start, this text is what the first emitted status carries as a warning.
    app.data_folder_problem = problem;
    use_fake_backend("serve");
    start_launcher();
    ASSERT_TRUE(test::wait_until([&] { return !test::emitted_statuses(*shell).empty(); }));
    const auto first = test::emitted_statuses(*shell).front();
    EXPECT_EQ(first["phase"], "warning");
    EXPECT_EQ(first["message"], problem);
    // Polls health directly, one second per request, to show the backend serves even though the
    // data folder is unusable.
    EXPECT_TRUE(test::wait_until([&] {
        platform::HttpOptions o;
        o.total_timeout_ms = 1000;
        auto r = platform::http_get("http://127.0.0.1:" + p() + "/api/health", o);
        return r && r->status == 200;
    }));
    EXPECT_TRUE(test::wait_until([&] { return engine_calls.load() == 1; }));
    // The backend's splash page would wait for a status file that cannot be
    // written: the window stays on the launcher's page until the page asks to
    // enter, and then goes to the backend's start page.
    auto answer = shell->deliver_command("navigate_to_backend");
    EXPECT_TRUE(answer.ok) << answer.error;
    shell->flush_main();
    EXPECT_EQ(shell->navigations(), std::vector<std::string>{"main http://127.0.0.1:" + p() + "/"});
    EXPECT_EQ(test::read_text(home.data_dir()), "mine");
}

TEST_F(SetupTest, StartsTheBackendWithItsEnvironmentAndMovesTheWindow) {
    use_fake_backend("serve");
    start_launcher();
    const std::string splash = "http://127.0.0.1:" + p() + "/__splash/";
    // The backend is a real process, so the first navigation gets up to 20 seconds.
    ASSERT_TRUE(shell->wait_for_navigation([](const auto& n) { return !n.empty(); }, 20000));
    ASSERT_TRUE(wait_log("sidecar listo: health 200 + HTML en /"));
    EXPECT_EQ(shell->navigations(), std::vector<std::string>{"main " + splash});
    EXPECT_TRUE(test::wait_until([&] { return engine_calls.load() == 1; }));
    EXPECT_EQ(engine_port.load(), port);

    const std::string data = home.data_dir().string();
    // These lines must appear in this order. `index_of` returns the first match, and a missing
    // line gives -1, which fails the ordering check against the previous index.
    std::vector<std::string> ordered{
        "Puerto backend elegido: " + p(),
        "perfil Completo (16.0 GB RAM) modelo=llama3.2:3b extras=[]",
        "sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=llama3.2:3b OLLAMA_PROFILE=completo",
        "env PORT=" + p(),
        "env DATA_DIR=" + data,
        "env ORVANTA_DESKTOP=1",
        "env PYTHONIOENCODING=utf-8",
        "env OLLAMA_URL=http://127.0.0.1:11434",
        "env OLLAMA_HOST=127.0.0.1:11434",
        "env OLLAMA_MODELS=" + data + "/ollama/models",
        "env OLLAMA_MODEL=llama3.2:3b",
        "env OLLAMA_PROFILE=completo",
        "modo serve byte \xEF\xBF\xBD fin",  // the invalid byte, replaced
    };
    // The backend's own lines reach the log through its output task, which
    // may run after the probes have seen it answer.
    ASSERT_TRUE(wait_log(ordered.back()));
    int last = -1;
    for (const auto& line : ordered) {
        int at = index_of(line);
        EXPECT_GT(at, last) << line << "\n" << log();
        last = at;
    }
    // The chosen model is written, with a trailing newline, to active_model.txt under the data
    // folder.
    EXPECT_EQ(test::read_text(home.data_dir() / "ollama" / "active_model.txt"), "llama3.2:3b\n");
    DesktopStatus s = current_status_copy(*app);
    EXPECT_EQ(s.backendUrl, "http://127.0.0.1:" + p() + "/");
    // The record changes first and is then written out: wait for the file.
    EXPECT_TRUE(test::wait_until(
        [&] { return test::read_text(home.data_dir() / "desktop_status.json") == status_to_json(s); }))
        << test::read_text(home.data_dir() / "desktop_status.json");

    // Closing the moved window stops the backend and frees its port.
    pid_t pid;
    {
        // The pid is read under the backend lock, because other threads replace the slot.
        std::lock_guard g(app->backend.lock);
        ASSERT_NE(app->backend.value, nullptr);
        pid = app->backend.value->pid();
    }
    // False means the close is not held back. The app exits with code 0, the child is gone, and
    // the port can be bound again within 30 seconds.
    EXPECT_FALSE(shell->deliver_close_requested());
    EXPECT_EQ(shell->exit_code(), 0);
    EXPECT_FALSE(platform::pid_exists(pid));
    EXPECT_TRUE(test::wait_until([&] { return platform::try_listen_loopback(port).has_value(); }, 30000));
    EXPECT_TRUE(log_has("shutdown_app: procesos propios terminados y puertos liberados"));
}

// The fake backend exits at once. Its own line comes first, then the output task's channel-closed
// line, then the stop lines.
TEST_F(SetupTest, BackendThatExitsIsLoggedAndCleanedUp) {
    use_fake_backend("exit");
    start_launcher();
    ASSERT_TRUE(wait_log("kill_backend_child: OK"));
    std::vector<std::string> lines;
    for (const auto& l : log_lines())
        if (l.rfind("saliendo", 0) == 0 || l.rfind("sidecar backend", 0) == 0 || l.rfind("kill_backend_child", 0) == 0)
            lines.push_back(l);
    ASSERT_GE(lines.size(), 4u) << log();
    EXPECT_EQ(lines[0], "saliendo");
    EXPECT_EQ(lines[1], "sidecar backend: canal de eventos cerrado (proceso terminó?)");
    EXPECT_EQ(lines[2].rfind("kill_backend_child: terminando sidecar backend (pid=", 0), 0u);
    EXPECT_EQ(lines.back(), "kill_backend_child: OK");
    // An ends-with check: the suffix must start exactly its own length before the end of the line.
    // A missing suffix gives npos, which never equals that position.
    EXPECT_EQ(lines[lines.size() - 2].find(" terminado; puerto Some(" + p() + ") sin listener y enlazable"),
              lines[lines.size() - 2].size() - (" terminado; puerto Some(" + p() + ") sin listener y enlazable").size());
    // The slot is cleared, the launcher keeps running, and the workers are still started.
    EXPECT_EQ(app->backend.value, nullptr);
    EXPECT_FALSE(shell->exit_code().has_value());  // the launcher keeps running
    EXPECT_TRUE(test::wait_until([&] { return engine_calls.load() == 1; }));
}

TEST_F(SetupTest, MissingBackendFileIsAFailedStart) {
    // With no fake backend installed, the spawn fails.
    start_launcher();  // no "backend" in the sidecar folder
    std::string line;
    for (const auto& l : log_lines())
        if (l.rfind("spawn error: ", 0) == 0) line = l;
    ASSERT_FALSE(line.empty()) << log();
    // The spawn error text is reused in the status message, and `backendError` holds the same
    // text.
    const std::string error = line.substr(std::string("spawn error: ").size());
    DesktopStatus s = current_status_copy(*app);
    EXPECT_EQ(s.phase, "warning");
    EXPECT_EQ(s.message, "No se pudo iniciar el servidor: " + error);
    EXPECT_EQ(s.backendError, s.message);
    EXPECT_EQ(s.percent, -1);
    EXPECT_EQ(log().find("sidecar missing"), std::string::npos);
    // The workers still start.
    EXPECT_TRUE(test::wait_until([&] { return engine_calls.load() == 1; }));
}

TEST_F(SetupTest, BlockedMachineStillStartsTheBackend) {
    // 4 × 2^30 bytes, logged as 4.0 GB. This puts the machine under the minimum, so the first
    // status is blocked with `canContinue` false.
    app.settings.memory_bytes = 4.0 * 1073741824.0;
    use_fake_backend("serve");
    start_launcher();
    const std::string blocked = "Este equipo no cumple el mínimo. Se midieron 4.0 GB de RAM y se necesitan al menos 8 GB.";
    auto emitted = shell->emitted();
    ASSERT_FALSE(emitted.empty());
    auto first = nlohmann::json::parse(emitted.front().payload_json);
    EXPECT_EQ(first["phase"], "blocked");
    EXPECT_EQ(first["message"], blocked);
    EXPECT_EQ(first["canContinue"], false);
    ASSERT_TRUE(wait_log("env ORVANTA_DESKTOP=1"));
    // The backend still starts and probes ready, yet the blocked phase and message remain and
    // `canContinue` stays false.
    ASSERT_TRUE(wait_log("sidecar listo: health 200 + HTML en /"));
    DesktopStatus s = current_status_copy(*app);
    EXPECT_EQ(s.phase, "blocked");
    EXPECT_EQ(s.message, blocked);
    EXPECT_FALSE(s.canContinue);
    EXPECT_TRUE(log_has("perfil Liviano (4.0 GB RAM) modelo=llama3.2:1b extras=[]"));
}

TEST_F(SetupTest, LeftoverBackendIsStoppedBeforeTheStart) {
    // A running fake process is registered as the current backend child, so the start must stop it
    // first. No port was recorded for it, hence "puerto None" in the stop line.
    test::OwnedChild leftover = test::start_fake("silent", {});
    pid_t old = leftover.pid;
    {
        std::lock_guard g(app->backend.lock);
        app->backend.value = std::make_unique<shell::SidecarChild>(old, -1);
    }
    // Reaps the old child once it is stopped. The test then clears `leftover.pid`, because that
    // child no longer exists.
    std::thread reaper([old] { platform::wait_child(old); });
    use_fake_backend("serve");
    start_launcher();
    reaper.join();
    leftover.pid = -1;
    const std::string o = std::to_string(old);
    int stopped = index_of("kill_backend_child: pid=" + o + " terminado; puerto None sin listener y enlazable");
    EXPECT_GE(stopped, 0) << log();
    // The old child is stopped before the port is chosen. The missing duplicate-spawn warning
    // shows the slot was emptied before the new spawn.
    EXPECT_LT(stopped, index_of("Puerto backend elegido: " + p()));
    EXPECT_TRUE(log_has("kill_backend_child: terminando sidecar backend (pid=" + o + ")"));
    EXPECT_FALSE(log_has("WARN: sidecar ya registrado; omitiendo segundo spawn"));
    ASSERT_TRUE(wait_log("sidecar listo: health 200 + HTML en /"));
}

TEST_F(SetupTest, ShutdownDuringTheStartStopsTheNewBackend) {
    use_fake_backend("serve");
    // With shutdown already set, the new backend is spawned and then stopped straight away.
    app->shutdown.store(true);
    start_launcher();
    std::string line;
    for (const auto& l : log_lines())
        if (l.rfind("kill_backend_child: terminando sidecar backend (pid=", 0) == 0) line = l;
    ASSERT_FALSE(line.empty()) << log();
    // `atoi` reads the digits after "(pid=" and stops at the closing parenthesis.
    pid_t pid = std::atoi(line.c_str() + std::string("kill_backend_child: terminando sidecar backend (pid=").size());
    EXPECT_FALSE(platform::pid_exists(pid));
    EXPECT_TRUE(log_has("kill_backend_child: OK"));
    EXPECT_EQ(app->backend.value, nullptr);
    EXPECT_TRUE(app->pending_stops.value.empty());
    // No output task and no workers.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(engine_calls.load(), 0);
    EXPECT_FALSE(log_has("sidecar backend: canal de eventos cerrado (proceso terminó?)"));
}

TEST_F(SetupTest, HealthWatcherReportsABackendThatNeverListens) {
    use_fake_backend("silent");
    start_launcher();
    // The silent backend never listens, so the watcher gives up; the log wait allows up to 60
    // seconds for that.
    ASSERT_TRUE(wait_log("ERROR: /api/health no respondio; sidecar caido (revise traceback en este log)", 60000));
    EXPECT_EQ(current_status_copy(*app).phase, "loading-ui");
    EXPECT_TRUE(shell->navigations().empty());
    // Closing within the first seconds is refused: the window was never moved.
    {
        std::lock_guard g(app->bootstrap_started.lock);
        // Setting the start time to now puts the close inside the first seconds. True means the
        // close is refused, because the window was never moved.
        app->bootstrap_started.value = std::chrono::steady_clock::now();
    }
    EXPECT_TRUE(shell->deliver_close_requested());
}

}  // namespace
}  // namespace orv::launcher
