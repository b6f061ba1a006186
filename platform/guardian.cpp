#include "platform/guardian.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process_table.hpp"

extern char** environ;

namespace orv::platform {
namespace {

// The launcher's side of its guardian, one per process: the connection, the
// guardian's pid, and the run's groups, which the close's last step and a
// replacement need. Its lock is held while a message is sent, so that a
// replacement never misses one.
struct GuardianLink {
    std::mutex lock;
    int fd = -1;        // -1 while there is no guardian
    pid_t pid = -1;
    GroupTable groups;
};

GuardianLink& link() {
    // Never destroyed: the watch thread uses it until the process ends.
    static GuardianLink* l = new GuardianLink();
    return *l;
}

void send_locked(GuardianLink& l, const std::string& text) {
    if (l.fd < 0) return;
    // Never blocks the launcher, and a guardian that is gone raises no SIGPIPE.
    (void)::send(l.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::string add_message(pid_t pgid, std::uint64_t start) {
    return "add " + std::to_string(pgid) + " " + std::to_string(start) + "\n";
}

std::string guardian_beside_self() {
    const std::string folder = own_executable_folder();
    return folder.empty() ? std::string() : join_path(folder, "orv-guardian");
}

struct Spawned {
    int fd = -1;
    pid_t pid = -1;
};

// The descriptor the guardian gets its end of the connection on: the first
// above the standard three, and nothing of the launcher's above it.
constexpr int kGuardianFd = 3;

// posix_spawn of the guardian with its end of a new connection. The words
// of a failure name no product and take the product's spelling.
Result<Spawned> spawn_guardian(const GuardianOptions& options) {
    const std::string program = options.program.empty() ? guardian_beside_self() : options.program;
    if (program.empty() || ::access(program.c_str(), X_OK) != 0)
        return fail("falta el programa " + (program.empty() ? std::string("orv-guardian") : program));

    int fds[2];
    // Message boundaries are kept, and each side sees the end of the
    // connection once the other has ended. Close-on-exec keeps the launcher's
    // end out of every program it starts: a copy there would hold the
    // connection open past the launcher's end.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return fail("no se pudo crear su canal: " + os_cause(errno, options.accents));

    std::vector<std::string> args = {program, std::to_string(kGuardianFd), std::to_string(options.pause.count())};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The guardian's end, and only it, is passed on: a library of the
    // launcher may have opened a descriptor without close-on-exec, and the
    // guardian outlives the launcher. A dup2 onto itself (when the end
    // already has that number) clears close-on-exec there only.
    posix_spawn_file_actions_adddup2(&actions, fds[1], kGuardianFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kGuardianFd + 1);
    // It leaves the launcher's group at once (not its session), and starts
    // with default signal handling and nothing blocked.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int err = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        return fail("no se pudo iniciar " + program + ": " + os_cause(err, options.accents));
    }
    return Spawned{fds[0], pid};
}

// Under the link's lock: a new guardian told every group of the run.
Result<pid_t> start_locked(GuardianLink& l, const GuardianOptions& options) {
    auto spawned = spawn_guardian(options);
    if (!spawned) return Error{spawned.error()};
    l.fd = spawned->fd;
    l.pid = spawned->pid;
    for (const auto& [pgid, start] : l.groups) send_locked(l, add_message(pgid, start));
    return l.pid;
}

}  // namespace

Result<pid_t> start_guardian(const GuardianOptions& options) {
    GuardianLink& l = link();
    std::lock_guard g(l.lock);
    if (l.fd >= 0) return fail("ya hay uno en marcha");
    return start_locked(l, options);
}

void guard_group(const GuardedGroup& group) {
    if (group.pgid <= 1) return;
    GuardianLink& l = link();
    std::lock_guard g(l.lock);
    forget_ended_groups(l.groups);
    l.groups[group.pgid] = group.leader_start;
    send_locked(l, add_message(group.pgid, group.leader_start));
}

void guard_group_of(pid_t leader) {
    auto stat = read_proc_stat(leader);
    if (!stat || !stat->start_ticks) return;
    guard_group({leader, *stat->start_ticks});
}

void unguard_group(pid_t pgid) {
    if (pgid <= 1) return;
    GuardianLink& l = link();
    std::lock_guard g(l.lock);
    l.groups.erase(pgid);
    send_locked(l, "drop " + std::to_string(pgid) + "\n");
}

void watch_guardian(std::function<void(const GuardianNews&)> tell, int replacements, const GuardianOptions& options) {
    std::thread([tell = std::move(tell), replacements, options] {
        // Signals for the launcher are handled by its other threads.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
        ::pthread_setname_np(::pthread_self(), "orv-guardwatch");
        GuardianLink& l = link();
        for (int replaced = 0;;) {
            int fd;
            {
                std::lock_guard g(l.lock);
                fd = l.fd;
            }
            if (fd < 0) return;
            // No events asked for and no time-out: only the end of the
            // connection (or an error on it) wakes this poll.
            pollfd p{fd, 0, 0};
            const int n = ::poll(&p, 1, -1);
            if (n <= 0 || !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) continue;
            GuardianNews ended;
            {
                std::lock_guard g(l.lock);
                ended.pid = l.pid;
                ::close(l.fd);
                l.fd = -1;
                l.pid = -1;
            }
            int status = 0;
            pid_t waited;
            while ((waited = ::waitpid(ended.pid, &status, 0)) < 0 && errno == EINTR) {
            }
            ended.how = waited == ended.pid ? status : -1;
            tell(ended);
            GuardianNews next;
            next.kind = GuardianNews::Kind::GivenUp;
            if (replaced < replacements) {
                ++replaced;
                Result<pid_t> started = fail(std::string());
                {
                    std::lock_guard g(l.lock);
                    started = start_locked(l, options);
                }
                if (started) {
                    next.kind = GuardianNews::Kind::Replaced;
                    next.pid = started.value();
                } else {
                    next.cause = started.error();
                }
            }
            tell(next);
        }
    }).detach();
}

int stop_run_groups(std::chrono::milliseconds pause) {
    GroupTable groups;
    {
        GuardianLink& l = link();
        std::lock_guard g(l.lock);
        groups = l.groups;
    }
    return stop_groups(groups, pause, ::getsid(0));
}

}  // namespace orv::platform
