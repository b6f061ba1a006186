#pragma once
// A small program of our own (orv-guardian, platform/guardian_program.cpp)
// that outlives the launcher however it ends (a crash, kill -9) and then
// stops what the run left. The parent-death signal of a child reaches that
// child only: a backend's forked workers, a helper it started in a session of
// its own or an engine's runners would live on without it.
//
// The launcher is the child subreaper of its tree (become_subreaper), so
// every descendant that loses its parent is adopted by the launcher and stays
// in its tree. The guardian learns that tree while it grows (each process by
// pid and start time) and is told each process group as the group is started
// and when the launcher has stopped one itself, and each process it must
// leave alone. When the launcher's end closes the connection, the guardian
// sends TERM to every process of the run still there (and every descendant
// of one) and every group still ours, waits up to the pause, sends KILL to
// those still there, and exits; at once when nothing is left.
//
// The launcher watches its end of the connection: a guardian that dies is
// replaced a bounded number of times (watch_guardian).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
};

// Makes this process the child subreaper of its tree: a descendant whose
// parent ends is adopted by it instead of leaving the tree. Call it first
// thing, before any child is started.
Status become_subreaper();

// Starts the guardian for this process (posix_spawn: nothing of this process
// is copied) and gives its pid. The failure's words name no product and
// carry no accents, so each product can put them in its own sentence.
Result<pid_t> start_guardian(const GuardianOptions& options = {});

// Tells the guardian of a group just started. Remembered for a guardian
// that replaces this one; nothing is sent without a guardian (unit tests).
void guard_group(const GuardedGroup& group);
// The group led by `leader`, a child of ours not yet reaped, with its start
// time read now; nothing when /proc no longer shows it.
void guard_group_of(pid_t leader);
// The launcher has stopped the group itself: the guardian forgets it.
void unguard_group(pid_t pgid);
// A child of ours (not yet reaped) that the guardian must leave running
// after the launcher's end, with everything it starts.
void spare_process(pid_t pid);

// Asks the guardian to learn the tree now and waits for its answer, at most
// `limit`: processes started before this call are then known to it.
Status sync_guardian(std::chrono::milliseconds limit);

// What the watch reports, in the order it happens.
struct GuardianNews {
    enum class Kind {
        Ended,      // the guardian `pid` has ended (`how`: its exit as waitpid gives it)
        Replaced,   // another guardian, `pid`, has taken over
        // No other guardian runs from now on: `cause` says why one could
        // not be started (without accents), empty once the replacements
        // allowed have all been used.
        GivenUp,
    };
    Kind kind = Kind::Ended;
    pid_t pid = -1;
    int how = 0;
    std::string cause;
};

// Watches the guardian from a thread of its own, from now until the process
// ends: once it has ended, `tell` hears it, another is started with the
// groups and spared processes told again (at most `replacements` times), and
// `tell` hears either the new one or that none runs any more. The same
// thread reaps, now and then, the adopted processes that have ended
// (reap_adopted_children). Call once, after start_guardian.
void watch_guardian(std::function<void(const GuardianNews&)> tell, int replacements = 3,
                    const GuardianOptions& options = {});

// The orderly close's last step: stops what is left of this process's tree
// (TERM, up to `pause`, KILL to what is still there), leaving out this
// process's own group (the web view's processes, which end with the window),
// the guardian and the spared processes. Gives how many processes it found;
// nothing is waited for when none is left.
int stop_rest_of_tree(std::chrono::milliseconds pause);

}  // namespace orv::platform
