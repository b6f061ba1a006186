#include "platform/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace orv::platform {
namespace {

// A whole decimal number at the start of `text`, and the rest after it.
template <class T>
bool leading_number(std::string_view& text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    // "<pid> (<command>) <state> <parent> ..."
    ProcStat s;
    std::string_view rest = text;
    if (!leading_number(rest, s.pid) || s.pid <= 0 || rest.substr(0, 2) != " (") return std::nullopt;
    auto close = rest.rfind(')');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    s.command = std::string(rest.substr(2, close - 2));
    rest.remove_prefix(close + 1);
    if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
    s.state = rest[1];
    rest.remove_prefix(3);
    if (!leading_number(rest, s.parent) || s.parent < 0) return std::nullopt;
    if (!rest.empty() && rest[0] != ' ' && rest[0] != '\n') return std::nullopt;
    // Field 5 is the process group, 6 the session, fields 7 to 21 are passed
    // over; the start time is field 22.
    for (int field = 5; field <= 22; ++field) {
        while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
        if (field == 5 || field == 6) {
            pid_t id = 0;
            if (leading_number(rest, id) && id > 0) (field == 5 ? s.group : s.session) = id;
            auto space = rest.find(' ');
            if (space == std::string_view::npos) return s;
            rest.remove_prefix(space);
        } else if (field < 22) {
            auto space = rest.find(' ');
            if (space == std::string_view::npos) return s;
            rest.remove_prefix(space);
        } else {
            std::uint64_t ticks = 0;
            if (leading_number(rest, ticks)) s.start_ticks = ticks;
        }
    }
    return s;
}

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // Plain reads: a process that ends while its file is open makes the read
    // fail (ESRCH), which a stream buffer would throw instead of reporting.
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    return parse_proc_stat(text);
}

bool has_ended(const ProcStat& stat) { return stat.state == 'Z' || stat.state == 'X'; }

std::vector<ProcStat> list_processes() {
    std::vector<ProcStat> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        pid_t pid = 0;
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size()) continue;
        // A process may end between the listing and the read: it is left out.
        if (auto s = read_proc_stat(pid)) out.push_back(std::move(*s));
    }
    ::closedir(dir);
    return out;
}

std::map<pid_t, pid_t> parent_table() {
    std::map<pid_t, pid_t> parents;
    for (const auto& s : list_processes()) parents[s.pid] = s.parent;
    return parents;
}

std::set<std::int64_t> process_descendants(pid_t root) {
    std::set<std::int64_t> found;
    if (root <= 1) return found;
    found.insert(root);
    auto parents = parent_table();
    // Walk until no new child is found; the table is small.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parents)
            if (found.count(ppid) && found.insert(pid).second) grew = true;
    }
    return found;
}

bool in_another_session(pid_t pid) {
    auto s = read_proc_stat(pid);
    return s && !has_ended(*s) && s->session > 0 && s->session != ::getsid(0);
}

std::vector<ProcStat> live_children(pid_t parent) {
    std::vector<ProcStat> out;
    for (auto& s : list_processes())
        if (s.parent == parent && !has_ended(s)) out.push_back(std::move(s));
    return out;
}

bool child_gone(pid_t pid) {
    if (pid <= 0) return true;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == ECHILD) {
        auto s = read_proc_stat(pid);
        return !s || has_ended(*s);
    }
    return false;
}

}  // namespace orv::platform
