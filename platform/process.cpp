#include "platform/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/deadline.hpp"
#include "platform/guardian.hpp"
#include "platform/os_error.hpp"

namespace orv::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Whether the child has ended, without blocking and without reaping it: 1
// once it has, 0 while it runs, -1 (errno set) when it cannot be waited for.
int peek_end(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    return info.si_pid == pid ? 1 : 0;
}

struct Pipe {
    int r = -1, w = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        // Kept above the standard descriptors, so that placing one end on 0, 1
        // or 2 in the child never overwrites another end.
        return lift(r) && lift(w);
    }
    void close_both() {
        close_fd(r);
        close_fd(w);
    }
    static bool lift(int& fd) {
        if (fd > 2) return true;
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return false;
        ::close(fd);
        fd = moved;
        return true;
    }
};

// Everything the child needs between fork and exec, prepared beforehand: the
// child of a threaded process may only make async-signal-safe calls.
struct ChildPlan {
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;  // null: inherit
    std::array<int, 3> piped{-1, -1, -1};  // the pipe end for 0, 1, 2; -1: not piped
    bool null_stdio = false;
    bool new_process_group = false;
    bool end_with_launcher = false;
    // The highest descriptor number that may be open, for a system without
    // close_range (read beforehand: nothing may allocate in the child).
    int fd_limit = 1024;
};

// Every descriptor above the standard three is closed at exec, whatever its
// own flag says: a library of the launcher may have opened one without
// close-on-exec, and a child (the engine may outlive the launcher) must hold
// nothing of the launcher's. The report pipe stays usable until the exec.
void close_above_standard_at_exec(int fd_limit) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd < fd_limit; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Tells the waiting parent why the start failed, and ends the child.
[[noreturn]] void report_and_exit(int report_fd, int err) {
    ssize_t n = ::write(report_fd, &err, sizeof err);
    (void)n;
    ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan, int report_fd, pid_t launcher) {
    auto fail = [report_fd](int err) { report_and_exit(report_fd, err); };
    if (plan.end_with_launcher) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        // The launcher may have ended before the signal was armed.
        if (::getppid() != launcher) ::_exit(127);
    }
    if (plan.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
    static constexpr int kFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
        if (plan.piped[target] >= 0) {
            if (::dup2(plan.piped[target], target) < 0) fail(errno);
        } else if (plan.null_stdio) {
            int fd = ::open("/dev/null", kFlags[target] | O_CLOEXEC);
            if (fd < 0) fail(errno);
            if (fd == target) {
                if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
            } else {
                if (::dup2(fd, target) < 0) fail(errno);
                ::close(fd);
            }
        }
    }
    if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
    close_above_standard_at_exec(plan.fd_limit);
    // The program starts with default signal handling and nothing blocked.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < _NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    report_and_exit(report_fd, errno);
}

// Forks and execs; waits until the program runs or its start failed.
Result<pid_t> start_child(const ChildPlan& plan) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
    const pid_t launcher = ::getpid();
    // Nothing may reach a handler of the launcher in the child before the
    // handlers are reset.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    // vfork: the child borrows the launcher's memory until exec instead of
    // copying its page tables (a window process maps hundreds of MiB), so a
    // short command such as `kill` starts in a fraction of the time. The child
    // only makes system calls on data prepared above, and this thread waits
    // until it has exec'd or failed.
    pid_t pid = ::vfork();
    if (pid == 0) {
        ::close(report[0]);
        run_child(plan, report[1], launcher);
    }
    int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return fail(os_error_text(fork_error));
    }
    int err = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof err)) {
        wait_child(pid);
        return fail(os_error_text(err));
    }
    return pid;
}

// The parent-death signal follows the thread that forked, not the process:
// a child started from a worker thread would be killed when that thread
// ends. Children that end with the launcher are therefore all started by
// this one thread, which lives as long as the process.
class Spawner {
public:
    static Spawner& instance() {
        // Never destroyed: its thread runs until the process ends.
        static Spawner* s = new Spawner();
        return *s;
    }

    Result<pid_t> start(const ChildPlan& plan) {
        Job job{&plan, fail(std::string()), false};
        {
            std::lock_guard g(lock_);
            queue_.push_back(&job);
        }
        wake_.notify_all();
        std::unique_lock g(lock_);
        done_.wait(g, [&] { return job.finished; });
        return std::move(job.result);
    }

private:
    struct Job {
        const ChildPlan* plan;
        Result<pid_t> result;
        bool finished;
    };

    Spawner() {
        std::thread([this] { serve(); }).detach();
    }

    void serve() {
        // Signals for the launcher are handled by its other threads.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        ::pthread_setname_np(::pthread_self(), "orv-spawner");
        for (;;) {
            Job* job;
            {
                std::unique_lock g(lock_);
                wake_.wait(g, [&] { return !queue_.empty(); });
                job = queue_.front();
                queue_.pop_front();
            }
            Result<pid_t> result = start_child(*job->plan);
            {
                std::lock_guard g(lock_);
                job->result = std::move(result);
                job->finished = true;
            }
            done_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job*> queue_;
};

}  // namespace

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string find_in_path(const std::string& name, bool service) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = (service ? service_path() : env_get("PATH")).value_or("/usr/local/bin:/usr/bin:/bin");
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t next = path.find(':', pos);
        if (next == std::string::npos) next = path.size();
        std::string dir = path.substr(pos, next - pos);
        pos = next + 1;
        // An empty entry (a leading, trailing or doubled ':') is no folder at
        // all: reading it as the working folder would run whatever lies there.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return name;
}

Result<Child> spawn_process(const SpawnOptions& options) {
    if (options.argv.empty()) return fail("no program given");
    std::string program = find_in_path(options.argv[0], options.service);
    // A bare name missing from PATH must not run a file of the working folder.
    if (program.find('/') == std::string::npos) return fail(os_error_text(ENOENT));

    Pipe in, out, err;
    if ((options.pipe_stdin && !in.open()) || (options.pipe_stdout && !out.open()) ||
        (options.pipe_stderr && !err.open())) {
        int e = errno;
        in.close_both();
        out.close_both();
        err.close_both();
        return fail(errno_text(e));
    }

    std::vector<std::string> env = env_block(options.extra_env, options.service);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    ChildPlan plan;
    plan.program = program.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    const int child_stdin = options.stdin_fd >= 0 ? options.stdin_fd : (options.pipe_stdin ? in.r : -1);
    plan.piped = {child_stdin, options.pipe_stdout ? out.w : -1, options.pipe_stderr ? err.w : -1};
    plan.null_stdio = options.null_stdio;
    plan.new_process_group = options.new_process_group;
    plan.end_with_launcher = options.end_with_launcher;
    if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        plan.fd_limit = static_cast<int>(std::min<rlim_t>(files.rlim_cur, INT_MAX));
    Result<pid_t> started = options.end_with_launcher ? Spawner::instance().start(plan) : start_child(plan);

    close_fd(in.r);
    close_fd(out.w);
    close_fd(err.w);
    if (!started) {
        in.close_both();
        out.close_both();
        err.close_both();
        return Error{started.error()};
    }
    // A group of ours that must end with the launcher is told to the
    // guardian while its leader cannot have been reaped: its start time is
    // read from a process that is surely ours. A child meant to outlive the
    // launcher is never told.
    if (options.new_process_group && options.end_with_launcher) guard_group_of(started.value());
    Child c;
    c.pid = started.value();
    c.stdin_fd = in.w;
    c.stdout_fd = out.r;
    c.stderr_fd = err.r;
    return c;
}

int wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

std::optional<int> try_wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r == 0) return std::nullopt;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
}

Status wait_child_ended(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return success();
        if (errno == EINTR) continue;
        return fail(errno_text(errno));
    }
}

bool child_ended(pid_t pid) { return peek_end(pid) == 1; }

ExitOf exit_of(int status) {
    if (status != -1 && WIFSIGNALED(status)) return {ExitOf::Kind::Signalled, WTERMSIG(status)};
    if (status != -1 && WIFEXITED(status)) return {ExitOf::Kind::Exited, WEXITSTATUS(status)};
    return {ExitOf::Kind::Other, status};
}

std::string signal_text(int sig) {
    const char* name = sigabbrev_np(sig);
    return std::to_string(sig) + (name ? " (SIG" + std::string(name) + ")" : "");
}

std::string describe_exit(int status) {
    const ExitOf end = exit_of(status);
    switch (end.kind) {
        case ExitOf::Kind::Signalled: return "signal: " + signal_text(end.number);
        case ExitOf::Kind::Exited: return "exit status: " + std::to_string(end.number);
        case ExitOf::Kind::Other: break;
    }
    return "estado " + std::to_string(status);
}

namespace {

using Clock = std::chrono::steady_clock;

// A child whose end the launcher waits for after KILL: beyond this the system
// holds it (a read from a file system that no longer answers) and a thread of
// its own reaps it whenever it ends.
constexpr std::chrono::milliseconds kOverdueReap{2'000};

// True once the child has ended (left unreaped), or when it cannot be waited
// for at all: then there is nothing left to wait for.
bool ended_or_not_ours(pid_t pid) {
    const int end = peek_end(pid);
    return end == 1 || (end < 0 && errno == ECHILD);
}

// A descriptor that becomes readable when the child ends; -1 where the
// system has none, and the wait then looks every few milliseconds.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    return -1;
}

// After a command's normal end: a group with nothing left in it is dropped
// from the guardian's list. One with something still in it stays there, for
// the guardian to stop once the launcher has ended.
void forget_group_if_empty(pid_t pgid) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) unguard_group(pgid);
}

}  // namespace

bool read_child_output(Child& child, CommandOutput& into, Clock::time_point until) {
    std::array<pollfd, 2> fds{{{child.stdout_fd, POLLIN, 0}, {child.stderr_fd, POLLIN, 0}}};
    int open_count = 0;
    for (const auto& f : fds) open_count += f.fd >= 0 ? 1 : 0;
    char buf[65536];
    while (open_count > 0) {
        const int wait_ms = poll_ms_until(until);
        if (wait_ms == 0) break;
        int n = ::poll(fds.data(), fds.size(), wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? into.out : into.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // The pipe is closed below, with the child's own copy.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    close_fd(child.stdout_fd);
    close_fd(child.stderr_fd);
    return open_count == 0;
}

bool wait_child_ended_until(pid_t pid, Clock::time_point until) {
    if (ended_or_not_ours(pid)) return true;
    const int pidfd = open_pidfd(pid);
    bool ended = false;
    for (;;) {
        if ((ended = ended_or_not_ours(pid))) break;
        const int wait_ms = poll_ms_until(until);
        if (wait_ms == 0) break;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            (void)::poll(&p, 1, wait_ms);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 10)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    return ended;
}

void stop_overdue(pid_t leader) {
    if (leader <= 1) return;
    // Unreaped until here, so neither its pid nor its group can belong to
    // anyone else. The child itself too, should it have left its group.
    ::kill(-leader, SIGKILL);
    ::kill(leader, SIGKILL);
    if (wait_child_ended_until(leader, Clock::now() + kOverdueReap)) {
        wait_child(leader);
        return;
    }
    try {
        std::thread([leader] { wait_child(leader); }).detach();
    } catch (const std::system_error&) {
        // Left unreaped: a zombie until the launcher ends, nothing more.
    }
}

Result<int> wait_child_within(pid_t pid, std::chrono::milliseconds bound, std::string_view name) {
    if (!wait_child_ended_until(pid, Clock::now() + bound)) {
        stop_overdue(pid);
        return fail(overdue_text(name, bound));
    }
    const int status = wait_child(pid);
    if (status == -1) return fail(os_cause(ECHILD, false));
    return status;
}

std::string overdue_text(std::string_view name, std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    const std::string amount = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return std::string(name) + " detenido tras " + amount + " sin terminar";
}

std::string overdue_text(const std::vector<std::string>& argv, const CommandOptions& options) {
    return overdue_text(argv.empty() ? std::string_view() : std::string_view(argv.front()), options.bound);
}

Result<CommandOutput> run_command(const std::vector<std::string>& argv, const CommandOptions& options) {
    const auto until = Clock::now() + options.bound;
    SpawnOptions o;
    o.argv = argv;
    o.extra_env = options.extra_env;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    o.null_stdio = true;
    // A group of its own: a bound that passes stops the command with
    // whatever it started, and nothing it started is left holding the output.
    o.new_process_group = true;
    auto started = spawn_process(o);
    if (!started) return Error{started.error()};
    Child c = started.value();
    CommandOutput result;
    const bool whole = read_child_output(c, result, until);
    if (!whole || !wait_child_ended_until(c.pid, until)) {
        stop_overdue(c.pid);
        CommandOutput stopped;
        stopped.overdue = true;
        return stopped;
    }
    const int status = wait_child(c.pid);
    forget_group_if_empty(c.pid);
    result.exit_code = (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace orv::platform
