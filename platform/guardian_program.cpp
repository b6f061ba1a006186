// orv-guardian: outlives the launcher however the launcher ends (a crash,
// kill -9) and then stops what is left of the process groups the run
// started (platform/guardian.hpp).
//
//   orv-guardian <fd> <pause ms>
//
// <fd> is its end of the connection, inherited. It sleeps on the connection
// with no time-out and reads the launcher's messages:
//   add <pgid> <leader start>   a process group the run started
//   drop <pgid>                 a group the launcher has stopped itself
// Once the connection closes (the launcher has ended, and every message it
// sent has been read) it sends TERM to every group still the run's and still
// holding a process, waits up to the pause, sends KILL to those still there,
// and exits; at once when nothing is left. It runs in the launcher's session,
// which every group of the run stays in.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <csignal>
#include <string_view>

#include "platform/process_tree.hpp"

namespace {

using orv::platform::GroupTable;

template <class T>
bool read_number(std::string_view& text, T& out) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// Gives true when the line added a group.
bool apply_line(std::string_view text, GroupTable& groups) {
    pid_t pgid = 0;
    std::uint64_t start = 0;
    if (text.substr(0, 4) == "add ") {
        text.remove_prefix(4);
        if (read_number(text, pgid) && read_number(text, start) && text.empty() && pgid > 1) {
            groups[pgid] = start;
            return true;
        }
    } else if (text.substr(0, 5) == "drop ") {
        text.remove_prefix(5);
        if (read_number(text, pgid) && text.empty()) groups.erase(pgid);
    }
    return false;
}

// A message may carry several lines. Groups that are over are forgotten
// whenever one is added: the table then holds only groups that may still
// need stopping, and no id long since given to someone else.
void apply_message(std::string_view text, GroupTable& groups) {
    bool added = false;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        if (!line.empty() && apply_line(line, groups)) added = true;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    if (added) orv::platform::forget_ended_groups(groups);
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
    if (argc != 3) return 2;
    int fd = -1;
    long pause_ms = 0;
    std::string_view a1 = argv[1], a2 = argv[2];
    if (!read_number(a1, fd) || !read_number(a2, pause_ms) || !a1.empty() || !a2.empty() || fd < 0 || pause_ms < 0)
        return 2;

    ::prctl(PR_SET_NAME, "orv-guardian");
    // Signals meant for the launcher (a terminal's Ctrl-C, a hang-up, a TERM
    // to its group) must not end the guardian before it has acted: it leaves
    // the launcher's group and ignores them besides. It stays in the
    // launcher's session, the run's.
    ::setpgid(0, 0);
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_IGN);
    // Nothing of the launcher's is held open here: no terminal, no pipe a
    // reader waits on, no socket or file, and no folder kept busy.
    close_all_but(fd);
    if (::chdir("/") != 0) {
        // The folder it started in stays its own; nothing depends on it.
    }
    const pid_t session = ::getsid(0);

    GroupTable groups;
    char buf[512];
    for (;;) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        // The end of the connection: every copy of the launcher's end is
        // closed, so the launcher has ended.
        if (got <= 0) break;
        apply_message(std::string_view(buf, static_cast<std::size_t>(got)), groups);
    }
    orv::platform::stop_groups(groups, std::chrono::milliseconds(pause_ms), session);
    return 0;
}
