#include "launcher/close_watch.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "launcher/process_stops.hpp"
#include "launcher/status.hpp"

namespace orv::launcher {

CloseStep::CloseStep(const ProductRun& run, std::string step) : marks(run.marks), what(std::move(step)) {
    if (!marks) return;
    std::lock_guard g(marks->close_steps_lock);
    number = ++marks->close_steps_begun;
    marks->close_steps[number] = what;
}

CloseStep::~CloseStep() {
    if (!marks) return;
    std::lock_guard g(marks->close_steps_lock);
    marks->close_steps.erase(number);
}

void CloseStep::doing(const std::string& now) {
    if (!marks) return;
    std::lock_guard g(marks->close_steps_lock);
    marks->close_steps[number] = what + ": " + now;
}

std::vector<std::string> close_steps_in_progress(const ProductRun& run) {
    std::vector<std::string> steps;
    if (!run.marks) return steps;
    std::lock_guard g(run.marks->close_steps_lock);
    for (const auto& [number, text] : run.marks->close_steps) steps.push_back(text);
    return steps;
}

std::string close_overdue_line(const ProductRun& run, const std::vector<std::string>& left) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(kCloseBound).count();
    std::string line = spelled(run, "Cierre: no termino en ", "Cierre: no terminó en ") + std::to_string(seconds) +
                       " s; quedaba: ";
    if (left.empty()) return line + spelled(run, "el fin de la aplicacion", "el fin de la aplicación");
    for (std::size_t i = 0; i < left.size(); ++i) line += (i ? "; " : "") + left[i];
    return line;
}

void arm_close_bound(const ProductRun& run) {
    if (run.marks) run.marks->close_bound_armed.store(true, std::memory_order_release);
}

void watch_close(const ProductRun& run) {
    const auto until = std::chrono::steady_clock::now() + kCloseBound;
    try {
        std::thread([run, until] {
            // Signals for the launcher are handled by its other threads.
            sigset_t all;
            sigfillset(&all);
            ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
            ::pthread_setname_np(::pthread_self(), "orv-closewatch");
            std::this_thread::sleep_until(until);
            log_line(run, close_overdue_line(run, close_steps_in_progress(run)));
            std::fflush(nullptr);
            // The status of a normal close; nothing of the process is torn
            // down under the threads still in it.
            ::_exit(0);
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace orv::launcher
