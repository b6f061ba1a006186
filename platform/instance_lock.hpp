#pragma once
// What one launcher per user and data folder rests on: an exclusive lock on a
// file, and a local socket name that one process at a time can hold. Both go
// away with the process that holds them, however it ends.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace orv::platform {

struct LockAttempt {
    enum class Outcome {
        Held,    // this process holds it now; `fd` keeps it
        Busy,    // another process holds it
        Failed,  // it could not be tried; `error` says why
    };
    Outcome outcome = Outcome::Failed;
    int fd = -1;
    std::string error;  // the system's text
    int error_number = 0;
};

// An exclusive flock on `path`, created if missing (mode 0600). A symbolic
// link at `path` is refused rather than followed. The descriptor is not
// inherited by children, so no child ever keeps the lock.
LockAttempt try_lock_file(const std::string& path);

// Listens on the abstract local socket `name` (Linux). Busy when another
// process listens on it; the name is free again once the listener ends.
LockAttempt try_listen_local(const std::string& name);

// Connects to the abstract local socket `name`, sends `request` and reads the
// answer up to a line feed or its end, within `timeout_ms`. Empty when no one
// listens or no answer came.
std::string ask_local(const std::string& name, const std::string& request, int timeout_ms);

// Accepts the next connection on `listen_fd` from a process of this user
// (others are closed unanswered); -1 when the socket is closed.
int accept_local_same_user(int listen_fd);

// Reads one request line (without its line feed) of at most `limit` bytes
// within `timeout_ms`; empty on a time-out or a longer line.
std::string read_local_line(int connection, std::size_t limit, int timeout_ms);
// Writes `text` whole (a peer gone is ignored).
void write_local(int connection, const std::string& text);

}  // namespace orv::platform
