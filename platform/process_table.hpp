#pragma once
// The system's process table as /proc shows it. Every question the launcher
// and the shell ask of it (parents, descendants, children still running,
// whether a process has ended) goes through the one reader of
// /proc/<pid>/stat below.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// The fields of /proc/<pid>/stat that we use.
struct ProcStat {
    pid_t pid = 0;
    std::string command;   // the kernel's short name of the program
    char state = '?';      // 'R', 'S', 'D', 'Z' (ended, not yet reaped), 'X' (dead)...
    pid_t parent = 0;
    pid_t group = 0;       // its process group; 0 when the text ends before it
    pid_t session = 0;     // its session; 0 when the text ends before it
    // When it started, in clock ticks after boot (field 22); none when the
    // text ends before it.
    std::optional<std::uint64_t> start_ticks;
};

// Reads one /proc/<pid>/stat text. The command name may hold blanks and
// parentheses, so the fields after it are read after the last ')'. Nothing
// when the text is not of that form.
std::optional<ProcStat> parse_proc_stat(std::string_view text);

// The stat of `pid`; nothing when there is no such process or its stat
// cannot be read.
std::optional<ProcStat> read_proc_stat(pid_t pid);

// True for a process that has ended but is still listed (a zombie, or dead).
bool has_ended(const ProcStat& stat);

// Every process listed in /proc whose stat could be read, by pid.
std::vector<ProcStat> list_processes();

// The parent of every listed process.
std::map<pid_t, pid_t> parent_table();

// `root` and every process descended from it; empty for a root of 1 or less.
std::set<std::int64_t> process_descendants(pid_t root);

// True when `pid` is listed, has not ended and belongs to another session
// than this process's. A process that made a session of its own (setsid, as
// a program opened for the user is started) has left the launcher's run on
// purpose.
bool in_another_session(pid_t pid);

// The direct children of `parent` that have not ended.
std::vector<ProcStat> live_children(pid_t parent);

// For a child of this process: true once it has ended, and reaped by this
// call when it is ours to reap. A child that was reaped elsewhere (or is no
// longer ours) counts as ended once /proc shows it gone or a zombie.
bool child_gone(pid_t pid);

}  // namespace orv::platform
