#include "desktop/tallyra.hpp"

#include "engine/bootstrap.hpp"
#include "engine/stop.hpp"
#include "launcher/app.hpp"

namespace orv::desktop {

launcher::Composition tallyra_composition() {
    return launcher::core_composition(engine::bootstrap_thread, engine::kill_ollama_child);
}

shell::Hooks compose_tallyra(shell::Shell& shell, launcher::ProductRun run) {
    // The process ends without destroying it: detached threads may still use it.
    auto* app = new launcher::App(shell, std::move(run), tallyra_composition());
    return launcher::hooks_for(*app);
}

}  // namespace orv::desktop
