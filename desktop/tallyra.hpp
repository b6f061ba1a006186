#pragma once
// Tallyra's composition: the launcher core with Tallyra's engine bootstrap and
// engine stop.
#include "launcher/composition.hpp"
#include "launcher/run.hpp"
#include "shell/shell.hpp"

namespace orv::desktop {

launcher::Composition tallyra_composition();

// Builds Tallyra's application state on `shell` for `run` (kept until the
// process ends) and gives its hooks.
shell::Hooks compose_tallyra(shell::Shell& shell, launcher::ProductRun run);

}  // namespace orv::desktop
