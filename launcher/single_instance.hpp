#pragma once
// One launcher per product and user. The first start of a product holds a
// lock keyed by its data folder and listens for "show" requests; a later
// start while it runs asks it to bring its window forward and ends, touching
// nothing of the first's. The locks go with the process that holds them, so
// a crashed launcher never blocks the next start.
//
// The locks decide, and a start is second when another process holds any:
// two in the user's private folder (launcher/instance_channel.hpp), one
// keyed by the data folder itself, which holds however the folder is
// reached, and one by its resolved path, which holds for a folder made anew;
// and launcher.lock in the data folder itself. When one of the two places is
// unusable the other decides alone. The channel is a socket file beside the
// private locks, under both their names, made only by their holder. Both
// ends check the other's user: a peer of another user is never asked or
// answered.
#include <chrono>
#include <optional>
#include <string>

#include "launcher/instance_channel.hpp"
#include "launcher/run.hpp"
#include "shell/shell.hpp"

namespace orv::launcher {

struct InstanceClaim {
    enum class Role {
        First,   // this start runs the product
        Second,  // another launcher of the product runs for this user
    };
    Role role = Role::First;
    int lock_fd = -1;               // launcher.lock, held until the process ends; -1: none
    int channel_lock_fd = -1;       // the private lock of the folder itself, held likewise; -1: none
    int channel_path_lock_fd = -1;  // the private lock of the folder's path, held likewise; -1: none
    int listen_fd = -1;             // where "show" requests arrive; -1: none
    // The data folder, open until the process ends: while it is, its inode
    // (the channel's key) is given to no other folder, even once it is gone.
    int folder_fd = -1;
    // The data folder cannot be made or written: the words for the user.
    std::optional<std::string> folder_problem;
    // The channel could not be offered: the words for standard error and the
    // log, said once. The run goes on without it.
    std::optional<std::string> channel_problem;
    // Second: the line for standard error and the log.
    std::string second_line;
};

// Tries to become the product's one launcher for this user. Makes the data
// folder (and the channel's per-user folder, when that is the one to use)
// when it is missing; starts and spawns nothing; asks no other launcher
// anything.
InstanceClaim claim_instance(const ProductRun& run);
// The same with the channel's folder already found and checked: every file
// of the channel is made through `place.fd`, whatever stands at its path by
// then.
InstanceClaim claim_instance(const ProductRun& run, ChannelPlace place);

// What the first launcher gave for a "show" request.
enum class FirstAnswer {
    Shown,       // it brought its window forward
    Closing,     // it has begun to close and shows nothing
    Unanswered,  // it was asked (or its queue is full) and gave no answer in time
    Unreached,   // no channel of this user's to ask: no request was sent
};

// Asks the running launcher to show its window, within `limit` in all.
FirstAnswer ask_first_to_show(const ProductRun& run, std::chrono::milliseconds limit);

struct SecondStartBounds {
    // Asking a first that runs: a frozen one must not hold a start longer.
    std::chrono::milliseconds ask{5'000};
    // Waiting for a closing first to end: the close's bound and a margin.
    std::chrono::milliseconds close{0};
};
SecondStartBounds second_start_bounds();

enum class SecondStep {
    EndShown,         // the first showed its window
    EndUnanswered,    // the first runs, was asked and did not show its window
    EndUnreached,     // the first runs, but its channel could not be reached
    EndStillClosing,  // the first began to close and had not ended in time
    TryAgain,         // ask again after a pause (the lock may be free by then)
};
// The next step of a start that found a lock held, given the first's last
// answer, whether an earlier answer said it was closing, whether any request
// of this start (this one included) reached the first, and the time since
// the start began asking.
SecondStep next_second_step(FirstAnswer answer, bool closing_seen, bool reached, std::chrono::milliseconds waited,
                            const SecondStartBounds& bounds);

// The line a second start ends with (its exit code is always 0).
std::string second_start_line(const Product& product, const std::string& product_name, SecondStep end);

// The whole start's claim: a start that finds the product running defers to
// it (role Second with its line); one that finds it closing waits for it to
// end and then runs as the first. Bounded by second_start_bounds().
InstanceClaim settle_instance(const ProductRun& run);

// The first start: answers each "show" request from this user by showing and
// focusing the window "main" on the main thread, and "closing" once the run
// has begun to close. Requests queued meanwhile (a frozen or busy first) are
// answered together by one show. Runs on a thread of its own until the
// process ends.
void serve_show_requests(const ProductRun& run, int listen_fd, shell::Shell& shell);

// The line a data folder that cannot be made or written gives.
std::string folder_problem_text(const std::string& data_dir, const std::string& cause);

}  // namespace orv::launcher
