// Shutdown against its prescribed pauses: a run with the reference backend
// (the "backend" beside this program) in its slot and an engine process in
// the engine slot is shut down with real pauses. Each kill_pid prescribes
// 400 ms and each failed check 100 ms; the ratio of the measured duration to
// their sum shows the overhead of the commands, checks and waits.
//   bench_shutdown [runs]        (default 7)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/bootstrap.hpp"
#include "engine/stop.hpp"
#include "launcher/app.hpp"
#include "launcher/composition.hpp"
#include "launcher/config.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/product.hpp"
#include "launcher/shutdown.hpp"
#include "launcher/sidecar_pump.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/local_ports.hpp"
#include "platform/process.hpp"
#include "shell/headless_shell.hpp"
#include "shell/sidecar.hpp"
#include "tests/support/test_app.hpp"

using namespace orv;
using Clock = std::chrono::steady_clock;

namespace {

std::uint16_t free_port() {
    for (int i = 0; i < 100; ++i)
        if (auto p = platform::try_listen_loopback(0)) return *p;
    return 0;
}

bool wait_health(std::uint16_t port) {
    auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
        auto r = platform::http_get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
        if (r && r->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

struct Run {
    double seconds = 0;
    double prescribed = 0;
    double ratio() const { return prescribed > 0 ? seconds / prescribed : 0; }
};

bool one_run(Run& out) {
    // Left alive: the output task may still hold them when the run ends.
    auto* shell = new shell::HeadlessShell();
    auto* lazy = new test::LazyApp(*shell, launcher::core_composition(engine::bootstrap_thread, engine::kill_ollama_child));
    lazy->keep_alive = true;
    launcher::App* app = &lazy->get();
    const std::string data_dir = launcher::app_data_dir(app->run);
    const std::uint16_t port = free_port();
    auto cmd = shell::sidecar_command("backend");
    if (!cmd) return false;
    cmd->env = {{"PORT", std::to_string(port)}, {"DATA_DIR", data_dir}, {"ORVANTA_DESKTOP", "1"}};
    auto started = shell::spawn_sidecar(cmd.value());
    if (!started) {
        std::fprintf(stderr, "backend: %s\n", started.error().c_str());
        return false;
    }
    app->backend_port.register_port(port);
    app->backend.value = std::move(started->child);
    auto events = started->events;
    shell->spawn_async([app, events, port] { launcher::pump_sidecar_events(*app, events, port); });
    if (!wait_health(port)) return false;

    platform::SpawnOptions engine;
    engine.argv = {"sleep", "600"};
    engine.new_process_group = true;
    engine.null_stdio = true;
    auto e = platform::spawn_process(engine);
    if (!e) return false;
    app->ollama.value = launcher::EngineProcess{e->pid};

    auto before = launcher::stop_counters();
    auto t0 = Clock::now();
    launcher::shutdown_app(*app, "benchmark");
    auto t1 = Clock::now();
    auto after = launcher::stop_counters();
    out.seconds = std::chrono::duration<double>(t1 - t0).count();
    out.prescribed = 0.4 * static_cast<double>(after.kill_pid_runs - before.kill_pid_runs) +
                     0.1 * static_cast<double>(after.check_pauses - before.check_pauses);
    // How each wait ended tells where failed checks came from.
    std::ifstream log(data_dir + "/logs/ollama.log");
    for (std::string line; std::getline(log, line);)
        if (line.find(" terminado; puerto ") != std::string::npos || line.find(" muerto; ") != std::string::npos ||
            line.rfind("WARNING", 0) == 0)
            std::printf("  %s\n", line.c_str());
    std::filesystem::remove(data_dir + "/logs/ollama.log");
    std::printf("run: shutdown %.3f s, prescribed pauses %.3f s (kill_pid %llu, failed checks %llu), ratio %.3f\n",
                out.seconds, out.prescribed, static_cast<unsigned long long>(after.kill_pid_runs - before.kill_pid_runs),
                static_cast<unsigned long long>(after.check_pauses - before.check_pauses), out.ratio());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-bench-XXXXXX").string();
    std::filesystem::path home = ::mkdtemp(tmpl.data());
    platform::env_set("HOME", home.string());

    std::vector<double> ratios;
    for (int i = 0; i < runs; ++i) {
        Run r;
        if (!one_run(r)) {
            std::fprintf(stderr, "run %d failed to start\n", i + 1);
            continue;
        }
        ratios.push_back(r.ratio());
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (ratios.empty()) return 1;
    std::sort(ratios.begin(), ratios.end());
    std::printf("shutdown ratio (duration / prescribed pauses): median %.3f, max %.3f over %zu runs (goal <= 1.2)\n",
                ratios[ratios.size() / 2], ratios.back(), ratios.size());
    return 0;
}
