// Pennaro as a user runs it: the real program in a real window under Xvfb, the
// reference backend as its sidecar, no engine on the machine. Its engine comes
// the product's own way, downloaded from the release address with the
// system's `curl`: a proxy on loopback stands in for the internet and tunnels
// that address to an HTTPS release folder of the test's own (the fake engine
// inside), whose certificate the launcher's environment names to `curl`.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>

#include "tests/editions/expenses/pennaro_support.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/window_close.hpp"

namespace orv::test {
namespace {

using namespace std::chrono_literals;

TEST(PennaroEndToEnd, DownloadsItsEngineOverHttpsReachesTheAppAndClosingLeavesNothing) {
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, kProgramStepLimit))
        << "something else serves the engine port";
    ProgramRun run{"Pennaro"};
    const TempHome& home = run.home;
    const fs::path& data = run.data;
    const fs::path tls = home.root / "tls";
    fs::create_directories(tls);
    TlsRelease release(tls, "DNS:github.com");
    release.publish(launcher::engine_archive_name(), engine_archive());
    // The release address resolves at the proxy alone.
    ConnectProxy proxy("github.com", static_cast<std::uint16_t>(release.port()));

    nlohmann::json lines = nlohmann::json::array({R"({"status":"pulling manifest"})"});
    for (int i = 1; i <= 4; ++i)
        lines.push_back(nlohmann::json{{"status", "pulling abc"}, {"total", 400}, {"completed", i * 100}}.dump());
    lines.push_back(R"({"status":"success"})");
    const fs::path scenario = home.root / "engine-scenario.json";
    const nlohmann::json pull{{"lines", lines}, {"line_delay_ms", 100}};
    std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", pull}}}}.dump();

    run.start(ORV_PENNARO_EXE, {{"PATH", "/usr/bin:/bin"},
                                {"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())},
                                {"no_proxy", "127.0.0.1,localhost"},
                                {"CURL_CA_BUNDLE", release.ca_file()},
                                {"FAKE_OLLAMA_SCENARIO", scenario.string()},
                                {"PENNARO_ALLOW_LOW_RAM", "1"}});
    auto log_text = [&] { return run.log_text(); };
    auto ready = [&] {
        auto s = nlohmann::json::parse(read_text(data / "desktop_status.json"), nullptr, false);
        return s.is_object() && s.value("phase", "") == "ready" && s.value("ollamaDone", false);
    };
    ASSERT_TRUE(wait_until(ready, 180s)) << read_text(data / "desktop_status.json") << "\n" << log_text();
    // The backend's splash page, once ready, replaces itself with the root: one
    // more "/" than the launcher's probes made.
    auto on_root = [&] {
        std::string t = log_text();
        return t.find("GET /__splash/ 200") != std::string::npos &&
               count_of(t, "GET / 200\n") > count_of(t, "health 200 + HTML en /");
    };
    ASSERT_TRUE(wait_until(on_root, kProgramStepLimit)) << log_text();
    // The end of the engine's part is logged just after it is published, so
    // the page may be on the root before the line is in the log.
    const std::string engine_part_done = "ollama_done=true; splash espera can_continue y luego location.replace('/')\n";
    ASSERT_TRUE(wait_until([&] { return log_text().find(engine_part_done) != std::string::npos; }, kProgramStepLimit))
        << log_text();

    std::string text = log_text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Ollama portable iniciado por esta instancia \\(pid=(\\d+)\\)")))
        << text;
    const std::string engine_pid = m[1];
    EXPECT_EQ(read_text(data / "ollama" / "owned.pid"), engine_pid);
    for (const char* line : {"Ollama HTTP http://127.0.0.1:11434 (ya saludable=false)\n",
                             "Descargando Ollama con curl...\n", "Extrayendo Ollama — 100%\n",
                             "Iniciando el servicio de IA...\n", "Ollama portable listo en http://127.0.0.1:11434\n",
                             "Descargando el modelo llama3.2:3b — 50%\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    auto through = proxy.requests();
    ASSERT_FALSE(through.empty());
    for (const auto& r : through) EXPECT_EQ(r, "github.com:443");
    EXPECT_EQ(release.hits(std::string(TlsRelease::kFolder) + launcher::engine_archive_name()), 1);

    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);

    text = log_text();
    expect_in_order(text, {
                              "shutdown_app: ",
                              "kill_backend_child: OK\n",
                              "kill_ollama_child: terminando Ollama iniciado por esta app (pid=" + engine_pid + ")\n",
                              "kill_ollama_child: OK\n",
                              "shutdown_app: procesos propios terminados y puertos liberados\n",
                          });
    EXPECT_FALSE(fs::exists(data / "ollama" / "owned.pid"));
    EXPECT_TRUE(wait_until([] { return port_free(11434); }, kProgramStepLimit));
    EXPECT_TRUE(wait_until([&] { return processes_with_home(home.root.string()).empty(); }, kProgramStepLimit))
        << "processes of the run are left";
}

// A backend that forks a worker holding its port, or one that starts
// programs of its own (two in a session of their own, one of them holding its
// listening socket, and one through a double fork that stays in its group),
// and an engine (unpacked by an earlier run) that forks a runner: none of them
// is a child of the launcher. However pennaro ends, kill -9 or an orderly
// close, nothing of the groups it started is left within 5 s, and the
// programs in a session of their own are the user's: untouched, they still
// run 5 s after its end. A guardian killed during the run is said in the log
// and replaced, and the replacement still stops the run's groups of a killed
// run.
TEST(PennaroEndToEnd, NothingOfTheRunsGroupsOutlivesItKilledOrClosedAndTheUsersProgramsStay) {
    ASSERT_TRUE(wait_until([] { return port_free(11434) && port_free(7860); }, kProgramStepLimit))
        << "something else serves the engine port or 7860";
    for (const EndCase& c : kEndCases) {
        SCOPED_TRACE(c.what);
        const int signal = c.signal;
        ProgramRun run{"Pennaro"};
        const ForkingServices services(run, c.backend_mode);
        const fs::path engine = run.data / "ollama" / "bin" / "ollama";
        fs::create_directories(engine.parent_path());
        fs::copy_file(fake_engine_path(), engine);
        fs::permissions(engine, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        platform::EnvPairs env = services.env();
        env.push_back({"PATH", "/usr/bin:/bin"});
        env.push_back({"PENNARO_ALLOW_LOW_RAM", "1"});
        run.start(run.beside_backend(ORV_PENNARO_EXE, FAKE_BACKEND_PATH), env);
        const pid_t worker = wait_for_pid_file(services.worker_file);
        const pid_t runner = wait_for_pid_file(services.runner_file);
        ASSERT_GT(worker, 0) << run.log_text();
        ASSERT_GT(runner, 0) << run.log_text();
        ASSERT_TRUE(wait_until([&] {
            std::string t = run.log_text();
            return t.find("GET /api/health 200") != std::string::npos &&
                   t.find("Ollama portable iniciado por esta instancia (pid=") != std::string::npos;
        }, kProgramStepLimit)) << run.log_text();
        std::smatch m;
        const std::string text = run.log_text();
        ASSERT_TRUE(std::regex_search(text, m, std::regex("Puerto backend elegido: (\\d+)"))) << text;
        const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
        if (c.guardian_killed_first)
            replace_guardian(run, "El guardian de procesos (PID ", ") termino por la senal 9 (SIGKILL).\n",
                             "Nuevo guardian de procesos en marcha (PID ");

        ASSERT_EQ(::kill(run.pid, signal), 0);
        ASSERT_TRUE(wait_until([&] { return run.exited(); }, kProgramStepLimit)) << "pennaro did not end";
        const auto ended = std::chrono::steady_clock::now();
        expect_only_what_is_not_the_runs_left(run, services, {}, port, ended);
        if (signal == SIGTERM) expect_shared_close_in_order(run, services, port);
    }
}

}  // namespace
}  // namespace orv::test
