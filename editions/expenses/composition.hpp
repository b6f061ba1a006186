#pragma once
// Pennaro's composition: the launcher core with Pennaro's setup hook, engine
// bootstrap, readiness, page commands and engine stop swapped in.
#include "editions/expenses/bootstrap.hpp"
#include "editions/expenses/setup.hpp"
#include "launcher/composition.hpp"
#include "launcher/run.hpp"
#include "shell/shell.hpp"

namespace orv::expenses {

// Its setup hook starts its three workers itself (the engine bootstrap takes
// the engine port as well), so the composition lists none.
launcher::Composition pennaro_composition(EngineBootstrap bootstrap = bootstrap_thread);

// Builds Pennaro's application state on `shell` for `run` (kept until the
// process ends) and gives its hooks.
shell::Hooks compose_pennaro(shell::Shell& shell, launcher::ProductRun run);

}  // namespace orv::expenses
