#pragma once
// One launcher per product and user. The first start of a product holds a
// lock keyed by its data folder and listens for "show" requests; a later
// start while it runs asks it to bring its window forward and ends, touching
// nothing of the first's. Both the lock and the listener go with the process
// that holds them, so a crashed launcher never blocks the next start.
//
// The lock is an flock on launcher.lock in the data folder. When the folder
// cannot be made or written, the listener's name (keyed by the folder's
// absolute path and the user) is the lock instead.
#include <sys/types.h>

#include <optional>
#include <string>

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
};

// The local socket name of the product's launcher for this data folder and user.
std::string instance_channel_name(const std::string& data_dir, uid_t uid);

// Tries to become the product's one launcher for this user. Makes the data
// folder when it is missing; starts and spawns nothing.
InstanceClaim claim_instance(const ProductRun& run);

// What a second start does once it knows whether the first answered.
struct SecondStart {
    std::string line;  // for standard error and the log
    int exit_code = 0;
};
SecondStart second_start_outcome(const std::string& product_name, bool first_answered);

// Asks the running launcher to show its window; true when it answered. Tries
// for a short while: the first may be between taking its lock and listening.
bool ask_first_to_show(const ProductRun& run);

// The first start: answers each "show" request from this user by showing and
// focusing the window "main" on the main thread. Runs on a thread of its own
// until the process ends.
void serve_show_requests(const ProductRun& run, int listen_fd, shell::Shell& shell);

// The line a data folder that cannot be made or written gives.
std::string folder_problem_text(const std::string& data_dir, const std::string& cause);

}  // namespace orv::launcher
