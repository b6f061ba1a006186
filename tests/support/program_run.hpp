#pragma once
// A launcher program run as a user runs it, observed from outside: its own
// HOME, its data folder and log, its exit, the processes that carry its HOME,
// and the loopback ports it leaves.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_ports.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/system_info.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/wait.hpp"

namespace orv::test {

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Nothing accepts connections on the port and a server could listen on it now.
inline bool port_free(std::uint16_t port) {
    return platform::loopback_connection_refused(port) && platform::try_listen_loopback(port).has_value();
}

// The variable every ProgramRun start carries, so that its processes are
// found also when it runs without HOME.
inline constexpr const char* kRunMarker = "ORV_TEST_RUN_HOME";

// Processes whose environment carries this HOME (or the run marker naming
// it): the launcher, its backend, its engine and the web view's helper
// processes all inherit it.
inline std::vector<pid_t> processes_with_home(const std::string& home) {
    std::vector<pid_t> found;
    const std::string needle = "HOME=" + home;
    const std::string marker = std::string(kRunMarker) + "=" + home;
    for (auto& e : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0 || pid == ::getpid()) continue;
        std::string env = read_text(e.path() / "environ");
        for (std::size_t at = 0; at < env.size();) {
            std::size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            const bool named =
                env.compare(at, end - at, needle) == 0 || env.compare(at, end - at, marker) == 0;
            if (named && platform::pid_exists(pid)) {
                found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

// The processes carrying this HOME, as /proc names them ("<pid> (<name>) ..."),
// for a failure's message.
inline std::string describe_processes_with_home(const std::string& home) {
    std::string out;
    for (pid_t pid : processes_with_home(home)) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        out += stat.substr(0, stat.find(')', stat.find(' ')) + 12) + "\n";
    }
    return out;
}

// Each of `parts` occurs in `text`, in this order.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& p : parts) {
        std::size_t found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n--- log ---\n" << text;
        at = found + p.size();
    }
}

// A pid that a stand-in writes to `file`; -1 when none shows.
inline pid_t wait_for_pid_file(const std::filesystem::path& file) {
    pid_t pid = -1;
    wait_until([&] {
        std::string text = read_text(file);
        pid = text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
        return pid > 0;
    }, kProgramStepLimit);
    return pid;
}

// One program started with a temporary HOME; it and every process carrying
// that HOME are killed when the record ends. Its standard error is kept, and
// a test that has failed prints the run's log and standard error as it ends,
// so the evidence of a failure on a busy machine is not lost.
struct ProgramRun {
    TempHome home;
    std::filesystem::path data;
    std::filesystem::path log;
    pid_t pid = -1;
    int exit_status = -1;

    explicit ProgramRun(const std::string& product)
        : data(home.data_dir(product)), log(data / "logs" / "ollama.log") {}
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    struct StartOptions {
        bool without_home = false;  // HOME unset, the working folder the home folder
        // A program and its arguments that run `program` (given last) in
        // turn, replacing itself with it; empty: none.
        std::vector<std::string> wrapper = {};
        // A process group of its own. A test that stops the program needs
        // it: the kernel sends SIGHUP and SIGCONT to a stopped process whose
        // group has no member left with a parent outside it in its session
        // (an orphaned group), as the test runner's own group may be, and
        // the program takes SIGHUP for a close.
        bool own_group = false;
    };

    // Starts `program` with this HOME and `env`; its standard error is kept
    // (stderr_text), its other output thrown away.
    void start(const std::string& program, const platform::EnvPairs& env) { start(program, env, StartOptions{}); }

    void start(const std::string& program, const platform::EnvPairs& env, const StartOptions& how) {
        platform::SpawnOptions o;
        // env(1) with an argument list: the only way to leave a variable out.
        o.argv = how.wrapper;
        if (how.without_home) o.argv.insert(o.argv.end(), {"/usr/bin/env", "-u", "HOME"});
        o.argv.push_back(program);
        if (how.without_home) o.cwd = home.root.string();
        o.extra_env = {{"HOME", home.root.string()},
                       {kRunMarker, home.root.string()},
                       {"XDG_RUNTIME_DIR", home.runtime_dir().string()}};
        for (auto& kv : env) o.extra_env.push_back(kv);
        o.null_stdio = true;
        o.pipe_stderr = true;
        o.new_process_group = how.own_group;
        auto child = platform::spawn_process(o);
        ASSERT_TRUE(child.ok()) << child.error();
        pid = child->pid;
        const int fd = child->stderr_fd;
        // The web view's helpers keep the pipe open after the launcher ends,
        // and a process that left this HOME behind may keep it for good: the
        // reader stops at the pipe's end or when the record ends.
        stderr_readers.emplace_back([this, fd] {
            char buf[4096];
            while (!stop_reading.load()) {
                pollfd p{fd, POLLIN, 0};
                const int ready = ::poll(&p, 1, 100);
                if (ready < 0 && errno != EINTR) break;
                if (ready <= 0) continue;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard g(stderr_lock);
                stderr_buffer.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }

    std::string stderr_text() {
        std::lock_guard g(stderr_lock);
        return stderr_buffer;
    }

    std::string log_text() const { return read_text(log); }

    // The log and the standard error of every start of this record, for a
    // failure message.
    std::string evidence() {
        return "\n--- log " + log.string() + " ---\n" + log_text() + "--- standard error ---\n" + stderr_text() +
               "--- end ---\n";
    }

    // A copy of `program` in a folder of this run's own with `backend` beside
    // it as its sidecar: a program looks for its backend beside itself.
    std::string beside_backend(const std::string& program, const std::string& backend) const {
        namespace fs = std::filesystem;
        const fs::path folder = home.root / "bundle";
        fs::create_directories(folder);
        const fs::path copy = folder / fs::path(program).filename();
        std::error_code ec;
        fs::create_hard_link(program, copy, ec);
        if (ec) fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
        fs::create_symlink(backend, folder / "backend");
        // The guardian program is found beside the program too.
        const fs::path guardian = fs::path(program).parent_path() / "orv-guardian";
        if (fs::exists(guardian)) fs::create_symlink(guardian, folder / "orv-guardian");
        return copy.string();
    }

    // True once the program has ended (reaped now, its status kept).
    bool exited() {
        if (pid < 0) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            return true;
        }
        return false;
    }

    void kill_outright() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    ~ProgramRun() {
        if (::testing::Test::HasFailure())
            std::cout << "The run in " << home.root.string() << " of the failed test:" << evidence() << std::flush;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (pid_t p : processes_with_home(home.root.string())) {
            ::kill(-p, SIGKILL);
            ::kill(p, SIGKILL);
        }
        stop_reading = true;
        for (auto& reader : stderr_readers) reader.join();
    }

private:
    std::mutex stderr_lock;
    std::string stderr_buffer;
    std::atomic<bool> stop_reading{false};
    std::vector<std::thread> stderr_readers;
};

// Stand-ins that start processes of their own, as real services do: the
// backend (fake_backend) forks a worker that serves on its port (mode
// prefork) or starts programs of its own (mode helpers): two in a session of
// their own, one of them holding its listening socket, and one through a
// double fork that stays in its group; the engine (fake_engine) forks a
// runner. None is a child of the launcher. Their pids are written under the
// run's HOME.
struct ForkingServices {
    std::filesystem::path worker_file;
    std::filesystem::path runner_file;
    std::filesystem::path scenario;
    std::string backend_mode;

    explicit ForkingServices(const ProgramRun& run, std::string mode = "prefork")
        : worker_file(run.home.root / "backend-worker.pid"),
          runner_file(run.home.root / "engine-runner.pid"),
          scenario(run.home.root / "engine-scenario.json"),
          backend_mode(std::move(mode)) {
        std::ofstream(scenario) << "{\"runner_pidfile\": \"" << runner_file.string() << "\"}";
    }

    // The launcher passes these on to the backend and the engine.
    platform::EnvPairs env() const {
        return {{"FAKE_BACKEND_MODE", backend_mode},
                {"FAKE_BACKEND_PIDFILE", worker_file.string()},
                {"FAKE_OLLAMA_SCENARIO", scenario.string()}};
    }

    // The backend's process in its group that is not its own: the worker,
    // or the orphan of the double fork.
    pid_t group_helper() const { return pid_in(worker_file); }

    // The programs the backend started in a session of their own (mode
    // helpers): they are the user's.
    std::vector<pid_t> users_programs() const {
        std::vector<pid_t> pids;
        if (backend_mode == "helpers")
            for (const char* suffix : {".session", ".listener"}) pids.push_back(pid_in(with(suffix)));
        return pids;
    }
    // The one of them that holds the backend's listening socket.
    pid_t users_listener() const { return backend_mode == "helpers" ? pid_in(with(".listener")) : -1; }
    // True once one of them noted a TERM.
    bool users_programs_signalled() const {
        return std::filesystem::exists(with(".session.term")) || std::filesystem::exists(with(".listener.term"));
    }

private:
    std::filesystem::path with(const char* suffix) const {
        std::filesystem::path file = worker_file;
        file += suffix;
        return file;
    }
    static pid_t pid_in(const std::filesystem::path& file) {
        const std::string text = read_text(file);
        return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
    }
};

// The launcher's guardian: its child of that name; -1 when there is none.
inline pid_t guardian_of(pid_t launcher) {
    for (const auto& p : platform::live_children(launcher))
        if (p.command == "orv-guardian") return p.pid;
    return -1;
}

// The ends of a run that the end-to-end tests put every product through.
struct EndCase {
    const char* what;
    const char* backend_mode;     // fake_backend's mode (ForkingServices)
    int signal;                   // to the launcher: SIGKILL or SIGTERM
    bool guardian_killed_first;   // kill -9 of its guardian first, then wait for the next
};

inline constexpr EndCase kEndCases[] = {
    {"prefork backend, launcher killed", "prefork", SIGKILL, false},
    {"prefork backend, launcher closed", "prefork", SIGTERM, false},
    {"backend with programs in sessions of their own, launcher killed", "helpers", SIGKILL, false},
    {"backend with programs in sessions of their own, launcher closed", "helpers", SIGTERM, false},
    {"guardian killed, then the launcher", "helpers", SIGKILL, true},
};

// One of the web view's helper processes (WebKitWebProcess,
// WebKitNetworkProcess and the like), as /proc names them.
inline bool web_view_helper(pid_t pid) {
    return read_text("/proc/" + std::to_string(pid) + "/comm").rfind("WebKit", 0) == 0;
}

// What a run leaves once its launcher has ended at `ended`: within 5 s only
// `kept` (what the product leaves on purpose) and the programs the backend
// started in a session of their own, and nothing of the backend's group.
// Those programs are the user's: 5 s after the end they still run and have
// had no signal; the test then stops them itself, and `port` (the backend's)
// is free. The launcher's web view helpers are WebKit's to end once the
// launcher has gone: they have the step limit, not the 5 s.
inline void expect_only_what_is_not_the_runs_left(ProgramRun& run, const ForkingServices& services,
                                                  std::vector<pid_t> kept, std::uint16_t port,
                                                  std::chrono::steady_clock::time_point ended) {
    const std::vector<pid_t> users = services.users_programs();
    std::vector<pid_t> expected = kept;
    expected.insert(expected.end(), users.begin(), users.end());
    std::sort(expected.begin(), expected.end());
    std::sort(kept.begin(), kept.end());
    auto left = [&] {
        auto pids = processes_with_home(run.home.root.string());
        std::sort(pids.begin(), pids.end());
        return pids;
    };
    auto left_of_the_runs_groups = [&] {
        auto pids = left();
        std::erase_if(pids, web_view_helper);
        return pids;
    };
    // A process being killed may have let go of its memory, so its
    // environment reads empty, a moment before it has ended.
    const pid_t group_helper = services.group_helper();
    EXPECT_TRUE(wait_until([&] { return left_of_the_runs_groups() == expected && !platform::pid_exists(group_helper); },
                           std::chrono::seconds(5)))
        << "left:\n" << describe_processes_with_home(run.home.root.string()) << "the backend's group helper "
        << group_helper << (platform::pid_exists(group_helper) ? " runs" : " has ended") << "\n" << run.log_text();
    if (!users.empty()) {
        std::this_thread::sleep_until(ended + std::chrono::seconds(5));
        for (pid_t p : users) EXPECT_TRUE(platform::pid_exists(p)) << "a program of the user's was stopped: " << p;
        EXPECT_FALSE(services.users_programs_signalled()) << "a program of the user's had a signal";
        for (pid_t p : users) ::kill(p, SIGKILL);
    }
    EXPECT_TRUE(wait_until([&] { return left() == kept; }, kProgramStepLimit))
        << "left:\n" << describe_processes_with_home(run.home.root.string());
    EXPECT_TRUE(wait_until([&] { return port_free(port); }, kProgramStepLimit));
}

// An orderly close as the log shows it: status 0, the product's own stop
// lines in this order, and nothing from the close's last step (the products'
// own stops leave nothing of the run's groups); with a program of the
// user's listening on the backend's port, the line saying it was left alone.
inline void expect_closed_in_order(ProgramRun& run, const std::vector<std::string>& stop_lines,
                                   const std::string& listener_left_alone) {
    EXPECT_EQ(run.exit_status, 0);
    const std::string text = run.log_text();
    expect_in_order(text, stop_lines);
    EXPECT_EQ(text.find("Cierre: "), std::string::npos) << text;
    if (!listener_left_alone.empty()) {
        EXPECT_NE(text.find(listener_left_alone), std::string::npos) << text;
    }
}

// The orderly close Tallyra and Pennaro share (shutdown_app), as
// expect_closed_in_order checks it.
inline void expect_shared_close_in_order(ProgramRun& run, const ForkingServices& services, std::uint16_t port) {
    const pid_t listener = services.users_listener();
    expect_closed_in_order(run,
                           {"shutdown_app: ", "kill_backend_child: OK\n", "kill_ollama_child: OK\n",
                            "shutdown_app: procesos propios terminados y puertos liberados\n"},
                           listener <= 0 ? "" : "kill_backend_child: el proceso " + std::to_string(listener) +
                                                    " escucha en el puerto " + std::to_string(port) +
                                                    " en una sesion propia; no se toca");
}

// Kills the run's guardian outright and waits until the launcher has said
// so in its log (`ended_before` PID `ended_after`) and has said that another
// one runs (`replaced` PID ...), which must then be its child.
inline void replace_guardian(ProgramRun& run, const std::string& ended_before, const std::string& ended_after,
                             const std::string& replaced) {
    const pid_t first = guardian_of(run.pid);
    ASSERT_GT(first, 0) << "no guardian beside the launcher";
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    const std::string ended = ended_before + std::to_string(first) + ended_after;
    pid_t next = -1;
    ASSERT_TRUE(wait_until([&] {
        const std::string text = run.log_text();
        const auto at = text.find(ended);
        if (at == std::string::npos) return false;
        const auto said = text.find(replaced, at);
        if (said == std::string::npos) return false;
        next = static_cast<pid_t>(std::atoi(text.c_str() + said + replaced.size()));
        return true;
    }, 30000)) << run.log_text();
    EXPECT_NE(next, first);
    EXPECT_EQ(guardian_of(run.pid), next);
}

}  // namespace orv::test
