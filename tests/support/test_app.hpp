#pragma once
// A launcher application handle for tests, made on first use, so a test can
// set the run's settings and composition first (an App's run never changes
// once it exists).
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/app.hpp"
#include "launcher/product.hpp"
#include "launcher/run.hpp"

namespace orv::test {

// Keeps `object` until the process ends (it is never freed, yet stays
// reachable, so a leak check does not count it).
template <class T>
T* keep_until_exit(T* object) {
    static std::mutex lock;
    static auto* kept = new std::vector<const void*>();
    std::lock_guard g(lock);
    kept->push_back(object);
    return object;
}

class LazyApp {
public:
    explicit LazyApp(shell::Shell& shell, launcher::Composition composition = {},
                     const launcher::Product& product = launcher::tallyra_product())
        : product(&product), settings(launcher::product_settings(product)), ops(std::move(composition)),
          shell_(shell) {}
    ~LazyApp() {
        if (!keep_alive) delete app_;
    }
    LazyApp(const LazyApp&) = delete;
    LazyApp& operator=(const LazyApp&) = delete;

    const launcher::Product* product;
    launcher::RunSettings settings;   // read when the handle is made
    launcher::Composition ops;        // read when the handle is made
    // What the program found at start about its data folder (read when the
    // handle is made); none: the folder is fine.
    std::optional<std::string> data_folder_problem;
    // Left alive at the end: detached threads of the run may still hold it
    // while the test process ends.
    bool keep_alive = false;

    operator launcher::App&() { return get(); }
    launcher::App& operator*() { return get(); }
    launcher::App* operator->() { return &get(); }
    // Threads of one test may make the first use at once (a bootstrap thread
    // and the test's own wait): the handle is made once.
    launcher::App& get() {
        std::lock_guard g(lock_);
        if (!app_) {
            launcher::ProductRun run = launcher::make_run(*product, settings);
            run.data_folder_problem = data_folder_problem;
            app_ = new launcher::App(shell_, std::move(run), ops);
            if (keep_alive) keep_until_exit(app_);
        }
        return *app_;
    }
    bool made() const {
        std::lock_guard g(lock_);
        return app_ != nullptr;
    }
    // The next use makes a new handle; the current one is kept alive or deleted
    // as `keep_alive` says.
    void renew() {
        std::lock_guard g(lock_);
        if (!keep_alive) delete app_;
        app_ = nullptr;
    }

private:
    shell::Shell& shell_;
    mutable std::mutex lock_;
    launcher::App* app_ = nullptr;
};

}  // namespace orv::test
