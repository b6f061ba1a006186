#pragma once
// The body of every program's `main`: the shell, the managed state, the
// application context on its own thread, then the event loop.
#include <string>

#include "launcher/app.hpp"
#include "launcher/product.hpp"
#include "manifest/manifest.hpp"
#include "shell/shell.hpp"

namespace orv::desktop {

// The three entry points a program installs into the shell.
struct Lifecycle {
    void (*setup)(launcher::App&);
    bool (*command)(launcher::App&, shell::Command&);
    void (*run_event)(launcher::App&, const shell::RunEvent&);
    // Told of every finished main-frame load (the benchmark's probe uses it).
    void (*load_finished)(const std::string& uri) = nullptr;
};

// Tallyra's: setup_app, handle_command and handle_run_event of the launcher core.
Lifecycle core_lifecycle();

// Never returns: the process ends with the event loop's exit code.
[[noreturn]] void run_launcher(const launcher::Product& product, const manifest::Manifest& manifest,
                               const manifest::AssetTable& assets, Lifecycle lifecycle = core_lifecycle());

}  // namespace orv::desktop
