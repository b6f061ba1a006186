/*
 * Starts a sidecar program with piped standard input, output and error in a process group of its
 * own, and a detached thread reads both output pipes, splits them into lines and pushes each line
 * as an event into a shared channel that a consumer drains with recv. Once both pipes have closed,
 * the thread waits for the child to end, reaps it under a lock it shares with SidecarChild, pushes
 * one Terminated event and closes the channel. SidecarChild::kill and while_unreaped take the same
 * lock and do nothing once the child was reaped, so a pid that may have been reused is never
 * signalled.
 */
#include "shell/sidecar.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"

namespace orv::shell {

// The pump thread and the SidecarChild share this; reaped turns true only while the mutex is held,
// right after the child's status is collected.
struct SidecarReapState {
    std::mutex lock;
    bool reaped = false;
};

namespace {

// Splits a stream into lines ending at LF, CR or CRLF; bytes pass unchanged.
struct LineSplitter {
    // Bytes of the line not yet ended; they are kept between feed calls because a line can arrive
    // split across several reads.
    std::string pending;
    // Carried across reads, so a CRLF split between two reads still makes one line: the CR emits
    // it and the LF that opens the next chunk is skipped.
    bool last_was_cr = false;

    template <class Emit>
    void feed(const char* data, size_t n, Emit emit) {
        for (size_t i = 0; i < n; ++i) {
            char c = data[i];
            // For "a\r\nb\n" this emits "a" at the CR, skips the LF and emits "b" at the LF; for
            // "a\n\nb" it emits "a" and "", and keeps "b" pending.
            if (c == '\n' && last_was_cr) {
                last_was_cr = false;
                continue;
            }
            last_was_cr = (c == '\r');
            if (c == '\n' || c == '\r') {
                emit(std::move(pending));
                pending.clear();
            } else {
                pending.push_back(c);
            }
        }
    }
    template <class Emit>
    void finish(Emit emit) {
        // Emits a last line that has no terminator at the end of the stream; when output ends with
        // a line break nothing is pending, so no extra empty line appears.
        if (!pending.empty()) emit(std::move(pending));
        pending.clear();
    }
};

// Runs on a detached thread and owns both read descriptors. It is the only place that reaps the
// child, and it ends by closing the channel, which is what finally lets recv return nullopt.
void pump_output(pid_t pid, int out_fd, int err_fd, std::shared_ptr<SidecarChannel> channel,
                 std::shared_ptr<SidecarReapState> reap) {
    // A finished stream gets fd -1, which poll skips, so the loop keeps serving the other pipe
    // until open_count reaches zero.
    std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
    std::array<LineSplitter, 2> split;
    std::array<SidecarEvent::Kind, 2> kinds{SidecarEvent::Kind::Stdout, SidecarEvent::Kind::Stderr};
    int open_count = 2;
    char buf[16384];
    while (open_count > 0) {
        // With no timeout, the loop wakes only on data, hangup or error; EINTR just polls again.
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other poll failure stops reading. Lines still pending in the splitters are not
            // emitted, and the code goes on to close the descriptors and reap the child.
            channel->push({SidecarEvent::Kind::Error, std::string("poll: ") + std::strerror(errno), {}, {}});
            break;
        }
        for (size_t i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR count too, so a closed pipe is still read. The read then returns
            // 0 and the stream is finished.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            // The lambda captures i, so each line is tagged Stdout or Stderr by the pipe it came
            // from.
            auto emit = [&](std::string line) { channel->push({kinds[i], std::move(line), {}, {}}); };
            if (got > 0) {
                split[i].feed(buf, static_cast<size_t>(got), emit);
            } else if (got == 0 || errno != EINTR) {
                split[i].finish(emit);
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // Only descriptors left open after a poll failure reach this point.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Wait for the end without reaping, then reap under the lock that kill()
    // takes, so that a kill never reaches a pid that was already released.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child waitable, so its pid stays taken while the
    // lock below is acquired. A kill() that holds the lock meanwhile reaches the ended child and
    // no other process.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status;
    {
        // The status is collected and reaped is set inside one critical section, so kill and
        // while_unreaped either finish before the reap or see reaped set to true.
        std::lock_guard g(reap->lock);
        status = platform::wait_child(pid);
        reap->reaped = true;
    }
    SidecarEvent done{SidecarEvent::Kind::Terminated, {}, {}, {}};
    const platform::ExitOf end = platform::exit_of(status);
    // Only an Exited end sets code and only a Signalled end sets signal.
    if (end.kind == platform::ExitOf::Kind::Exited) done.code = end.number;
    if (end.kind == platform::ExitOf::Kind::Signalled) done.signal = end.number;
    channel->push(std::move(done));
    // Closed right after Terminated, so Terminated is the last event a consumer receives before
    // nullopt.
    channel->close();
}

}  // namespace

void SidecarChannel::push(SidecarEvent event) {
    {
        std::lock_guard g(lock_);
        // Events pushed after close are dropped without notice.
        if (closed_) return;
        queue_.push_back(std::move(event));
    }
    // Notifies after the lock is released, so woken receivers do not block again at once on the
    // mutex.
    ready_.notify_all();
}

void SidecarChannel::close() {
    {
        std::lock_guard g(lock_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::optional<SidecarEvent> SidecarChannel::recv() {
    std::unique_lock g(lock_);
    // Queued events are still handed out after close; nullopt comes only once the queue is empty.
    ready_.wait(g, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    SidecarEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
}

SidecarChild::SidecarChild(pid_t pid, int stdin_fd, std::shared_ptr<SidecarReapState> reap)
    : pid_(pid), stdin_fd_(stdin_fd), reap_(std::move(reap)) {}

// Closes the write end of the child's standard input when this object goes away.
SidecarChild::~SidecarChild() { platform::close_fd(stdin_fd_); }

Status SidecarChild::kill() {
    // Under POSIX kill, pid 0 or -1 would signal a whole process group or every process, and pid 1
    // is init, so these values are refused.
    if (pid_ <= 1) return fail("pid inválido");
    // Stays empty when there is no reap state, so a child built without one is signalled with no
    // check.
    std::unique_lock<std::mutex> g;
    if (reap_) {
        g = std::unique_lock(reap_->lock);
        if (reap_->reaped) return fail("el proceso ya terminó");
    }
    // The signal is sent while the lock is still held, so the pump thread cannot reap in between.
    if (::kill(pid_, SIGKILL) != 0) return fail(std::strerror(errno));
    return success();
}

// The action runs under the reap lock. It must not wait for the pump thread to reap, because that
// thread needs the same lock.
bool SidecarChild::while_unreaped(const std::function<void(pid_t)>& action) {
    std::unique_lock<std::mutex> g;
    if (reap_) {
        g = std::unique_lock(reap_->lock);
        if (reap_->reaped) return false;
    }
    action(pid_);
    return true;
}

Result<SidecarCommand> sidecar_command(const std::string& name, const std::string& folder) {
    // An empty folder selects the launcher's own executable folder.
    std::string dir = folder.empty() ? platform::own_executable_folder() : folder;
    if (dir.empty()) return fail("no se pudo determinar la carpeta del ejecutable");
    // The file is not checked here; a missing program shows up only when spawn_sidecar runs.
    return SidecarCommand{dir + "/" + name, {}};
}

Result<SidecarStarted> spawn_sidecar(const SidecarCommand& command) {
    platform::SpawnOptions o;
    o.argv = {command.program};
    o.extra_env = command.env;
    o.service = true;
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    // Its own process group, so that stopping the group reaches whatever the
    // backend started and nothing of the launcher's.
    o.new_process_group = true;
    auto started = platform::spawn_process(o);
    if (!started) return Error{started.error()};
    platform::Child c = started.value();
    auto channel = std::make_shared<SidecarChannel>();
    auto reap = std::make_shared<SidecarReapState>();
    // The detached thread holds its own shared_ptr copies of the channel and the reap state, so
    // both outlive the returned SidecarStarted and the thread runs until the child's output
    // closes.
    std::thread(pump_output, c.pid, c.stdout_fd, c.stderr_fd, channel, reap).detach();
    SidecarStarted result;
    // The child object gets only the stdin descriptor; the stdout and stderr descriptors now
    // belong to the pump thread.
    result.child = std::make_unique<SidecarChild>(c.pid, c.stdin_fd, reap);
    result.events = std::move(channel);
    return result;
}

}  // namespace orv::shell
