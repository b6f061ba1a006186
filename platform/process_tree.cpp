/*
 * Applies the ownership rules to a process table and stops what is left. group_still_ours and
 * groups_left only judge a table they are given, while forget_ended_groups asks the system with
 * one signal 0 and at most one stat read per group. stop_groups reads the table afresh for every
 * look, so processes that end meanwhile stop counting.
 */
#include "platform/process_tree.hpp"

#include <cerrno>
#include <csignal>
#include <thread>

namespace orv::platform {

bool group_still_ours(const GuardedGroup& group, const std::vector<ProcStat>& table, pid_t session) {
    if (group.pgid <= 1) return false;
    bool member = false;
    for (const auto& p : table) {
        // The leader decides as soon as it is met: a listed leader without a start time counts as
        // not ours, even when members of the session were seen before it.
        if (p.pid == group.pgid) return p.start_ticks && *p.start_ticks == group.leader_start;
        member = member || (p.group == group.pgid && p.session == session);
    }
    return member;
}

void forget_ended_groups(GroupTable& groups) {
    std::erase_if(groups, [](const auto& g) {
        // -1 would reach every process the launcher may signal.
        if (g.first <= 1) return true;
        // Only ESRCH proves the group empty; success or EPERM keeps the entry.
        if (::kill(-g.first, 0) != 0 && errno == ESRCH) return true;
        auto leader = read_proc_stat(g.first);
        // A leader that cannot be read, or that has no start time, keeps the group for stop_groups
        // to judge.
        return leader && leader->start_ticks && *leader->start_ticks != g.second;
    });
}

GroupsLeft groups_left(const GroupTable& groups, const std::vector<ProcStat>& table, pid_t session) {
    GroupsLeft left;
    for (const auto& [pgid, start] : groups) {
        if (!group_still_ours({pgid, start}, table, session)) continue;
        int held = 0;
        for (const auto& p : table)
            if (p.group == pgid && !has_ended(p)) ++held;
        if (held == 0) continue;
        left.groups.push_back({pgid, start});
        left.processes += held;
    }
    return left;
}

int stop_groups(const GroupTable& groups, std::chrono::milliseconds pause, pid_t session) {
    const GroupsLeft found = groups_left(groups, list_processes(), session);
    if (found.groups.empty()) return 0;
    for (const auto& g : found.groups) ::kill(-g.pgid, SIGTERM);

    GroupTable termed;
    // Only the groups that got TERM are watched and may get KILL, each re-judged on every look.
    for (const auto& g : found.groups) termed[g.pgid] = g.leader_start;
    const auto until = std::chrono::steady_clock::now() + pause;
    GroupsLeft still;
    for (;;) {
        still = groups_left(termed, list_processes(), session);
        // The count is the one at TERM, whether the groups then ended by themselves or by KILL.
        if (still.groups.empty()) return found.processes;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& g : still.groups) ::kill(-g.pgid, SIGKILL);
    return found.processes;
}

}  // namespace orv::platform
