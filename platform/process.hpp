#pragma once
// Child processes, started with an argument list (never through a shell) and
// the launcher's environment overlay.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/env.hpp"

namespace orv::platform {

struct SpawnOptions {
    std::vector<std::string> argv;   // argv[0] without "/" is looked up in the overlay's PATH
    EnvPairs extra_env;              // applied over the overlay, in order
    bool new_process_group = false;  // the child leads a group of its own
    std::string cwd;                 // empty: inherit
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool null_stdio = false;         // stdin/stdout/stderr not piped go to /dev/null
    // An open descriptor the child reads as its standard input (the read end
    // of another child's output, for a pipeline); -1: none. The caller keeps
    // its own copy and closes it.
    int stdin_fd = -1;
};

struct Child {
    pid_t pid = -1;
    int stdin_fd = -1;   // -1 when not piped
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Starts the program. A missing or non-executable file fails here with the
// system's error text.
Result<Child> spawn_process(const SpawnOptions& options);

// Resolves a bare program name through the overlay's PATH.
std::string find_in_path(const std::string& name);

struct CommandOutput {
    int exit_code = -1;   // -1 when ended by a signal
    std::string out;
    std::string err;
};

// Runs to completion, collecting standard output and error.
Result<CommandOutput> run_command(const std::vector<std::string>& argv, const EnvPairs& extra_env = {});

// Waits for the child; returns its exit status as waitpid reports it, or -1.
int wait_child(pid_t pid);
// Non-blocking reap; true when the child has ended (and is reaped now).
bool try_reap(pid_t pid);
// Non-blocking wait: the exit status as waitpid reports it once the child has
// ended (it is reaped then), -1 when it cannot be waited for, none while it runs.
std::optional<int> try_wait_child(pid_t pid);

// How a process ended, as the launcher's messages write it: "exit status: 22",
// or "signal: 9 (SIGKILL)" for a process ended by a signal.
std::string exit_status_text(int status);
// Blocks until the child has ended and leaves it unreaped: its pid cannot
// pass to another process until wait_child or try_wait_child collects it.
Status wait_child_ended(pid_t pid);

void close_fd(int& fd);

}  // namespace orv::platform
