#pragma once
// What the engine tests share: a temporary home, a headless application, the
// recorded status events and log, and the fake engine's scenario and report.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/bootstrap.hpp"
#include "engine/stop.hpp"
#include "launcher/app.hpp"
#include "launcher/composition.hpp"
#include "launcher/config.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "tests/support/emitted_status.hpp"
#include "tests/support/engine_port.hpp"
#include "tests/support/fake_engine_files.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/wait.hpp"

namespace orv::test {

using nlohmann::json;

inline std::string fake_ollama_path() { return FAKE_OLLAMA_PATH_VALUE; }

struct EngineWorld {
    TempHome home;
    shell::HeadlessShell shell;
    // Tallyra's run, made on first use: a test may change `app.settings` until
    // then. Real pauses: an answering engine ends the start wait at once, and
    // a loaded machine may need more than a shortened wait to start one.
    // Tests of an engine that never answers shorten it themselves.
    LazyApp app;

    explicit EngineWorld(const launcher::Product& product = launcher::tallyra_product())
        : app(shell, launcher::core_composition(engine::bootstrap_thread, engine::kill_ollama_child), product) {
        app.settings.memory_bytes = 16.0 * 1073741824.0;
        platform::env_unset("FAKE_OLLAMA_SCENARIO");
        platform::env_unset("OLLAMA_HOST");
        platform::env_unset("OLLAMA_MODELS");
        // No engine on the search path unless a test puts one there.
        platform::env_set("PATH", "/usr/bin:/bin");
    }

    ~EngineWorld() { stop_engine(); }

    // Stops an engine still recorded in the slot (tests that did not shut down).
    void stop_engine() {
        pid_t pid = -1;
        if (!app.made()) return;
        {
            std::lock_guard g(app->ollama.lock);
            if (app->ollama.value) pid = app->ollama.value->pid;
            app->ollama.value.reset();
        }
        if (pid > 1) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            platform::wait_child(pid);
        }
    }

    std::filesystem::path data_dir() const {
        return home.data_dir(launcher::parse_app_config(app.product->appconfig_json)->dataDirName);
    }
    std::filesystem::path file(const std::string& name) const { return home.root / name; }

    // Writes the fake engine's scenario and names it in the launcher's environment.
    std::string scenario(json s) { return write_scenario(home.root, std::move(s)); }

    // The fake engine's report of its start (waits for the file to appear).
    json report(const std::string& name = "report.json") const { return read_report(home.root, name, 5000); }

    // A copy of the fake engine at `rel` below the runtime folder.
    std::string install_copy(const std::string& rel) const {
        std::filesystem::path p = data_dir() / "ollama" / "runtime" / rel;
        std::filesystem::create_directories(p.parent_path());
        std::filesystem::copy_file(fake_ollama_path(), p, std::filesystem::copy_options::overwrite_existing);
        return p.string();
    }

    // The folder holding the fake engine, for PATH.
    static std::string fake_dir() { return std::filesystem::path(fake_ollama_path()).parent_path().string(); }

    std::vector<std::string> log() const { return log_lines(data_dir() / "logs" / "ollama.log"); }

    std::vector<json> statuses() { return emitted_statuses(shell); }

    std::optional<pid_t> engine_pid() {
        std::lock_guard g(app->ollama.lock);
        if (!app->ollama.value) return std::nullopt;
        return app->ollama.value->pid;
    }
};

}  // namespace orv::test
