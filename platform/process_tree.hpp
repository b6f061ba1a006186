#pragma once
// The launcher's tree of processes: who descends from whom, which recorded
// process or group is still the one recorded, and what is left to stop. The
// rules are pure functions of a process table; the readers below walk /proc.
// Compiled into the launcher and into the guardian program alike, so it uses
// nothing beyond the process table reader.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "platform/process_table.hpp"

namespace orv::platform {

// A process group the launcher started: its id is its leader's pid, and the
// leader's start time (clock ticks after boot, as /proc gives it) tells that
// leader apart from a later process given the same pid.
struct GuardedGroup {
    pid_t pgid = 0;
    std::uint64_t leader_start = 0;
};

// One process as recorded: its pid and its start time, which together name
// it for good (a later process given the pid starts later).
struct ProcessMark {
    pid_t pid = 0;
    std::uint64_t start = 0;
    friend bool operator==(const ProcessMark&, const ProcessMark&) = default;
};

// pid -> start time.
using MarkTable = std::map<pid_t, std::uint64_t>;

// True while `group` still holds a process of ours, judged on `table` (the
// process table, as list_processes reads it): its leader is listed with the
// recorded start time, or its leader is not listed and some process still
// belongs to the group (the kernel gives no process the pid of a group that
// still exists). A leader listed with another start time is a later
// process: the group is not ours. Group ids of 1 or less are never ours.
bool group_still_ours(const GuardedGroup& group, const std::vector<ProcStat>& table);

// True while the process named by `mark` runs: listed with that start time
// and not ended.
bool still_running(const ProcessMark& mark, const std::vector<ProcStat>& table);

// What a guardian knows of a run: the groups it was told, every descendant
// of the launcher it has seen, and the processes it must leave alone (with
// whatever they start).
struct GuardedRun {
    MarkTable groups;     // pgid -> leader's start time
    MarkTable recorded;   // pid -> start time
    MarkTable spared;     // pid -> start time
};

// The processes of `table` that descend from `root` (not `root` itself),
// leaving out every spared process with all it started and `skip` (the
// guardian itself). Parents are followed through `table` only.
std::vector<ProcStat> tree_in(const std::vector<ProcStat>& table, pid_t root, const MarkTable& spared, pid_t skip);

// What must be stopped once the launcher has ended: every recorded process
// still running as recorded, and every process descended from one of them,
// except the spared ones and theirs, `skip`, and processes that have ended.
// Each appears once, in the order of the table.
std::vector<ProcessMark> processes_to_stop(const GuardedRun& run, const std::vector<ProcStat>& table, pid_t skip);

// The told groups that still hold a process of ours on `table`.
std::vector<GuardedGroup> groups_to_stop(const GuardedRun& run, const std::vector<ProcStat>& table);

// Stops what is left of `run`: TERM to every process and group still there
// (processes_to_stop, groups_to_stop), then a look every 20 ms whether all
// have ended; once `pause` is over, KILL to each still there as recorded (and
// to what it started meanwhile). `before_look` runs before each look (the
// launcher reaps its adopted processes there, so an ended one is no zombie
// kept alive). Gives how many processes got TERM; nothing is waited for when
// nothing is left.
int stop_run(const GuardedRun& run, std::chrono::milliseconds pause, pid_t skip,
             const std::function<void()>& before_look = {});

// The pids of the children of `pid`, from /proc/<pid>/task/*/children;
// nothing when those files cannot be read (a kernel without them, or the
// process gone).
std::optional<std::vector<pid_t>> read_children(pid_t pid);

// The descendants of `root` as the system shows them now, through the
// children files (a scan of the whole table where they are missing), with
// the same exclusions as tree_in.
std::vector<ProcStat> read_tree_below(pid_t root, const MarkTable& spared, pid_t skip);

}  // namespace orv::platform
