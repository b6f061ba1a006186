#include "platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

namespace orv::platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

struct Pipe {
    int r = -1, w = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        r = fds[0];
        w = fds[1];
        return true;
    }
    void close_both() {
        close_fd(r);
        close_fd(w);
    }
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
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        pos = next + 1;
    }
    return name;
}

Result<Child> spawn_process(const SpawnOptions& options) {
    if (options.argv.empty()) return fail("no program given");
    std::string program = find_in_path(options.argv[0], options.service);
    // A bare name missing from PATH must not run a file of the working folder.
    if (program.find('/') == std::string::npos) return fail(errno_text(ENOENT) + " (os error " + std::to_string(ENOENT) + ")");

    Pipe in, out, err;
    if ((options.pipe_stdin && !in.open()) || (options.pipe_stdout && !out.open()) ||
        (options.pipe_stderr && !err.open())) {
        int e = errno;
        in.close_both();
        out.close_both();
        err.close_both();
        return fail(errno_text(e));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    auto route = [&](bool piped, int pipe_end, int target, int flags) {
        if (piped) {
            posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        } else if (options.null_stdio) {
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
        }
    };
    route(options.pipe_stdin, in.r, 0, O_RDONLY);
    route(options.pipe_stdout, out.w, 1, O_WRONLY);
    route(options.pipe_stderr, err.w, 2, O_WRONLY);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> env = env_block(options.extra_env, options.service);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = options.argv;
    args[0] = options.argv[0];
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    close_fd(in.r);
    close_fd(out.w);
    close_fd(err.w);
    if (rc != 0) {
        in.close_both();
        out.close_both();
        err.close_both();
        return fail(errno_text(rc) + " (os error " + std::to_string(rc) + ")");
    }
    Child c;
    c.pid = pid;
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

bool try_reap(pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

bool child_ended(pid_t pid) {
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0 && info.si_pid == pid;
}

std::string describe_exit(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        const char* name = sigabbrev_np(sig);
        return "signal: " + std::to_string(sig) + (name ? " (SIG" + std::string(name) + ")" : "");
    }
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    return "estado " + std::to_string(status);
}

Result<CommandOutput> run_command(const std::vector<std::string>& argv, const EnvPairs& extra_env) {
    SpawnOptions o;
    o.argv = argv;
    o.extra_env = extra_env;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    o.null_stdio = true;
    auto started = spawn_process(o);
    if (!started) return Error{started.error()};
    Child c = started.value();
    CommandOutput result;
    std::array<pollfd, 2> fds{{{c.stdout_fd, POLLIN, 0}, {c.stderr_fd, POLLIN, 0}}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = wait_child(c.pid);
    result.exit_code = (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace orv::platform
