#pragma once
// A small program of our own (orv-guardian, platform/guardian_program.cpp)
// that outlives the launcher however it ends (a crash, kill -9) and then
// stops what is left of the process groups the run started. The
// parent-death signal of a child reaches that child only: a backend's forked
// workers, a helper it left behind through a double fork or an engine's
// runners would live on without it.
//
// The run owns the process groups of the processes the launcher started,
// and only those (platform/process_tree.hpp). The launcher tells the
// guardian each group as it is started (spawn_process does) and when it has
// stopped one itself; the guardian sleeps on its connection meanwhile and
// costs nothing. When the launcher's end closes the connection, the guardian
// sends TERM to every group still the run's and still holding a process,
// waits up to the pause, sends KILL to those still there, and exits; at once
// when nothing is left. A process in a session of its own is never in one of
// these groups, and a child started to outlive the launcher is never told.
//
// The launcher watches its end of the connection from a thread of its own:
// a guardian that dies is replaced a bounded number of times
// (watch_guardian). The groups are kept behind one lock, held while a
// message is sent, so a replacement never misses one.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "platform/process_tree.hpp"

namespace orv::platform {

struct GuardianOptions {
    // The guardian program; empty: orv-guardian beside this process's own
    // executable.
    std::string program;
    // Between the TERM to what is left and the KILL to what is still there.
    std::chrono::milliseconds pause{400};
    // The spelling of a failure's cause (os_cause): the product's own.
    bool accents = false;
};

// Starts the guardian for this process (posix_spawn: nothing of this process
// is copied, and of its descriptors only the guardian's connection) and
// gives its pid. The failure's words name no product, so each product can
// put them in its own sentence; its cause is in the options' spelling.
Result<pid_t> start_guardian(const GuardianOptions& options = {});

// Tells the guardian of a group just started, and remembers it for the
// close's last step and for a guardian that replaces this one; nothing is
// sent without a guardian (unit tests). The run's groups that have ended
// are forgotten then.
void guard_group(const GuardedGroup& group);
// The group led by `leader`, a child of ours not yet reaped, with its start
// time read now; nothing when /proc no longer shows it.
void guard_group_of(pid_t leader);
// The launcher has stopped the group itself: the guardian forgets it.
void unguard_group(pid_t pgid);

// What the watch reports, in the order it happens.
struct GuardianNews {
    enum class Kind {
        // The guardian `pid` has ended; `how` is its exit as waitpid gives
        // it, -1 when it could not be waited for.
        Ended,
        Replaced,   // another guardian, `pid`, has taken over
        // No other guardian runs from now on: `cause` says why one could
        // not be started (in the options' spelling), empty once the
        // replacements allowed have all been used.
        GivenUp,
    };
    Kind kind = Kind::Ended;
    pid_t pid = -1;
    int how = 0;
    std::string cause;
};

// Watches the guardian from a thread of its own, from now until the process
// ends; the thread sleeps until the guardian's end of the connection closes.
// Once it has ended, `tell` hears it, another is started with the groups told
// again (at most `replacements` times), and `tell` hears either the new one or
// that none runs any more. Call once, after a start_guardian that succeeded.
void watch_guardian(std::function<void(const GuardianNews&)> tell, int replacements = 3,
                    const GuardianOptions& options = {});

// The orderly close's last step: the run's groups still ours and still
// holding a process get TERM, up to `pause`, then KILL (stop_groups). Gives
// how many processes they held; nothing is waited for when none is left.
int stop_run_groups(std::chrono::milliseconds pause);

}  // namespace orv::platform
