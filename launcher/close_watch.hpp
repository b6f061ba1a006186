#pragma once
// The close's bound. Once a run has begun to close (mark_closing), its
// process ends within kCloseBound (launcher/process_stops.hpp) whatever its
// stops and tools do: the watch that the program arms logs what was still in
// progress ("Cierre: no termino en 14 s; quedaba: ...") and ends the process
// with the status of a normal close, 0. The guardian then stops what is left
// of the run's groups, a tool that hangs included, and the lock and the
// channel go with the process, so the next start runs the product.
//
// Nothing the watch does can hold the end: the log is opened when the close
// begins and the last line written by a thread of their own (a log on a
// mount that hangs blocks that thread only), the exit waits at most
// kLastLineWait for that write, and it never touches stdio (a full standard
// error pipe may hold its lock in another thread for good).
//
// Concurrency: the steps in progress live in the run's marks, behind their
// own lock, taken only to add, change, remove or copy one. Two threads may
// note steps at once (the close on the main thread, the backend's output
// task stopping the backend).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "launcher/run.hpp"

namespace orv::launcher {

// How long the end waits for the overdue line to be written.
inline constexpr std::chrono::milliseconds kLastLineWait{500};

// One step of a stop, noted while it lasts, as "<what>" or "<what>: <now>",
// in the product's Spanish: `what` says what it stops ("detener el sidecar
// backend (pid 123)"), and `now` the command or wait it is in ("esperando a
// lsof -iTCP:7860 -sTCP:LISTEN -t").
struct CloseStep {
    CloseStep(const ProductRun& run, std::string what);
    ~CloseStep();
    CloseStep(const CloseStep&) = delete;
    CloseStep& operator=(const CloseStep&) = delete;

    void doing(const std::string& now);

    std::shared_ptr<RunMarks> marks;
    std::uint64_t number = 0;
    std::string what;
};

// The steps in progress, in the order they began.
std::vector<std::string> close_steps_in_progress(const ProductRun& run);

// "Cierre: no termino en 14 s; quedaba: <steps>" in the product's spelling;
// with no step in progress, what was left is the application's own end.
std::string close_overdue_line(const ProductRun& run, const std::vector<std::string>& left);

// Arms the close's bound for this run: the program's body calls it once,
// before any thread copies the run. Pieces of the launcher run without it
// (their tests must never end the test program).
void arm_close_bound(const ProductRun& run);

// Started by the first mark_closing of an armed run: a thread that waits
// out the bound, then logs and ends the process. Nothing when the thread
// cannot be made (the close then runs as long as its own steps take).
void watch_close(const ProductRun& run);

}  // namespace orv::launcher
