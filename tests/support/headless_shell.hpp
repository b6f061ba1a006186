#pragma once
// A shell without a display: a main thread that runs queued tasks in order,
// like an event loop, and records what the launcher asked of the window.
// Tests deliver run events and page commands through it.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.hpp"

namespace orv::shell {

class HeadlessShell : public Shell {
public:
    HeadlessShell();
    ~HeadlessShell() override;

    // Installs the hooks and runs the setup hook on the main thread; returns
    // once it has run.
    void start(Hooks hooks);

    void emit(const std::string& event, const nlohmann::ordered_json& payload) override;
    void run_on_main(std::function<void()> task) override;
    void spawn_async(std::function<void()> task) override;
    bool has_window(const std::string& label) override;
    Status navigate(const std::string& label, const std::string& url) override;
    void show(const std::string& label) override;
    void set_focus(const std::string& label) override;
    void exit(int code) override;

    // Test side. Each runs on the main thread and returns when it has run.
    // Returns true when the close was prevented.
    bool deliver_close_requested(const std::string& label = "main");
    void deliver_run_event(RunEvent event);
    struct Answer {
        bool handled = false;
        bool ok = false;
        std::string json;    // resolve: the JSON text
        std::string error;   // reject: the text
    };
    Answer deliver_command(const std::string& name, const nlohmann::json& args = nlohmann::json::object());
    // Runs `task` on the main thread and waits for it.
    void on_main_sync(const std::function<void()>& task);

    // The window "main" goes away (navigations then fail to find it).
    void destroy_window(const std::string& label = "main");
    void set_navigate_error(const std::string& error);

    struct Emitted {
        std::string event;
        std::string payload_json;
    };
    std::vector<Emitted> emitted();
    std::vector<std::string> navigations();     // "label url"
    std::vector<std::string> window_calls();    // "show main", "focus main"
    std::optional<int> exit_code();
    // Waits until `pred` holds over the recorded navigations, up to `ms`.
    bool wait_for_navigation(const std::function<bool(const std::vector<std::string>&)>& pred, int ms);
    // Runs every task queued so far on the main thread before returning.
    void flush_main();

private:
    void loop();

    std::mutex lock_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread main_;
    std::vector<std::thread> async_;
    Hooks hooks_;

    std::mutex record_lock_;
    std::condition_variable record_cv_;
    std::vector<Emitted> emitted_;
    std::vector<std::string> navigations_;
    std::vector<std::string> window_calls_;
    std::map<std::string, bool> windows_{{"main", true}};
    std::string navigate_error_;
    std::optional<int> exit_code_;
};

}  // namespace orv::shell
