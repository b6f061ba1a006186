#include "launcher/close_watch.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "launcher/process_stops.hpp"
#include "launcher/status.hpp"
#include "platform/files.hpp"

namespace orv::launcher {
namespace {

// The overdue line, from the watch to the thread that writes it, and that
// thread's word that the write has returned.
struct LastLine {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<std::string> line;
    bool written = false;
};

// Signals for the launcher are handled by its other threads.
void quiet_thread(const char* name) {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), name);
}

// The log as log_line opens it (a FIFO put in its place fails at once
// instead of waiting for a reader); -1 when it cannot be opened or is no
// plain file. On a mount that hangs, this open is what hangs.
int open_log(const ProductRun& run) {
    const std::string dir = log_folder(run);
    if (::access(dir.c_str(), F_OK) != 0) platform::create_dir_all(dir);
    const std::string path = platform::join_path(dir, "ollama.log");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Opens the log, waits for the line, appends it (one write, as log_line does)
// and says so. Any of these may block for good; only this thread waits.
void write_last_line(const ProductRun& run, LastLine& last) {
    const int fd = open_log(run);
    std::unique_lock g(last.lock);
    last.changed.wait(g, [&] { return last.line.has_value(); });
    const std::string text = *last.line + "\n";
    g.unlock();
    for (std::size_t done = 0; fd >= 0 && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    g.lock();
    last.written = true;
    last.changed.notify_all();
}

}  // namespace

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
            quiet_thread("orv-closewatch");
            // The log is opened now, while the close is young; the line is
            // written when the bound has passed.
            auto last = std::make_shared<LastLine>();
            try {
                std::thread([run, last] {
                    quiet_thread("orv-closeline");
                    write_last_line(run, *last);
                }).detach();
            } catch (const std::system_error&) {
                last.reset();
            }
            std::this_thread::sleep_until(until);
            if (last) {
                std::string line = close_overdue_line(run, close_steps_in_progress(run));
                std::unique_lock g(last->lock);
                last->line = std::move(line);
                last->changed.notify_all();
                last->changed.wait_for(g, kLastLineWait, [&] { return last->written; });
            }
            // The status of a normal close. Nothing of the process is torn
            // down under the threads still in it, and no stdio stream is
            // flushed: one may be stuck in another thread with its lock held.
            ::_exit(0);
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace orv::launcher
