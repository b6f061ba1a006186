#pragma once
// Shared pieces of the lifecycle tests: a temporary HOME, shortened pauses, a
// headless shell with its application handle, the sidecar folder holding the
// fake backend, port holders and small loopback servers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "launcher/app.hpp"
#include "launcher/config.hpp"
#include "launcher/commands.hpp"
#include "launcher/run_events.hpp"
#include "launcher/product.hpp"
#include "launcher/composition.hpp"
#include "launcher/setup.hpp"
#include "launcher/shutdown.hpp"
#include "launcher/sidecar_pump.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "shell/sidecar.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/wait.hpp"

namespace orv::test {

inline bool answers_health(std::uint16_t port) {
    auto r = platform::http_get("http://127.0.0.1:" + std::to_string(port) + "/api/health");
    return r && r->status == 200;
}

// A port that nothing listens on right now.
inline std::uint16_t free_port() {
    PortHolder h;
    return h.port;
}

// A started program that the test reaps; killed when the test ends.
struct OwnedChild {
    pid_t pid = -1;
    ~OwnedChild() {
        if (pid > 1) {
            ::kill(pid, SIGKILL);
            platform::wait_child(pid);
        }
    }
};

inline OwnedChild start_fake(const std::string& mode, const platform::EnvPairs& env, bool own_group = true) {
    platform::SpawnOptions o;
    o.argv = {FAKE_BACKEND_PATH, mode};
    o.extra_env = env;
    o.new_process_group = own_group;
    o.null_stdio = true;
    auto c = platform::spawn_process(o);
    OwnedChild owned;
    if (c) owned.pid = c->pid;
    return owned;
}

// The test's launcher: HOME, shell and application handle. The handle and the
// shell are left alive at the end on purpose: detached worker threads of the
// run may still hold them while the test process ends.
struct LauncherFixture {
    TempHome home;
    std::filesystem::path sidecar_dir;
    shell::HeadlessShell* shell = keep_until_exit(new shell::HeadlessShell());
    // The run is made on first use: a test may change `app.settings` and
    // `app.ops` until then. Its engine bootstrap does nothing and it has no
    // engine stop, unless a test gives them.
    LazyApp app{*shell, launcher::core_composition([](launcher::App&, std::uint16_t) {}, [](launcher::App&) {})};

    LauncherFixture() {
        app.keep_alive = true;
        app.settings.pacing.divisor = 50;
        app.settings.memory_bytes = 16.0 * 1073741824.0;
        sidecar_dir = home.root / "sidecars";
        std::filesystem::create_directories(sidecar_dir);
        app.settings.sidecar_dir = sidecar_dir.string();
        // The close guard's clock: the test's, when it sets one.
        app.settings.clock = [this] {
            std::lock_guard g(clock_lock);
            return clock ? clock() : std::chrono::steady_clock::now();
        };
    }
    ~LauncherFixture() {
        // Nothing the run started may outlive the test.
        launcher::shutdown_app(*app, "fin de la prueba");
        // Threads of the run must not outlive the process's static objects.
        wait_until([this] { return app->tasks_running.load() == 0; }, 60000);
    }

    void set_clock(std::function<std::chrono::steady_clock::time_point()> c) {
        std::lock_guard g(clock_lock);
        clock = std::move(c);
    }
    std::mutex clock_lock;
    std::function<std::chrono::steady_clock::time_point()> clock;

    // Makes the sidecar "backend" the fake backend in `mode`.
    void use_fake_backend(const std::string& mode) {
        std::filesystem::create_symlink(FAKE_BACKEND_PATH, sidecar_dir / "backend");
        platform::env_set("FAKE_BACKEND_MODE", mode);
    }

    // Starts the fake backend in `mode` through the sidecar facility on `port`
    // and hands it to the run as setup does: in the slot, with its output pump.
    pid_t adopt_backend(const std::string& mode, std::uint16_t port, platform::EnvPairs env = {}) {
        use_fake_backend(mode);
        auto cmd = shell::sidecar_command("backend", sidecar_dir.string());
        if (!cmd) return -1;
        cmd->env = {{"PORT", std::to_string(port)}};
        for (auto& e : env) cmd->env.push_back(e);
        auto started = shell::spawn_sidecar(cmd.value());
        if (!started) return -1;
        pid_t pid = started->child->pid();
        app->backend_port.register_port(port);
        {
            std::lock_guard g(app->backend.lock);
            app->backend.value = std::move(started->child);
        }
        auto events = started->events;
        launcher::App* a = &*app;
        launcher::spawn_counted_async(*a, [a, events, port] { launcher::pump_sidecar_events(*a, events, port); });
        return pid;
    }

    // Installs the launcher's three entry points; `with_setup` runs the hook.
    void start_launcher(bool with_setup = true) {
        shell::Hooks hooks = launcher::hooks_for(*app);
        if (!with_setup) hooks.setup = nullptr;
        shell->start(std::move(hooks));
    }

    std::filesystem::path log_file() const { return home.data_dir() / "logs" / "ollama.log"; }
    std::string log() const { return read_text(log_file()); }
    std::vector<std::string> log_lines() const { return test::log_lines(log_file()); }
    bool log_has(const std::string& line) const { return test::log_has(log_file(), line); }
    std::size_t log_count(const std::string& line) const { return test::log_count(log_file(), line); }
    bool wait_log(const std::string& line, int ms = 20000) const { return test::wait_log(log_file(), line, ms); }
};

}  // namespace orv::test
