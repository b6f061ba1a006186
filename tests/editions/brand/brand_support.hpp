#pragma once
// What Chorvin's tests share: a temporary HOME, a headless shell with
// Chorvin's application handle (made on first use, so a test can change the
// run's settings first), the emitted status records, the log, the fake engine
// and the fake backend.
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "editions/brand/processes.hpp"
#include "editions/brand/state.hpp"
#include "launcher/config.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/product.hpp"
#include "launcher/run.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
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
inline std::string fake_ollama_dir() { return std::filesystem::path(fake_ollama_path()).parent_path().string(); }

// A program the test started and reaps; killed (with its group) at the end.
struct TestChild {
    pid_t pid = -1;
    TestChild() = default;
    explicit TestChild(pid_t p) : pid(p) {}
    TestChild(TestChild&& o) noexcept : pid(o.pid) { o.pid = -1; }
    TestChild& operator=(TestChild&& o) noexcept {
        std::swap(pid, o.pid);
        return *this;
    }
    ~TestChild() { stop(); }
    void stop() {
        if (pid > 1) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            platform::wait_child(pid);
        }
        pid = -1;
    }
    // True once it has ended (and is reaped now).
    bool ended() {
        if (pid <= 1) return true;
        if (platform::try_wait_child(pid)) {
            pid = -1;
            return true;
        }
        return false;
    }
};

inline TestChild start_program(std::vector<std::string> argv, platform::EnvPairs env = {}, bool own_group = true) {
    platform::SpawnOptions o;
    o.argv = std::move(argv);
    o.extra_env = std::move(env);
    o.new_process_group = own_group;
    o.null_stdio = true;
    auto c = platform::spawn_process(o);
    return TestChild(c ? c->pid : -1);
}

// Starts a program that is not the test's child (its first parent ends at
// once), leading a process group of its own: an engine that an earlier
// launcher started and left behind. Gives its pid.
inline pid_t start_detached(const std::vector<std::string>& argv, const platform::EnvPairs& env = {}) {
    std::vector<std::string> args = argv, vars = platform::env_block(env);
    std::vector<char*> a, e;
    for (auto& s : args) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : vars) e.push_back(s.data());
    e.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t middle = ::fork();
    if (middle == 0) {
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::setpgid(0, 0);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
        (void)!::write(fds[1], &grandchild, sizeof grandchild);
        ::_exit(0);
    }
    ::close(fds[1]);
    pid_t pid = -1;
    if (::read(fds[0], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) pid = -1;
    ::close(fds[0]);
    platform::wait_child(middle);
    return pid;
}

// A detached program, killed with its group at the end of the test.
struct Detached {
    pid_t pid = -1;
    explicit Detached(pid_t p) : pid(p) {}
    ~Detached() {
        if (pid > 1 && platform::pid_exists(pid)) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
        }
    }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;
};

struct BrandWorld;
bool any_of_log(const BrandWorld& w, const std::string& prefix);

struct BrandWorld {
    TempHome home;
    // Left alive at the end on purpose: detached threads of the run may still
    // hold the shell and the handle while the test process ends.
    shell::HeadlessShell* shell = keep_until_exit(new shell::HeadlessShell());
    launcher::RunSettings settings = launcher::product_settings(launcher::chorvin_product());
    // What the program found at start about its data folder (read when the
    // handle is made).
    std::optional<std::string> data_folder_problem;

    BrandWorld() {
        settings.pacing.divisor = 50;
        settings.memory_bytes = 16.0 * 1073741824.0;
        settings.download_sources.clear();
        sidecar_dir = home.root / "sidecars";
        std::filesystem::create_directories(sidecar_dir);
        settings.sidecar_dir = sidecar_dir.string();
        settings.clock = [this] {
            std::lock_guard g(clock_lock);
            return clock ? clock() : std::chrono::steady_clock::now();
        };
        platform::env_unset("FAKE_OLLAMA_SCENARIO");
        platform::env_unset("OLLAMA_HOST");
        platform::env_unset("OLLAMA_MODELS");
        // No engine on the search path unless a test puts one there.
        platform::env_set("PATH", "/usr/bin:/bin");
    }

    ~BrandWorld() {
        if (!app_) return;
        // Nothing the run started may outlive the test.
        brand::shutdown_services(*app_);
        wait_until([this] { return app_->tasks_running.load() == 0; }, 60000);
    }

    brand::BrandApp& app() {
        if (!app_) {
            launcher::ProductRun run = launcher::make_run(launcher::chorvin_product(), settings);
            run.data_folder_problem = data_folder_problem;
            app_ = keep_until_exit(new brand::BrandApp(*shell, std::move(run)));
        }
        return *app_;
    }
    brand::BrandApp* operator->() { return &app(); }

    void set_clock(std::function<std::chrono::steady_clock::time_point()> c) {
        std::lock_guard g(clock_lock);
        clock = std::move(c);
    }

    std::filesystem::path data_dir() const { return home.data_dir("Chorvin"); }
    std::filesystem::path ollama_dir() const { return data_dir() / "ollama"; }
    std::filesystem::path owned_pid() const { return ollama_dir() / "owned.pid"; }
    std::filesystem::path file(const std::string& name) const { return home.root / name; }

    std::filesystem::path log_file() const { return data_dir() / "logs" / "ollama.log"; }
    std::vector<std::string> log() const { return log_lines(log_file()); }
    bool log_has(const std::string& line) const { return test::log_has(log_file(), line); }
    std::size_t log_count(const std::string& line) const { return test::log_count(log_file(), line); }
    bool wait_log(const std::string& line, int ms = 20000) const { return test::wait_log(log_file(), line, ms); }

    std::vector<json> statuses() { return emitted_statuses(*shell); }
    json last_status() {
        auto all = statuses();
        return all.empty() ? json() : all.back();
    }

    // Writes the fake engine's scenario and names it in the launcher's environment.
    std::string scenario(json s) { return write_scenario(home.root, std::move(s)); }
    // The fake engine's report of its start (waits for the file to appear).
    json report(const std::string& name = "report.json") const { return read_report(home.root, name, 10000); }

    // The engine in `app().ollama`, if any.
    std::optional<brand::OwnedOllama> owned() {
        std::lock_guard g(app().ollama.lock);
        return app().ollama.value;
    }

    std::filesystem::path sidecar_dir;
    std::mutex clock_lock;
    std::function<std::chrono::steady_clock::time_point()> clock;

private:
    brand::BrandApp* app_ = nullptr;
};

inline bool any_of_log(const BrandWorld& w, const std::string& prefix) { return any_line_starts_with(w.log(), prefix); }

}  // namespace orv::test
