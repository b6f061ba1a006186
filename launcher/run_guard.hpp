#pragma once
// The guardian of the product's run (platform/guardian.hpp) as the launcher
// keeps it: started first thing, watched, replaced when it dies, and what is
// left of the run's process groups stopped at an orderly close, each said in
// the log in the product's own spelling.
#include <chrono>
#include <string>

#include "launcher/run.hpp"
#include "platform/guardian.hpp"

namespace orv::launcher {

// Starts the guardian and watches it from a thread of its own. Call it first
// thing, before any child is started. Without a guardian the launcher still
// runs: only that safety net is missing, and the log says so.
void keep_guardian(const ProductRun& run);

// The log line of what the watch reports, in the product's spelling.
std::string guardian_news_line(const Product& product, const platform::GuardianNews& news);

// After the product's own stops: what is left of the run's process groups
// is stopped (TERM, up to `pause`, KILL), and the log says how many processes
// there were. Nothing is waited for, and nothing said, when nothing is left.
void stop_rest_of_run(const ProductRun& run, std::chrono::milliseconds pause = std::chrono::milliseconds(400));

}  // namespace orv::launcher
