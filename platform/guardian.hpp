#pragma once
// A small process of our own that outlives the launcher however it ends (a
// crash, kill -9) and then stops the process groups the launcher started and
// left behind. The parent-death signal of a child reaches that child only:
// a backend's forked workers or an engine's runners would live on without it.
//
// The launcher tells it each group as the group is started and when it has
// stopped one itself; when the launcher's end closes the connection, the
// guardian sends TERM to every group that still holds a process of ours,
// waits, sends KILL to those still there, and exits.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/result.hpp"
#include "platform/process_table.hpp"

namespace orv::platform {

// A process group the launcher started: its id is its leader's pid, and the
// leader's start time (clock ticks after boot, as /proc gives it) tells that
// leader apart from a later process given the same pid.
struct GuardedGroup {
    pid_t pgid = 0;
    std::uint64_t leader_start = 0;
};

// True while `group` still holds a process of ours, judged on `table` (the
// process table, as list_processes reads it): its leader is listed with the
// recorded start time, or its leader is not listed and some process still
// belongs to the group (the kernel gives no process the pid of a group that
// still exists). A leader listed with another start time is a later
// process: the group is not ours. Group ids of 1 or less are never ours.
bool group_still_ours(const GuardedGroup& group, const std::vector<ProcStat>& table);

struct GuardianOptions {
    // Between the TERM to the groups left and the KILL to those still there.
    std::chrono::milliseconds pause{400};
};

// Forks the guardian for this process. Call it once, before any child is
// started and before the program starts threads of its own. A thread that a
// library starts while it is loaded (JavaScriptCore has one) may already
// run: the guardian uses only system calls and the heap, which glibc keeps
// usable in the child of a fork, never stdio or anything else another thread
// may hold locked. Gives the guardian's pid.
Result<pid_t> start_guardian(const GuardianOptions& options = {});

// Tells the guardian of a group just started. Nothing happens without a
// guardian (unit tests), and a failed message is not retried: the group is
// then only as safe as the parent-death signal makes its leader.
void guard_group(const GuardedGroup& group);
// The group led by `leader`, a child of ours not yet reaped, with its start
// time read now; nothing when /proc no longer shows it.
void guard_group_of(pid_t leader);
// The launcher has stopped the group itself: the guardian forgets it.
void unguard_group(pid_t pgid);

}  // namespace orv::platform
