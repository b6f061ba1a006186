// Chorvin as a user runs it: the real program in a real window, the reference
// backend as its sidecar and the fake engine on PATH. The window is observed
// from outside (the log, owned.pid, the ports, the processes) and closed as a
// window manager would. A launcher killed outright leaves its engine for the
// next run to take over.
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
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

TEST(ChorvinEndToEnd, PageEntersTheBackendAndTheNextRunAdoptsTheEngineAKilledRunLeft) {
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, kProgramStepLimit))
        << "something else serves the engine port";
    ProgramRun runs{"Chorvin"};
    const fs::path owned = runs.data / "ollama" / "owned.pid";
    auto scenario = runs.home.root / "engine-scenario.json";
    nlohmann::json lines = nlohmann::json::array({R"({"status":"pulling manifest"})"});
    for (int i = 1; i <= 4; ++i)
        lines.push_back(nlohmann::json{{"status", "pulling abc"}, {"total", 400}, {"completed", i * 100}}.dump());
    lines.push_back(R"({"status":"success"})");
    std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", {{"lines", lines}, {"line_delay_ms", 100}}}}}}.dump();
    const orv::platform::EnvPairs env = {{"PATH", std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin"},
                                         {"FAKE_OLLAMA_SCENARIO", scenario.string()}};

    // First run: the splash page enters the backend's /ui/ by itself.
    runs.start(ORV_CHORVIN_EXE, env);
    ASSERT_TRUE(wait_until([&] { return runs.log_text().find("GET /ui/ 200") != std::string::npos; },
                           kProgramStepLimit))
        << runs.log_text();
    std::string text = runs.log_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Ollama propio registrado \\(PID (\\d+)\\)\\.")));
    const pid_t engine = std::stoi(m[1]);
    expect_in_order(text, {"sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=",
                           "== Chorvin: preparando el motor de IA (Ollama portable) ==\n",
                           "Ollama está en PATH; se arranca sin instalador MSI.\n",
                           "Iniciando 'ollama' serve en 127.0.0.1:11434 (portable=false)\n",
                           "Ollama propio registrado (PID " + std::to_string(engine) + ").\n",
                           "Servicio Ollama disponible (API HTTP).\n", "Descargando el modelo llama3.2:3b — 50%\n",
                           "Modelo 'llama3.2:3b' listo.\n", "GET /ui/ 200\n"});
    EXPECT_EQ(text.find("Puerto backend elegido"), std::string::npos);
    EXPECT_EQ(read_text(owned), std::to_string(engine) + "\n");
    EXPECT_FALSE(fs::exists(runs.data / "desktop_status.json"));

    // Killed outright: no shutdown runs. The backend ends with its launcher;
    // the engine is left behind for the next run.
    runs.kill_outright();
    ASSERT_TRUE(wait_until(
        [&] { return processes_with_home(runs.home.root.string()) == std::vector<pid_t>{engine}; }, kProgramStepLimit))
        << "left: " << ::testing::PrintToString(processes_with_home(runs.home.root.string()));
    EXPECT_FALSE(orv::platform::loopback_connection_refused(11434));

    // Second run: the engine is taken over through owned.pid.
    runs.start(ORV_CHORVIN_EXE, env);
    ASSERT_TRUE(wait_until([&] { return count_of(runs.log_text(), "GET /ui/ 200") >= 2; }, kProgramStepLimit))
        << runs.log_text();
    text = runs.log_text();
    const size_t second = text.find("== Chorvin: preparando el motor de IA (Ollama portable) ==", text.find("GET /ui/ 200"));
    ASSERT_NE(second, std::string::npos);
    expect_in_order(text.substr(second),
                    {"Reutilizando Ollama portable ya en ejecución (PID " + std::to_string(engine) + ").\n",
                     "Ollama propio registrado (PID " + std::to_string(engine) + ").\n",
                     "Servicio Ollama disponible (API HTTP).\n", "GET /ui/ 200\n"});
    EXPECT_EQ(text.find("Ollama está en PATH", second), std::string::npos);

    // A normal close stops the backend and the adopted engine.
    ASSERT_TRUE(close_window_and_wait(runs));
    EXPECT_EQ(runs.exit_status, 0);
    text = runs.log_text();
    expect_in_order(text.substr(second), {"shutdown_services: cerrando sidecar y Ollama propio\n",
                                          "Deteniendo sidecar backend (PID ",
                                          "Deteniendo Ollama propio (PID " + std::to_string(engine) + ").\n",
                                          "shutdown_services: listo\n"});
    EXPECT_EQ(count_of(text, "shutdown_services: listo"), 1u);
    EXPECT_FALSE(fs::exists(owned));
    EXPECT_TRUE(wait_until([&] { return port_free(11434); }, kProgramStepLimit));
    EXPECT_TRUE(wait_until([&] { return processes_with_home(runs.home.root.string()).empty(); }, kProgramStepLimit))
        << "processes of the run are left";
}

// A backend that forks a worker holding its port, or one that starts
// programs of its own (two in a session of their own, one of them holding its
// listening socket, and one through a double fork that stays in its group),
// and an engine that forks a runner: none of them is a child of the launcher.
// Killed outright, chorvin leaves only its engine (with the engine's runner)
// for the next run to take over, the guardian stopping the rest of its
// groups within 5 s; closed in order, it leaves nothing of them. Either way
// the programs in a session of their own are the user's: untouched, they
// still run 5 s after its end. A guardian killed during the run is said in
// the log and replaced, and the replacement still spares the engine alone.
TEST(ChorvinEndToEnd, OnlyTheEngineOfTheRunOutlivesAKilledRunNothingAClosedOneAndTheUsersProgramsStay) {
    ASSERT_TRUE(wait_until([] { return port_free(11434) && port_free(7860); }, kProgramStepLimit))
        << "something else serves the engine port or 7860";
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.what);
        const int signal = c.signal;
        ProgramRun run{"Chorvin"};
        const ForkingServices services(run, c.backend_mode);
        orv::platform::EnvPairs env = services.env();
        env.push_back({"PATH", std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin"});
        run.start(run.beside_backend(ORV_CHORVIN_EXE, FAKE_BACKEND_PATH), env);
        const pid_t worker = wait_for_pid_file(services.worker_file);
        const pid_t runner = wait_for_pid_file(services.runner_file);
        ASSERT_GT(worker, 0) << run.log_text();
        ASSERT_GT(runner, 0) << run.log_text();
        std::smatch engine_line, port_line;
        std::string text;
        ASSERT_TRUE(wait_until([&] {
            text = run.log_text();
            return std::regex_search(text, engine_line, std::regex("Ollama propio registrado \\(PID (\\d+)\\)\\.")) &&
                   std::regex_search(text, port_line, std::regex("env PORT=(\\d+)\n"));
        }, kProgramStepLimit)) << run.log_text();
        const pid_t engine = std::stoi(engine_line[1]);
        const auto port = static_cast<std::uint16_t>(std::stoi(port_line[1]));
        if (c.guardian_killed_first)
            replace_guardian(run, "El guardián de procesos (PID ", ") terminó por la señal 9 (SIGKILL).\n",
                             "Nuevo guardián de procesos en marcha (PID ");

        ASSERT_EQ(::kill(run.pid, signal), 0);
        ASSERT_TRUE(wait_until([&] { return run.exited(); }, kProgramStepLimit)) << "chorvin did not end";
        const auto ended = std::chrono::steady_clock::now();
        std::vector<pid_t> kept;
        if (signal == SIGKILL) kept = {engine, runner};
        expect_only_what_is_not_the_runs_left(run, services, kept, port, ended);
        if (signal == SIGTERM)
            expect_closed_in_order(run,
                                   {"shutdown_services: cerrando sidecar y Ollama propio\n",
                                    "Deteniendo sidecar backend (PID ",
                                    "Deteniendo Ollama propio (PID " + std::to_string(engine) + ").\n",
                                    "shutdown_services: listo\n"},
                                   services.users_listener() <= 0
                                       ? ""
                                       : "free_port: el proceso " + std::to_string(services.users_listener()) +
                                             " escucha en el puerto " + std::to_string(port) +
                                             " en una sesión propia; no se toca");
    }
}

// A link to a user's file at owned.pid and FIFOs at the profile files: the
// user's file is left as it was, nothing blocks, the page enters the backend
// and closing the window ends the program and its engine.
TEST(ChorvinEndToEnd, PlantedOwnFilesNeitherBlockNorAreWrittenThrough) {
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, kProgramStepLimit))
        << "something else serves the engine port";
    ProgramRun run{"Chorvin"};
    const fs::path owned = run.data / "ollama" / "owned.pid";
    PlantedFiles planted(run.home.root / "user");
    planted.plant(owned, Planted::LinkToUserFile);
    planted.plant(run.data / "ollama" / "active_model.txt", Planted::Fifo);
    planted.plant(run.data / "ollama" / "active_profile.json", Planted::Fifo);
    auto scenario = run.home.root / "engine-scenario.json";
    std::ofstream(scenario) << "{}";

    run.start(ORV_CHORVIN_EXE, {{"PATH", std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin"},
                                {"FAKE_OLLAMA_SCENARIO", scenario.string()}});
    ASSERT_TRUE(wait_until([&] { return run.log_text().find("GET /ui/ 200") != std::string::npos; }, kProgramStepLimit))
        << run.log_text();
    std::smatch m;
    const std::string text = run.log_text();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Ollama propio registrado \\(PID (\\d+)\\)\\.")));
    EXPECT_TRUE(is_regular_file_here(owned));
    EXPECT_EQ(read_text(owned), std::string(m[1]) + "\n");
    EXPECT_TRUE(planted.user_files_unchanged());

    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(planted.user_files_unchanged());
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit))
        << "processes of the run are left";
}

}  // namespace
