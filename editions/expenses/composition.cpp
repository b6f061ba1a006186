/*
 * Builds Pennaro's composition from the launcher core with stop_owned_engine as its engine stop,
 * then swaps in setup, page commands and readiness; workers are cleared because setup_app starts
 * its own. compose_pennaro makes one App that is never freed.
 */
#include "editions/expenses/composition.hpp"

#include <utility>

#include "editions/expenses/engine_start.hpp"
#include "editions/expenses/readiness.hpp"
#include "launcher/app.hpp"

namespace orv::expenses {

launcher::Composition pennaro_composition(EngineBootstrap bootstrap) {
    launcher::Composition c = launcher::core_composition({}, stop_owned_engine);
    c.setup = [bootstrap = std::move(bootstrap)](launcher::App& app) { setup_app(app, bootstrap); };
    c.command = handle_command;
    c.mark_backend_ready = mark_backend_ready;
    c.workers.clear();
    return c;
}

shell::Hooks compose_pennaro(shell::Shell& shell, launcher::ProductRun run) {
    // The process ends without destroying it: detached threads may still use it.
    auto* app = new launcher::App(shell, std::move(run), pennaro_composition());
    return launcher::hooks_for(*app);
}

}  // namespace orv::expenses
