#pragma once
// What one launcher per user and data folder rests on: an exclusive lock on a
// file, and a local socket file that one process at a time listens on. The
// lock goes away with the process that holds it, however it ends; a socket
// file outlives its listener, and only the holder of the lock replaces it.
//
// Each operation takes a folder descriptor and a name in it (the *at form),
// or a path with AT_FDCWD: a folder that was checked once is then used
// through its descriptor, whatever stands at its path meanwhile.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace orv::platform {

struct LockAttempt {
    enum class Outcome {
        Held,    // this process holds it now; `fd` keeps it
        Busy,    // another process holds it
        Failed,  // it could not be tried; `error_number` says why
    };
    Outcome outcome = Outcome::Failed;
    int fd = -1;
    int error_number = 0;
};

// An exclusive flock on `path`, created if missing (mode 0600). Whatever odd
// entry stands there is dealt with as the launcher's own files are: a
// symbolic link, a FIFO, a socket or a device is replaced by a new regular
// file (never opened or followed, so a link's target stays untouched), and a
// folder is locked as it is. The descriptor is not inherited by children, so
// no child ever keeps the lock.
LockAttempt try_lock_file_at(int dir_fd, const std::string& name);
LockAttempt try_lock_file(const std::string& path);

// Listens on a new local socket file at `name` in `dir_fd`. Busy when
// something already stands there (the caller removes a stale one first);
// Failed with ENAMETOOLONG when the address does not fit a socket address.
LockAttempt listen_local_at(int dir_fd, const std::string& name);
LockAttempt listen_local(const std::string& path);

// Who answers on the local socket file at `path`, learnt by connecting
// without waiting: the kernel gives the listener's credentials at once.
struct LocalPeer {
    enum class Kind {
        Absent,   // no socket there, or nobody listens on it
        Full,     // a listener whose queue is full: its user is unknown
        Reached,  // connected; `uid` is the listener's user
        Failed,   // the socket could not be made
    };
    Kind kind = Kind::Absent;
    uid_t uid = 0;
    int fd = -1;  // Reached: the connection, which the caller closes
};
LocalPeer connect_local_at(int dir_fd, const std::string& name);
LocalPeer connect_local(const std::string& path);

// Sends `request` on `connection` and reads the answer up to a line feed,
// within `timeout_ms` in all. Empty when no answer came in time.
std::string ask_on(int connection, const std::string& request, int timeout_ms);

// Accepts the next connection on `listen_fd` from a process of this user
// (others are closed unanswered); -1 when the socket is closed. With
// `wait_ms` 0 only a connection already queued is taken (-1 when none).
int accept_local_same_user(int listen_fd, int wait_ms = -1);

// Reads one request line (without its line feed) of at most `limit` bytes
// within `timeout_ms`; empty on a time-out or a longer line.
std::string read_local_line(int connection, std::size_t limit, int timeout_ms);
// Writes `text` whole (a peer gone is ignored).
void write_local(int connection, const std::string& text);

}  // namespace orv::platform
