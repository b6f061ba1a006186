// Tallyra as a user runs it: the real program in a real window, the reference
// backend as its sidecar, and (where the engine matters) the fake engine on
// PATH. Everything is observed from outside: the data folder, the ports, the
// processes, and a window manager's close request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/window_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

// Starts tallyra with `path_value` as its PATH.
void start_tallyra(ProgramRun& run, const std::string& path_value, const orv::platform::EnvPairs& more = {}) {
    orv::platform::EnvPairs env = {{"PATH", path_value}};
    for (auto& kv : more) env.push_back(kv);
    run.start(ORV_TALLYRA_EXE, env);
}

int backend_port(const ProgramRun& run) {
    std::smatch m;
    std::string text = run.log_text();
    static const std::regex re("Puerto backend elegido: (\\d+)");
    return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
}

}  // namespace

TEST(EndToEnd, TallyraReachesTheBackendSplashAndClosingStopsEverything) {
    ProgramRun run{"Tallyra"};
    // No engine anywhere: the engine part must not hold the window back.
    start_tallyra(run, "/usr/bin:/bin");
    // The dispatch's "OK" is logged by the health watcher, the navigation by
    // the main thread once the web view has been told, and the request by the
    // backend's output reader once the web view has made it: three threads in
    // no fixed order between them.
    const std::string queued = "open_splash_on_backend: run_on_main_thread OK\n";
    const std::string navigated = "WebView navigate OK -> http://127.0.0.1:";
    const std::string requested = "GET /__splash/ 200\n";
    ASSERT_TRUE(wait_until([&] {
        const std::string t = run.log_text();
        return t.find(queued) != std::string::npos && t.find(navigated) != std::string::npos &&
               t.find(requested) != std::string::npos;
    }, kProgramStepLimit)) << "the window did not reach the backend's splash";
    int port = backend_port(run);
    ASSERT_GT(port, 0);
    std::string splash = "http://127.0.0.1:" + std::to_string(port) + "/__splash/";

    std::string text = run.log_text();
    expect_in_order(text, {"Puerto backend elegido: " + std::to_string(port) + "\n", "perfil ",
                           "sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=",
                           "GET /api/health 200 — sidecar arriba\n", "abriendo splash same-origin: " + splash + "\n"});
    const std::string after_open = text.substr(text.find("abriendo splash same-origin: " + splash + "\n"));
    for (const std::string& line : {queued, "WebView navigate OK -> " + splash + "\n", requested})
        EXPECT_NE(after_open.find(line), std::string::npos) << line;

    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    text = run.log_text();
    expect_in_order(text, {"shutdown_app: ", "kill_backend_child: terminando sidecar backend (pid=", "kill_backend_child: OK\n",
                           "shutdown_app: procesos propios terminados y puertos liberados\n"});
    EXPECT_TRUE(wait_until([&] { return port_free(port); }, kProgramStepLimit));
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit))
        << "processes of the run are left";
}

TEST(EndToEnd, TallyraWithTheEngineEndsReadyAndStopsTheEngineItStarted) {
    // A test before this one may have served the port; its closed connections
    // can linger for a while.
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, kProgramStepLimit))
        << "something else serves the engine port";
    ProgramRun run{"Tallyra"};
    auto scenario = run.home.root / "engine-scenario.json";
    nlohmann::json lines = nlohmann::json::array({R"({"status":"pulling manifest"})"});
    for (int i = 1; i <= 10; ++i)
        lines.push_back(nlohmann::json{{"status", "pulling abc"}, {"total", 1000}, {"completed", i * 100}}.dump());
    lines.push_back(R"({"status":"success"})");
    std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", {{"lines", lines}, {"line_delay_ms", 150}}}}}}.dump();

    start_tallyra(run, std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin", {{"FAKE_OLLAMA_SCENARIO", scenario.string()}});
    auto ready = [&] {
        auto status = nlohmann::json::parse(read_text(run.data / "desktop_status.json"), nullptr, false);
        return status.is_object() && status.value("phase", "") == "ready" && status.value("ollamaDone", false);
    };
    ASSERT_TRUE(wait_until(ready, kProgramStepLimit))
        << read_text(run.data / "desktop_status.json") << "\n" << run.log_text();
    int port = backend_port(run);
    // The splash page, once ready, replaces itself with the backend's root: one
    // more "/" than the probes made.
    auto page_left_splash = [&] {
        std::string t = run.log_text();
        return t.find("GET /__splash/ 200") != std::string::npos &&
               count_of(t, "GET / 200\n") > count_of(t, "health 200 + HTML en /");
    };
    ASSERT_TRUE(wait_until(page_left_splash, kProgramStepLimit)) << run.log_text();

    std::string text = run.log_text();
    EXPECT_NE(text.find("Descargando el modelo llama3.2:3b - 50%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Descargando el modelo llama3.2:3b - 100%\n"), std::string::npos);
    EXPECT_EQ(text.find("La app abrira sin IA"), std::string::npos);

    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    text = run.log_text();
    expect_in_order(text, {"shutdown_app: ", "kill_ollama_child: terminando Ollama iniciado por Tallyra (pid ",
                           "kill_ollama_child: OK\n", "shutdown_app: procesos propios terminados y puertos liberados\n"});
    EXPECT_TRUE(wait_until([] { return port_free(11434); }, kProgramStepLimit)) << text;
    EXPECT_TRUE(wait_until([&] { return port_free(port); }, kProgramStepLimit)) << text;
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit))
        << "processes of the run are left";
}

// FIFOs where the launcher keeps its profile files and its status file: they
// are replaced by the launcher's files, the window still reaches the app, and
// closing it ends the program.
TEST(EndToEnd, TallyraWithFifosAtItsOwnFilesEndsReadyAndCloses) {
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, kProgramStepLimit))
        << "something else serves the engine port";
    ProgramRun run{"Tallyra"};
    const auto status_file = run.data / "desktop_status.json";
    for (const auto& own : {run.data / "ollama" / "active_model.txt", run.data / "ollama" / "active_profile.json", status_file}) {
        fs::create_directories(own.parent_path());
        ASSERT_EQ(::mkfifo(own.c_str(), 0666), 0);
    }
    auto scenario = run.home.root / "engine-scenario.json";
    std::ofstream(scenario) << "{}";

    start_tallyra(run, std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin", {{"FAKE_OLLAMA_SCENARIO", scenario.string()}});
    auto ready = [&] {
        // Reading a FIFO would hold the test itself.
        if (!is_regular_file_here(status_file)) return false;
        auto status = nlohmann::json::parse(read_text(status_file), nullptr, false);
        return status.is_object() && status.value("phase", "") == "ready" && status.value("ollamaDone", false);
    };
    ASSERT_TRUE(wait_until(ready, kProgramStepLimit)) << run.log_text();
    EXPECT_TRUE(is_regular_file_here(run.data / "ollama" / "active_model.txt"));
    EXPECT_TRUE(is_regular_file_here(run.data / "ollama" / "active_profile.json"));

    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit))
        << "processes of the run are left";
}

// A crash of the launcher (kill -9 here) takes the processes of its run with
// it: nothing keeps holding the ports or the memory, and the next start finds
// everything as after a clean exit.
TEST(EndToEnd, KilledLauncherLeavesNothingRunningAndTheNextStartIsClean) {
    ASSERT_TRUE(wait_until([] { return port_free(11434) && port_free(7860); }, kProgramStepLimit))
        << "something else serves the engine port or 7860";
    auto slow_pull = [](ProgramRun& run) {
        auto scenario = run.home.root / "engine-scenario.json";
        nlohmann::json lines = nlohmann::json::array();
        for (int i = 1; i <= 100; ++i)
            lines.push_back(nlohmann::json{{"status", "pulling abc"}, {"total", 100}, {"completed", i}}.dump());
        lines.push_back(R"({"status":"success"})");
        std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", {{"lines", lines}, {"line_delay_ms", 300}}}}}}.dump();
        start_tallyra(run, std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin", {{"FAKE_OLLAMA_SCENARIO", scenario.string()}});
    };

    {
        ProgramRun crashed{"Tallyra"};
        slow_pull(crashed);
        ASSERT_TRUE(wait_until([&] {
            std::string t = crashed.log_text();
            return t.find("GET /api/health 200") != std::string::npos &&
                   t.find("Descargando el modelo llama3.2:3b - ") != std::string::npos;
        }, kProgramStepLimit)) << crashed.log_text();
        EXPECT_EQ(backend_port(crashed), 7860);
        // The backend and the engine at least, besides the launcher.
        EXPECT_GE(processes_with_home(crashed.home.root.string()).size(), 3u);

        ASSERT_EQ(::kill(crashed.pid, SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return crashed.exited(); }, kProgramStepLimit));
        EXPECT_TRUE(wait_until([&] { return processes_with_home(crashed.home.root.string()).empty(); },
                               kProgramStepLimit))
            << "processes of the killed run are left";
    }

    ProgramRun next{"Tallyra"};
    slow_pull(next);
    ASSERT_TRUE(wait_until([&] { return next.log_text().find("Ollama iniciado por Tallyra (pid ") != std::string::npos; },
                           kProgramStepLimit))
        << next.log_text();
    EXPECT_EQ(backend_port(next), 7860);
    EXPECT_EQ(next.log_text().find("Ollama del sistema ya responde"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return next.log_text().find("GET /api/health 200") != std::string::npos; },
                           kProgramStepLimit));
    ASSERT_TRUE(close_window_and_wait(next));
    EXPECT_EQ(next.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return processes_with_home(next.home.root.string()).empty(); }, kProgramStepLimit));
}

// A backend that forks a worker holding its port, or one that starts
// programs of its own (two in a session of their own, one of them holding its
// listening socket, and one through a double fork that stays in its group),
// and an engine that forks a runner: none of them is a child of the launcher.
// However tallyra ends, kill -9 or an orderly close, nothing of the groups it
// started is left within 5 s, and the programs in a session of their own are
// the user's: untouched, they still run 5 s after its end. A guardian killed
// during the run is said in the log and replaced, and the replacement still
// stops the run's groups of a killed run.
TEST(EndToEnd, NothingOfTallyrasGroupsOutlivesItKilledOrClosedAndTheUsersProgramsStay) {
    ASSERT_TRUE(wait_until([] { return port_free(11434) && port_free(7860); }, kProgramStepLimit))
        << "something else serves the engine port or 7860";
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.what);
        ProgramRun run{"Tallyra"};
        const ForkingServices services(run, c.backend_mode);
        orv::platform::EnvPairs env = services.env();
        env.push_back({"PATH", std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin"});
        run.start(run.beside_backend(ORV_TALLYRA_EXE, FAKE_BACKEND_PATH), env);
        const pid_t worker = wait_for_pid_file(services.worker_file);
        const pid_t runner = wait_for_pid_file(services.runner_file);
        ASSERT_GT(worker, 0) << run.log_text();
        ASSERT_GT(runner, 0) << run.log_text();
        ASSERT_TRUE(wait_until([&] {
            std::string t = run.log_text();
            return t.find("GET /api/health 200") != std::string::npos &&
                   t.find("Ollama iniciado por Tallyra (pid ") != std::string::npos;
        }, kProgramStepLimit)) << run.log_text();
        const int port = backend_port(run);
        ASSERT_GT(port, 0);
        if (c.guardian_killed_first)
            replace_guardian(run, "El guardian de procesos (PID ", ") termino por la senal 9 (SIGKILL).\n",
                             "Nuevo guardian de procesos en marcha (PID ");

        ASSERT_EQ(::kill(run.pid, c.signal), 0);
        ASSERT_TRUE(wait_until([&] { return run.exited(); }, kProgramStepLimit)) << "tallyra did not end";
        const auto ended = std::chrono::steady_clock::now();
        expect_only_what_is_not_the_runs_left(run, services, {}, static_cast<std::uint16_t>(port), ended);
        if (c.signal == SIGTERM) expect_shared_close_in_order(run, services, static_cast<std::uint16_t>(port));
    }
}
