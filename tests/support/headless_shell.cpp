/*
 * Stands in for a windowed Shell. One thread, main_, drains a FIFO task queue guarded by lock_ and
 * cv_. run_on_main only enqueues, while on_main_sync enqueues and blocks on a promise, so the
 * deliver_* methods run the hooks on that thread and return afterwards. Window calls only append
 * records under a second mutex, record_lock_; tests read these back as copies, and navigate
 * signals record_cv_ for wait_for_navigation.
 */
#include "tests/support/headless_shell.hpp"

#include <chrono>
#include <future>

#include "core/json_text.hpp"

namespace orv::shell {

// loop() touches only lock_, cv_, tasks_ and stopping_, which the header declares before main_, so
// they exist before the thread starts.
HeadlessShell::HeadlessShell() : main_([this] { loop(); }) {}

// The async threads are swapped out under the lock, then joined without holding it.
HeadlessShell::~HeadlessShell() {
    {
        std::lock_guard g(lock_);
        stopping_ = true;
    }
    cv_.notify_all();
    main_.join();
    std::vector<std::thread> async;
    {
        std::lock_guard g(lock_);
        async.swap(async_);
    }
    for (auto& t : async) t.join();
}

void HeadlessShell::loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock g(lock_);
            cv_.wait(g, [&] { return stopping_ || !tasks_.empty(); });
            // The loop ends only when stopping is set and the queue is empty, so tasks queued
            // before destruction still run.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // The task runs outside the lock, so it can call run_on_main itself without deadlocking.
        task();
    }
}

void HeadlessShell::start(Hooks hooks) {
    // hooks_ is written on the caller's thread; the queue's lock orders that write before the main
    // thread reads it.
    hooks_ = std::move(hooks);
    on_main_sync([this] {
        if (hooks_.setup) hooks_.setup();
    });
}

void HeadlessShell::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    std::string text = compact_json(payload);
    std::lock_guard g(record_lock_);
    emitted_.push_back({event, std::move(text)});
}

void HeadlessShell::run_on_main(std::function<void()> task) {
    {
        std::lock_guard g(lock_);
        tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
}

// The thread starts at once and is joined only by the destructor.
void HeadlessShell::spawn_async(std::function<void()> task) {
    std::lock_guard g(lock_);
    async_.emplace_back(std::move(task));
}

bool HeadlessShell::has_window(const std::string& label) {
    std::lock_guard g(record_lock_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second;
}

Status HeadlessShell::navigate(const std::string& label, const std::string& url) {
    std::lock_guard g(record_lock_);
    // While an error is set, each navigate fails and records nothing; setting an empty string
    // restores success.
    if (!navigate_error_.empty()) return fail(navigate_error_);
    navigations_.push_back(label + " " + url);
    record_cv_.notify_all();
    return success();
}

void HeadlessShell::show(const std::string& label) {
    std::lock_guard g(record_lock_);
    window_calls_.push_back("show " + label);
}

void HeadlessShell::set_focus(const std::string& label) {
    std::lock_guard g(record_lock_);
    window_calls_.push_back("focus " + label);
}

void HeadlessShell::exit(int code) {
    std::lock_guard g(record_lock_);
    exit_code_ = code;
}

// Must not be called from the main thread: the task would queue behind the caller and never run.
// Capturing by reference is fine because this waits.
void HeadlessShell::on_main_sync(const std::function<void()>& task) {
    std::promise<void> done;
    run_on_main([&] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

// The queue is FIFO, so this returns only after every task queued before it has run.
void HeadlessShell::flush_main() { on_main_sync([] {}); }

bool HeadlessShell::deliver_close_requested(const std::string& label) {
    bool prevented = false;
    RunEvent e;
    e.kind = RunEvent::Kind::CloseRequested;
    e.label = label;
    // prevent_close refers to a local, so it counts only when the hook calls it during this
    // delivery.
    e.prevent_close = [&] { prevented = true; };
    on_main_sync([&] {
        if (hooks_.on_run_event) hooks_.on_run_event(e);
    });
    return prevented;
}

void HeadlessShell::deliver_run_event(RunEvent event) {
    on_main_sync([&] {
        if (hooks_.on_run_event) hooks_.on_run_event(event);
    });
}

HeadlessShell::Answer HeadlessShell::deliver_command(const std::string& name, const nlohmann::json& args) {
    Answer a;
    on_main_sync([&] {
        Command c;
        c.name = name;
        c.args = args;
        // `a` holds whatever resolve or reject set last while the hook ran.
        c.resolve = [&](nlohmann::ordered_json v) {
            a.ok = true;
            a.json = v.dump();
        };
        c.reject = [&](std::string e) {
            a.ok = false;
            a.error = std::move(e);
        };
        a.handled = hooks_.on_command && hooks_.on_command(c);
        // When there is no command hook, or it returns false, the answer is unhandled with this
        // error text.
        if (!a.handled) a.error = "comando no atendido: " + name;
    });
    return a;
}

void HeadlessShell::destroy_window(const std::string& label) {
    std::lock_guard g(record_lock_);
    // The label is marked false rather than erased, so has_window reports false for it.
    windows_[label] = false;
}

void HeadlessShell::set_navigate_error(const std::string& error) {
    std::lock_guard g(record_lock_);
    navigate_error_ = error;
}

std::vector<HeadlessShell::Emitted> HeadlessShell::emitted() {
    std::lock_guard g(record_lock_);
    return emitted_;
}

std::vector<std::string> HeadlessShell::navigations() {
    std::lock_guard g(record_lock_);
    return navigations_;
}

std::vector<std::string> HeadlessShell::window_calls() {
    std::lock_guard g(record_lock_);
    return window_calls_;
}

std::optional<int> HeadlessShell::exit_code() {
    std::lock_guard g(record_lock_);
    return exit_code_;
}

bool HeadlessShell::wait_for_navigation(const std::function<bool(const std::vector<std::string>&)>& pred, int ms) {
    std::unique_lock g(record_lock_);
    // pred runs under record_lock_; the wait returns false if it still fails after `ms`
    // milliseconds.
    return record_cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(navigations_); });
}

}  // namespace orv::shell
