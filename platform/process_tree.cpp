#include "platform/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <charconv>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace orv::platform {
namespace {

bool is_spared(const ProcStat& p, const MarkTable& spared) {
    auto it = spared.find(p.pid);
    return it != spared.end() && p.start_ticks && *p.start_ticks == it->second;
}

// Every pid of `table` below the processes in `from` (not themselves),
// leaving out spared processes with their subtrees and `skip`.
std::set<pid_t> below(const std::vector<ProcStat>& table, std::set<pid_t> from, const MarkTable& spared, pid_t skip) {
    std::set<pid_t> found;
    std::set<pid_t> reached = from;
    // Walk until no new child is found; the table is small.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : table) {
            if (!reached.count(p.parent) || reached.count(p.pid)) continue;
            if (p.pid == skip || is_spared(p, spared)) continue;
            reached.insert(p.pid);
            found.insert(p.pid);
            grew = true;
        }
    }
    return found;
}

std::string read_small_file(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[512];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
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

bool still_running(const ProcessMark& mark, const std::vector<ProcStat>& table) {
    for (const auto& p : table)
        if (p.pid == mark.pid) return p.start_ticks && *p.start_ticks == mark.start && !has_ended(p);
    return false;
}

std::vector<ProcStat> tree_in(const std::vector<ProcStat>& table, pid_t root, const MarkTable& spared, pid_t skip) {
    std::vector<ProcStat> out;
    if (root <= 0) return out;
    const std::set<pid_t> found = below(table, {root}, spared, skip);
    for (const auto& p : table)
        if (found.count(p.pid)) out.push_back(p);
    return out;
}

std::vector<ProcessMark> processes_to_stop(const GuardedRun& run, const std::vector<ProcStat>& table, pid_t skip) {
    // Spared processes and what they started are out whatever else holds:
    // a child of the spared engine may have been recorded before the spare.
    std::set<pid_t> spared_tree;
    for (const auto& p : table)
        if (is_spared(p, run.spared)) spared_tree.insert(p.pid);
    for (pid_t pid : below(table, spared_tree, {}, 0)) spared_tree.insert(pid);

    std::set<pid_t> roots;
    for (const auto& p : table) {
        auto it = run.recorded.find(p.pid);
        if (it != run.recorded.end() && p.start_ticks && *p.start_ticks == it->second && p.pid > 1) roots.insert(p.pid);
    }
    std::set<pid_t> chosen = roots;
    for (pid_t pid : below(table, roots, run.spared, skip)) chosen.insert(pid);

    std::vector<ProcessMark> out;
    for (const auto& p : table) {
        if (!chosen.count(p.pid) || p.pid == skip || spared_tree.count(p.pid) || has_ended(p) || !p.start_ticks)
            continue;
        out.push_back({p.pid, *p.start_ticks});
    }
    return out;
}

std::vector<GuardedGroup> groups_to_stop(const GuardedRun& run, const std::vector<ProcStat>& table) {
    std::vector<GuardedGroup> out;
    for (const auto& [pgid, start] : run.groups)
        if (group_still_ours({pgid, start}, table)) out.push_back({pgid, start});
    return out;
}

std::optional<std::vector<pid_t>> read_children(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return std::nullopt;
    std::vector<pid_t> children;
    bool any_file = false;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = tasks + "/" + e->d_name + "/children";
        if (::access(path.c_str(), R_OK) != 0) continue;
        any_file = true;
        const std::string text = read_small_file(path);
        std::string_view rest = text;
        while (!rest.empty()) {
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            pid_t child = 0;
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), child);
            if (ec != std::errc() || end == rest.data()) break;
            rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
            if (child > 0) children.push_back(child);
        }
    }
    ::closedir(dir);
    if (!any_file) return std::nullopt;
    return children;
}

std::vector<ProcStat> read_tree_below(pid_t root, const MarkTable& spared, pid_t skip) {
    std::vector<ProcStat> out;
    if (root <= 0) return out;
    std::vector<pid_t> pending;
    if (auto first = read_children(root)) {
        pending = std::move(*first);
    } else {
        return tree_in(list_processes(), root, spared, skip);
    }
    std::set<pid_t> seen;
    while (!pending.empty()) {
        const pid_t pid = pending.back();
        pending.pop_back();
        if (pid == skip || !seen.insert(pid).second) continue;
        auto stat = read_proc_stat(pid);
        // Ended between the two reads, or a spared process: nothing below it
        // is followed.
        if (!stat || is_spared(*stat, spared)) continue;
        out.push_back(*stat);
        if (auto more = read_children(pid)) pending.insert(pending.end(), more->begin(), more->end());
    }
    return out;
}

int stop_run(const GuardedRun& run, std::chrono::milliseconds pause, pid_t skip,
             const std::function<void()>& before_look) {
    std::vector<ProcStat> table = list_processes();
    const auto processes = processes_to_stop(run, table, skip);
    const auto groups = groups_to_stop(run, table);
    if (processes.empty() && groups.empty()) return 0;
    for (const auto& g : groups) ::kill(-g.pgid, SIGTERM);
    for (const auto& p : processes) ::kill(p.pid, SIGTERM);

    GuardedRun left = run;
    left.recorded.clear();
    for (const auto& p : processes) left.recorded[p.pid] = p.start;
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (before_look) before_look();
        table = list_processes();
        if (processes_to_stop(left, table, skip).empty() && groups_to_stop(left, table).empty())
            return static_cast<int>(processes.size());
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& g : groups_to_stop(left, table)) ::kill(-g.pgid, SIGKILL);
    for (const auto& p : processes_to_stop(left, table, skip)) ::kill(p.pid, SIGKILL);
    return static_cast<int>(processes.size());
}

}  // namespace orv::platform
