#pragma once
// One launcher per product and user. The first start of a product holds a
// lock keyed by its data folder and listens for "show" requests; a later
// start while it runs asks it to bring its window forward and ends, touching
// nothing of the first's. Both the lock and the listener go with the process
// that holds them, so a crashed launcher never blocks the next start.
//
// The lock is an flock on launcher.lock in the data folder. When the folder
// cannot be made or written, the listener's name is the lock instead. The
// listener's names are keyed by the user and the folder itself (its device
// and inode), so every spelling of one folder finds the one launcher. Both
// ends check the other's user: a name held by another user is never taken
// for the launcher, never answered and never stops a start.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "launcher/run.hpp"
#include "shell/shell.hpp"

namespace orv::launcher {

struct InstanceClaim {
    enum class Role {
        First,   // this start runs the product
        Second,  // another launcher of the product runs for this user
    };
    Role role = Role::First;
    int lock_fd = -1;    // the lock file, held until the process ends; -1: none
    int listen_fd = -1;  // where "show" requests arrive; -1: none
    // The data folder cannot be made or written: the words for the user.
    std::optional<std::string> folder_problem;
    // No name of the channel could be offered (other users hold them): the
    // words for the log. The run goes on without it.
    std::optional<std::string> channel_problem;
    // Second: the line for standard error and the log.
    std::string second_line;
};

// How many names the channel may take, in this order: a name another user
// holds is passed over for the next.
inline constexpr int kChannelNames = 4;

// The data folder as the lock sees it: its device and inode, or its resolved
// path while it does not exist.
std::string instance_folder_key(const std::string& data_dir);

// The local socket names of the product's launcher for this data folder and
// user, in the order they are taken.
std::vector<std::string> instance_channel_names(const std::string& data_dir, uid_t uid);

// Tries to become the product's one launcher for this user. Makes the data
// folder when it is missing; starts and spawns nothing; asks no other
// launcher anything.
InstanceClaim claim_instance(const ProductRun& run);

// What the first launcher gave for a "show" request.
enum class FirstAnswer {
    Shown,    // it brought its window forward
    Closing,  // it has begun to close and shows nothing
    Foreign,  // only listeners of other users were found: none was asked
    None,     // no listener of this user, or no answer in time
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
    EndUnanswered,    // the first runs but did not show its window
    EndStillClosing,  // the first began to close and had not ended in time
    TryAgain,         // ask again after a pause (the lock may be free by then)
};
// The next step of a start that found the lock held, given the first's last
// answer, whether an earlier answer said it was closing, and the time since
// the start began asking.
SecondStep next_second_step(FirstAnswer answer, bool closing_seen, std::chrono::milliseconds waited,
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
