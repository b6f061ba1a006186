#pragma once
// The body of every program's `main`: the product's one-launcher lock, the
// shell, the program's own state and hooks, the application context on its
// own thread, then the event loop.
#include <functional>
#include <string>

#include "launcher/product.hpp"
#include "launcher/run.hpp"
#include "manifest/manifest.hpp"
#include "shell/shell.hpp"

namespace orv::desktop {

struct Program {
    const manifest::Manifest* manifest = nullptr;
    const manifest::AssetTable* assets = nullptr;
    const launcher::Product* product = nullptr;
    // Builds the program's state on the shell for the run (it lives until the
    // process ends) and gives the hooks that run it.
    std::function<shell::Hooks(shell::Shell&, launcher::ProductRun)> compose;
    // Told of every finished main-frame load (the benchmark's probe uses it).
    std::function<void(const std::string& uri)> load_finished;
};

// Never returns: the process ends with the event loop's exit code.
[[noreturn]] void run_launcher(const Program& program);

}  // namespace orv::desktop
