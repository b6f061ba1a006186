#include "platform/guardian.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>

namespace orv::platform {
namespace {

// The launcher's end of the connection; -1 while there is no guardian.
std::atomic<int> guardian_fd{-1};

void send_message(const std::string& text) {
    const int fd = guardian_fd.load();
    if (fd < 0) return;
    // Never blocks the launcher, and a guardian that is gone raises no SIGPIPE.
    (void)::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

template <class T>
bool read_number(std::string_view& text, T& out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// Forgets the groups that have ended: a group id never comes back as ours
// (a later group with that id was started by someone else, or is told anew),
// so the list keeps only what may still need stopping.
void forget_ended(std::map<pid_t, std::uint64_t>& groups) {
    if (groups.empty()) return;
    const std::vector<ProcStat> table = list_processes();
    std::erase_if(groups, [&](const auto& g) { return !group_still_ours({g.first, g.second}, table); });
}

// "add <pgid> <leader start>" or "drop <pgid>"; anything else is ignored.
void apply_message(std::string_view text, std::map<pid_t, std::uint64_t>& groups) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    pid_t pgid = 0;
    if (text.substr(0, 4) == "add ") {
        text.remove_prefix(4);
        std::uint64_t start = 0;
        if (read_number(text, pgid) && read_number(text, start) && text.empty() && pgid > 1) {
            forget_ended(groups);
            groups[pgid] = start;
        }
    } else if (text.substr(0, 5) == "drop ") {
        text.remove_prefix(5);
        if (read_number(text, pgid) && text.empty()) groups.erase(pgid);
    }
}

std::vector<GuardedGroup> groups_still_ours(const std::map<pid_t, std::uint64_t>& groups) {
    std::vector<GuardedGroup> ours;
    if (groups.empty()) return ours;
    const std::vector<ProcStat> table = list_processes();
    for (const auto& [pgid, start] : groups)
        if (group_still_ours({pgid, start}, table)) ours.push_back({pgid, start});
    return ours;
}

// TERM to every group still ours, the pause, then KILL to each one that is
// still ours when looked at again: in the pause a group may have ended and
// its id passed on.
void stop_groups(const std::map<pid_t, std::uint64_t>& groups, std::chrono::milliseconds pause) {
    const std::vector<GuardedGroup> left = groups_still_ours(groups);
    if (left.empty()) return;
    for (const auto& g : left) ::kill(-g.pgid, SIGTERM);
    std::this_thread::sleep_for(pause);
    const std::vector<ProcStat> table = list_processes();
    for (const auto& g : left)
        if (group_still_ours(g, table)) ::kill(-g.pgid, SIGKILL);
}

void close_all_but(int keep) {
    if (keep > 0 && ::close_range(0, static_cast<unsigned>(keep - 1), 0) != 0)
        for (int fd = 0; fd < keep; ++fd) ::close(fd);
    if (::close_range(static_cast<unsigned>(keep + 1), UINT_MAX, 0) != 0) {
        const long most = ::sysconf(_SC_OPEN_MAX);
        for (long fd = keep + 1; fd < (most > 0 ? most : 1024); ++fd) ::close(static_cast<int>(fd));
    }
}

[[noreturn]] void guardian_main(int fd, const GuardianOptions& options) {
    ::prctl(PR_SET_NAME, "orv-guardian");
    // Signals meant for the launcher (a terminal's Ctrl-C, a hang-up, a
    // TERM to its group) must not end the guardian before it has acted: it
    // leaves the launcher's group and ignores them besides.
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGPIPE}) ::signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Nothing of the launcher's is held open here: no terminal, no pipe a
    // reader waits on, no socket or file.
    close_all_but(fd);

    std::map<pid_t, std::uint64_t> groups;
    char buf[256];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // The end of the connection: every copy of the launcher's end is
        // closed, so the launcher has ended.
        if (n <= 0) break;
        apply_message(std::string_view(buf, static_cast<std::size_t>(n)), groups);
    }
    stop_groups(groups, options.pause);
    ::_exit(0);
}

}  // namespace

bool group_still_ours(const GuardedGroup& group, const std::vector<ProcStat>& table) {
    if (group.pgid <= 1) return false;
    bool member = false;
    for (const auto& p : table) {
        if (p.pid == group.pgid) return p.start_ticks && *p.start_ticks == group.leader_start;
        member = member || p.group == group.pgid;
    }
    return member;
}

Result<pid_t> start_guardian(const GuardianOptions& options) {
    if (guardian_fd.load() >= 0) return fail("el guardián de procesos ya está en marcha");
    int fds[2];
    // Message boundaries are kept, and the guardian sees the end of the
    // connection once the launcher's end is closed. Close-on-exec keeps the
    // launcher's end out of every program it starts: a copy there would hold
    // the connection open past the launcher's end.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return fail("no se pudo crear el canal del guardián: " + std::string(std::strerror(errno)));
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return fail("no se pudo iniciar el guardián: " + std::string(std::strerror(err)));
    }
    if (pid == 0) {
        ::close(fds[0]);
        guardian_main(fds[1], options);
    }
    ::close(fds[1]);
    guardian_fd.store(fds[0]);
    return pid;
}

void guard_group(const GuardedGroup& group) {
    if (group.pgid <= 1) return;
    send_message("add " + std::to_string(group.pgid) + " " + std::to_string(group.leader_start) + "\n");
}

void guard_group_of(pid_t leader) {
    if (guardian_fd.load() < 0) return;
    auto stat = read_proc_stat(leader);
    if (!stat || !stat->start_ticks) return;
    guard_group({leader, *stat->start_ticks});
}

void unguard_group(pid_t pgid) {
    if (pgid <= 1) return;
    send_message("drop " + std::to_string(pgid) + "\n");
}

}  // namespace orv::platform
