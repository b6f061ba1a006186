#pragma once
// The sidecar facility: starts an executable that sits beside the launcher's
// own executable and delivers its output lines as events.
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/env.hpp"

namespace orv::shell {

struct SidecarEvent {
    enum class Kind { Stdout, Stderr, Error, Terminated };
    Kind kind = Kind::Stdout;
    std::string data;             // a line's bytes as written, without its terminator; Error: the text
    std::optional<int> code;      // Terminated: exit code when it exited
    std::optional<int> signal;    // Terminated: signal when it was killed
};

// The output channel: events in order; closes once the process has ended and
// its output has been read.
class SidecarChannel {
public:
    void push(SidecarEvent event);
    void close();
    // Blocks for the next event; nullopt once the channel is closed and drained.
    std::optional<SidecarEvent> recv();

private:
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<SidecarEvent> queue_;
    bool closed_ = false;
};

// Shared by a child and the task that reaps it: once reaped, its pid may
// belong to another process and must not be signalled.
struct SidecarReapState;

// The started child. Its standard input stays open as long as this lives.
class SidecarChild {
public:
    SidecarChild(pid_t pid, int stdin_fd, std::shared_ptr<SidecarReapState> reap = nullptr);
    ~SidecarChild();
    SidecarChild(const SidecarChild&) = delete;
    SidecarChild& operator=(const SidecarChild&) = delete;

    pid_t pid() const { return pid_; }
    // SIGKILL to the child itself; fails without signalling once it was reaped.
    Status kill();
    // Runs `action` with the pid while the child has not been reaped, and
    // holds the reap off until it returns, so that the pid (and the group it
    // leads) cannot pass to another process meanwhile. False, and nothing
    // run, once the child was reaped.
    bool while_unreaped(const std::function<void(pid_t)>& action);

private:
    pid_t pid_;
    int stdin_fd_;
    std::shared_ptr<SidecarReapState> reap_;
};

struct SidecarCommand {
    std::string program;       // full path of the executable
    platform::EnvPairs env;    // added to the launcher's environment, in order
};

struct SidecarStarted {
    std::unique_ptr<SidecarChild> child;
    std::shared_ptr<SidecarChannel> events;
};

// The command for the sidecar `name`, found in `dir`, or when `dir` is empty in
// the folder of the launcher's own executable. Fails only when that folder
// cannot be determined.
Result<SidecarCommand> sidecar_command(const std::string& name, const std::string& dir = {});

// Starts the command. A missing or non-executable file fails here at once with
// the system's error text.
Result<SidecarStarted> spawn_sidecar(const SidecarCommand& command);

}  // namespace orv::shell
