#pragma once
// Runs the GTK shell in this process with the test pages, and lets a driver
// thread act on it: the GTK loop stays on the main thread as in the program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manifest/manifest.hpp"
#include "shell/gtk_shell.hpp"
#include "tests/support/temp_home.hpp"

namespace orv::manifest {
const AssetTable& window_test_assets();
}

namespace orv::test {

struct SeenEvent {
    shell::RunEvent::Kind kind;
    std::string label;
    int code = 0;
};

class GtkHarness {
public:
    static constexpr auto kWait = std::chrono::seconds(60);

    // A HOME of its own unless the test keeps one across several shells.
    std::optional<TempHome> home;
    shell::GtkShell shell;
    // Page commands the launcher side answers; default: "echo" returns its arguments.
    std::function<bool(shell::Command&)> on_command = [](shell::Command& c) {
        if (c.name != "echo") return false;
        c.resolve(c.args);
        return true;
    };
    // Extra handling of run events (after they are recorded), on the main thread.
    std::function<void(const shell::RunEvent&)> on_run_event;

    explicit GtkHarness(const manifest::Manifest& m = manifest::tallyra_manifest(), bool own_home = true) {
        if (own_home) home.emplace();
        init = shell::gtk_shell_init();
        if (init) init = shell.build(manifest::build_app_context(m, manifest::window_test_assets()));
    }

    // Runs the shell; `driver` runs on its own thread. When it returns the
    // application is asked to exit (if it has not already).
    int run(const std::function<void()>& driver) {
        EXPECT_TRUE(init.ok()) << (init.ok() ? "" : init.error());
        if (!init) return -1;
        shell.set_load_finished_observer([this](const std::string& uri) {
            std::lock_guard g(lock);
            loads.push_back(uri);
            cv.notify_all();
        });
        shell::Hooks hooks;
        hooks.setup = [this] {
            std::lock_guard g(lock);
            ++setup_calls;
        };
        hooks.on_command = [this](shell::Command& c) {
            {
                std::lock_guard g(lock);
                commands.push_back(c.name);
            }
            return on_command(c);
        };
        hooks.on_run_event = [this](const shell::RunEvent& e) {
            {
                std::lock_guard g(lock);
                events.push_back({e.kind, e.label, e.exit_code});
                cv.notify_all();
            }
            if (on_run_event) on_run_event(e);
        };
        std::thread t([&] {
            driver();
            shell.exit(0);
        });
        int code = shell.run(std::move(hooks));
        {
            std::lock_guard g(lock);
            loop_done = true;
            cv.notify_all();
        }
        t.join();
        return code;
    }

    // ---- driver side

    // Runs `fn` on the main thread and waits for it; false when the loop ended.
    bool on_main(const std::function<void()>& fn) {
        auto done = std::make_shared<std::promise<void>>();
        auto f = done->get_future();
        shell.run_on_main([fn, done] {
            fn();
            done->set_value();
        });
        for (auto waited = std::chrono::milliseconds(0); waited < kWait; waited += std::chrono::milliseconds(100)) {
            if (f.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) return true;
            std::lock_guard g(lock);
            if (loop_done) break;
        }
        ADD_FAILURE() << "el hilo principal no respondió";
        return false;
    }

    size_t load_count() {
        std::lock_guard g(lock);
        return loads.size();
    }

    // Waits for a finished load, after the first `after` ones, of an address
    // beginning with `prefix`.
    bool wait_load(const std::string& prefix, size_t after = 0) {
        std::unique_lock g(lock);
        bool ok = cv.wait_for(g, kWait, [&] {
            if (loop_done) return true;
            for (size_t i = after; i < loads.size(); ++i)
                if (loads[i].rfind(prefix, 0) == 0) return true;
            return false;
        });
        for (size_t i = after; ok && i < loads.size(); ++i)
            if (loads[i].rfind(prefix, 0) == 0) return true;
        ADD_FAILURE() << "no terminó la carga de " << prefix;
        return false;
    }

    struct Js {
        bool ok = false;
        std::string text;
    };
    // Runs `body` as an async function in the page and waits for its result.
    Js js(const std::string& body) {
        auto result = std::make_shared<std::promise<Js>>();
        auto f = result->get_future();
        shell.run_on_main([this, body, result] {
            shell.run_script(body, [result](bool ok, std::string text) { result->set_value({ok, std::move(text)}); });
        });
        if (f.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "el script no terminó: " << body;
            return {};
        }
        return f.get();
    }

    bool wait_events(const std::function<bool(const std::vector<SeenEvent>&)>& pred) {
        std::unique_lock g(lock);
        bool ok = cv.wait_for(g, kWait, [&] { return pred(events) || loop_done; }) && pred(events);
        if (!ok) ADD_FAILURE() << "no llegaron los eventos esperados";
        return ok;
    }

    std::vector<SeenEvent> seen_events() {
        std::lock_guard g(lock);
        return events;
    }
    std::vector<std::string> seen_commands() {
        std::lock_guard g(lock);
        return commands;
    }
    int setup_count() {
        std::lock_guard g(lock);
        return setup_calls;
    }

    Status init = success();

private:
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> loads;
    std::vector<SeenEvent> events;
    std::vector<std::string> commands;
    int setup_calls = 0;
    bool loop_done = false;
};

// Direct children of this process that belong to a web view.
inline std::vector<int> web_view_children_of_self() {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
        std::string comm = stat.substr(open + 1, close - open - 1);
        long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid == ::getpid() && stat[close + 2] != 'Z' && comm.rfind("WebKit", 0) == 0) out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace orv::test
