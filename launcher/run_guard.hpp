#pragma once
// The guardian of the product's run (platform/guardian.hpp) as the launcher
// keeps it: started first thing, watched, replaced when it dies, and the
// rest of the run's tree stopped at an orderly close, each said in the log
// in the product's own spelling.
#include <chrono>

#include "launcher/run.hpp"

namespace orv::launcher {

// Makes the launcher the subreaper of its tree, starts the guardian and
// watches it from a thread of its own. Call it first thing, before any child
// is started. Without a guardian the launcher still runs: only that safety
// net is missing, and the log says so.
void keep_guardian(const ProductRun& run);

// After the product's own stops: what is left of the run's tree outside the
// launcher's own group is stopped (TERM, up to `pause`, KILL), and the log
// says how many there were. Nothing is waited for when nothing is left.
void stop_rest_of_run(const ProductRun& run, std::chrono::milliseconds pause = std::chrono::milliseconds(400));

}  // namespace orv::launcher
