#pragma once
// Child processes, started with an argument list (never through a shell) and
// the launcher's environment overlay.
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/env.hpp"

namespace orv::platform {

struct SpawnOptions {
    std::vector<std::string> argv;   // argv[0] without "/" is looked up in the overlay's PATH
    EnvPairs extra_env;              // applied over the overlay, in order
    // The engine or the backend: found through and run with the service PATH
    // (platform/env.hpp). Off for the launcher's own commands.
    bool service = false;
    // The child leads a group of its own. With end_with_launcher the group
    // is told to the guardian (platform/guardian.hpp), which stops what is
    // left of it once the launcher has ended, however it ended.
    bool new_process_group = false;
    std::string cwd;                 // empty: inherit
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    bool null_stdio = false;         // stdin/stdout/stderr not piped go to /dev/null
    // The child gets SIGKILL when the launcher's process ends, however it
    // ends (a crash, kill -9). That reaches the child only; what it starts
    // itself ends with the launcher through its group (new_process_group).
    // Off only for a child that must survive the launcher: its group is then
    // never told to the guardian.
    bool end_with_launcher = true;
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

// Starts the program and returns once it runs. A missing or non-executable
// file fails here with the system's error text, as "<text> (os error N)".
Result<Child> spawn_process(const SpawnOptions& options);

// Resolves a bare program name through the launcher's PATH, or the service
// PATH for a service. Empty PATH entries are skipped; a name found nowhere is
// returned bare, and spawn_process refuses it.
std::string find_in_path(const std::string& name, bool service = false);

struct CommandOutput {
    int exit_code = -1;   // -1 when ended by a signal, or stopped at its bound
    // The command ran past its bound and was stopped with its group: what it
    // wrote until then is incomplete and left out.
    bool overdue = false;
    std::string out;
    std::string err;
};

// The launcher's own short commands (`kill`, `lsof`, `ps`): a few seconds,
// far above what they take on a loaded machine, far below a close's bound.
inline constexpr std::chrono::milliseconds kShortCommandBound{5'000};

struct CommandOptions {
    EnvPairs extra_env = {};  // applied over the overlay, in order; none by default
    // From the start: the command must have ended and its output been read
    // by then. Past it, the command and whatever it started get KILL.
    std::chrono::milliseconds bound = kShortCommandBound;
};

// Runs one of the launcher's own commands to completion, collecting standard
// output and error. The command leads a process group of its own (told to
// the guardian), so a command that hangs is stopped with everything it
// started, also a process that keeps its output open: past the bound the
// group gets KILL, the command is reaped, and the output says `overdue`
// (overdue_text words it). A failure is a command that could not start.
Result<CommandOutput> run_command(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Reads the child's piped standard output and error into `into` until both
// have ended or `until` has passed, and closes them. True when both ended in
// time.
bool read_child_output(Child& child, CommandOutput& into, std::chrono::steady_clock::time_point until);

// Blocks until the child has ended or `until` has passed, and leaves it
// unreaped. True once it has ended.
bool wait_child_ended_until(pid_t pid, std::chrono::steady_clock::time_point until);

// A child that leads a group of its own and is past its bound: KILL to the
// group and to the child, then it is reaped (by a thread of its own when the
// system holds it in a wait that KILL cannot cut short). The group stays
// told to the guardian, which stops whatever of it is still there once the
// launcher has ended.
void stop_overdue(pid_t leader);

// Waits for a child that leads a group of its own, up to `bound` from now:
// its exit status as waitpid reports it once it has ended (reaped); past the
// bound, stop_overdue and a failure with overdue_text(name, bound).
Result<int> wait_child_within(pid_t pid, std::chrono::milliseconds bound, std::string_view name);

// "<name> detenido tras <bound> sin terminar" (whole seconds, or ms below a
// second): the same words in every product's spelling.
std::string overdue_text(std::string_view name, std::chrono::milliseconds bound);
// An overdue run_command in those words, with the bound it was run with:
// "lsof detenido tras 5 s sin terminar".
std::string overdue_text(const std::vector<std::string>& argv, const CommandOptions& options = {});

// Waits for the child; returns its exit status as waitpid reports it, or -1.
int wait_child(pid_t pid);
// Non-blocking wait: the exit status as waitpid reports it once the child has
// ended (it is reaped then), -1 when it cannot be waited for, none while it runs.
std::optional<int> try_wait_child(pid_t pid);
// Non-blocking: true once the child has ended. It is not reaped, so its pid
// stays reserved until wait_child.
bool child_ended(pid_t pid);
// A waitpid status taken apart, for every wording of it.
struct ExitOf {
    enum class Kind { Exited, Signalled, Other };
    Kind kind = Kind::Other;
    int number = 0;   // the exit code, the signal, or the raw status
};
ExitOf exit_of(int status);
// A signal as "9 (SIGKILL)"; the number alone for one without a name.
std::string signal_text(int sig);
// A waitpid status as text: "exit status: N" or "signal: N (SIGNAME)".
std::string describe_exit(int status);
// Blocks until the child has ended and leaves it unreaped: its pid cannot
// pass to another process until wait_child or try_wait_child collects it.
Status wait_child_ended(pid_t pid);

void close_fd(int& fd);

}  // namespace orv::platform
