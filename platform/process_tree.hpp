#pragma once
// The process groups a run started: which of them are still the run's, what
// they still hold, and their stop. The run owns the groups of the processes
// the launcher started (each child spawned in a group of its own), every
// member wherever it was reparented, and nothing else: a process that made a
// session of its own has left its group, and the run, on purpose. The rules
// are pure functions of a process table; forget_ended_groups and stop_groups
// ask the system. Compiled
// into the launcher and into the guardian program alike, so it uses nothing
// beyond the process table reader.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/process_table.hpp"

namespace orv::platform {

// A process group the launcher started: its id is its leader's pid, and the
// leader's start time (clock ticks after boot, as /proc gives it) tells that
// leader apart from a later process given the same pid.
struct GuardedGroup {
    pid_t pgid = 0;
    std::uint64_t leader_start = 0;
    friend bool operator==(const GuardedGroup&, const GuardedGroup&) = default;
};

// The groups a run started: pgid -> leader's start time.
using GroupTable = std::map<pid_t, std::uint64_t>;

// True while `group` still holds a process of ours, judged on `table` (the
// process table, as list_processes reads it) for the run's `session` (the
// launcher's, where every group it starts stays): its leader is listed with
// the recorded start time, or its leader is not listed and some process of
// `session` still belongs to the group (the kernel gives no process the pid
// of a group that still exists). A leader listed with another start time is
// a later process, and a member in another session belongs to a later group
// of that id: the group is not ours. Group ids of 1 or less are never ours.
bool group_still_ours(const GuardedGroup& group, const std::vector<ProcStat>& table, pid_t session);

// Forgets the groups that are over, as the system shows them now: no process
// is left in the group (a signal 0 to it reaches none), or its leader is
// listed with another start time (the id now names a later process). A
// group id never comes back as ours, so the table keeps only what may still
// need stopping. A group whose leader is gone while members remain is kept:
// its stop judges it (group_still_ours). A few system calls a group, and no
// look at the whole process table.
void forget_ended_groups(GroupTable& groups);

// What is left of a run's groups on a table: the groups still ours that hold
// a process that has not ended, and how many such processes they hold. A
// group whose only process is its ended leader, not yet reaped, needs no stop.
struct GroupsLeft {
    std::vector<GuardedGroup> groups;
    int processes = 0;
};
GroupsLeft groups_left(const GroupTable& groups, const std::vector<ProcStat>& table, pid_t session);

// Stops what is left of `groups`: TERM to each group still ours and holding a
// process, then a look every 20 ms whether any of them still holds one; once
// `pause` is over, KILL to each such group still ours. Gives how many
// processes the groups held at the TERM; nothing is sent or waited for when
// none is left.
int stop_groups(const GroupTable& groups, std::chrono::milliseconds pause, pid_t session);

}  // namespace orv::platform
