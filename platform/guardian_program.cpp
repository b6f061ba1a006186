// orv-guardian: outlives the launcher however the launcher ends (a crash,
// kill -9) and then stops what the run left (platform/guardian.hpp).
//
//   orv-guardian <fd> <launcher pid> <launcher start> <pause ms>
//
// <fd> is its end of the connection, inherited. While the connection is
// open it learns the launcher's tree every few hundred milliseconds and reads
// the launcher's messages:
//   add <pgid> <leader start>   a process group the run started
//   drop <pgid>                 a group the launcher has stopped itself
//   spare <pid> <start>         a process (with what it starts) to leave alone
//   sync <n>                    learn the tree now, then answer "synced <n>"
// Once the connection closes (the launcher has ended) it sends TERM to every
// process of the run still there and every group still ours, waits up to the
// pause, sends KILL to whatever is still there, and exits; at once when
// nothing is left.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/process_tree.hpp"

namespace {

using namespace std::chrono_literals;
using orv::platform::GuardedRun;
using orv::platform::ProcStat;

// How often the tree is looked at while the launcher runs.
constexpr auto kWalkEvery = 250ms;

template <class T>
bool read_number(std::string_view& text, T& out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

struct Launcher {
    pid_t pid = 0;
    std::uint64_t start = 0;
    bool running() const {
        auto s = orv::platform::read_proc_stat(pid);
        return s && s->start_ticks && *s->start_ticks == start && !orv::platform::has_ended(*s);
    }
};

// Records every descendant of the launcher now there, and forgets the
// records that have ended: a pid never comes back as the same process.
void learn_tree(const Launcher& launcher, GuardedRun& run) {
    if (!launcher.running()) return;
    const std::vector<ProcStat> tree = orv::platform::read_tree_below(launcher.pid, run.spared, ::getpid());
    std::erase_if(run.recorded, [&](const auto& r) {
        for (const auto& p : tree)
            if (p.pid == r.first) return !p.start_ticks || *p.start_ticks != r.second || orv::platform::has_ended(p);
        auto s = orv::platform::read_proc_stat(r.first);
        return !s || !s->start_ticks || *s->start_ticks != r.second || orv::platform::has_ended(*s);
    });
    for (const auto& p : tree)
        if (p.start_ticks && !orv::platform::has_ended(p)) run.recorded[p.pid] = *p.start_ticks;
}

void forget_ended_groups(GuardedRun& run) {
    if (run.groups.empty()) return;
    const std::vector<ProcStat> table = orv::platform::list_processes();
    std::erase_if(run.groups, [&](const auto& g) { return !orv::platform::group_still_ours({g.first, g.second}, table); });
}

void apply_line(std::string_view text, GuardedRun& run, const Launcher& launcher, int fd) {
    pid_t pid = 0;
    std::uint64_t start = 0;
    if (text.substr(0, 4) == "add ") {
        text.remove_prefix(4);
        if (read_number(text, pid) && read_number(text, start) && text.empty() && pid > 1) {
            forget_ended_groups(run);
            run.groups[pid] = start;
        }
    } else if (text.substr(0, 5) == "drop ") {
        text.remove_prefix(5);
        if (read_number(text, pid) && text.empty()) run.groups.erase(pid);
    } else if (text.substr(0, 6) == "spare ") {
        text.remove_prefix(6);
        if (read_number(text, pid) && read_number(text, start) && text.empty() && pid > 1) {
            run.spared[pid] = start;
            run.recorded.erase(pid);
        }
    } else if (text.substr(0, 5) == "sync ") {
        learn_tree(launcher, run);
        const std::string answer = "synced " + std::string(text.substr(5));
        (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

void apply_message(std::string_view text, GuardedRun& run, const Launcher& launcher, int fd) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (!line.empty()) apply_line(line, run, launcher, fd);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

void close_all_but(int keep) {
    if (keep > 0 && ::close_range(0, static_cast<unsigned>(keep - 1), 0) != 0)
        for (int fd = 0; fd < keep; ++fd) ::close(fd);
    if (::close_range(static_cast<unsigned>(keep + 1), UINT_MAX, 0) != 0) {
        const long most = ::sysconf(_SC_OPEN_MAX);
        for (long fd = keep + 1; fd < (most > 0 ? most : 1024); ++fd) ::close(static_cast<int>(fd));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    int fd = -1;
    Launcher launcher;
    long pause_ms = 0;
    std::string_view a1 = argv[1], a2 = argv[2], a3 = argv[3], a4 = argv[4];
    if (!read_number(a1, fd) || !read_number(a2, launcher.pid) || !read_number(a3, launcher.start) ||
        !read_number(a4, pause_ms) || fd < 0 || launcher.pid <= 1 || pause_ms < 0)
        return 2;

    ::prctl(PR_SET_NAME, "orv-guardian");
    // Signals meant for the launcher (a terminal's Ctrl-C, a hang-up, a TERM
    // to its group) must not end the guardian before it has acted: it leaves
    // the launcher's group and ignores them besides.
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_IGN);
    // Nothing of the launcher's is held open here: no terminal, no pipe a
    // reader waits on, no socket or file, and no folder kept busy.
    close_all_but(fd);
    if (::chdir("/") != 0) {
        // The folder it started in stays its own; nothing depends on it.
    }

    GuardedRun run;
    learn_tree(launcher, run);
    auto next_walk = std::chrono::steady_clock::now() + kWalkEvery;
    char buf[512];
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= next_walk) {
            learn_tree(launcher, run);
            next_walk = std::chrono::steady_clock::now() + kWalkEvery;
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_walk - now).count() + 1;
        const int n = ::poll(&p, 1, static_cast<int>(wait));
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // The end of the connection: every copy of the launcher's end is
        // closed, so the launcher has ended.
        if (got <= 0) break;
        apply_message(std::string_view(buf, static_cast<std::size_t>(got)), run, launcher, fd);
    }
    orv::platform::stop_run(run, std::chrono::milliseconds(pause_ms), ::getpid());
    return 0;
}
