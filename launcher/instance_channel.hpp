#pragma once
// Where one user's launchers of one data folder find each other: a lock file
// and a socket file in a folder that only this user can write, so no other
// account can take, hold or read the channel. The files are named by the
// data folder itself (its device and inode), so every way of reaching it (a
// link to the folder or to a parent, a bind mount, another spelling) leads
// to the same launcher; and also by the folder's resolved path, so that a
// folder removed and made anew while the first runs (a new inode) still
// finds it.
//
// The folder is $XDG_RUNTIME_DIR when it is set to an absolute path and is
// the user's own with no group or other rights (it is never made or
// changed); else a per-user folder under $TMPDIR (when absolute) or /tmp,
// made with mode 0700 and checked the same way. A folder that fails is
// never changed or taken over: the run goes on without its channel and says
// why. A usable folder is used through the descriptor it was checked on.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "launcher/run.hpp"
#include "platform/owned_fd.hpp"

namespace orv::launcher {

// The data folder itself as the one-launcher rule knows it: its device and
// inode (links followed) when a folder stands there, else its path key.
std::string instance_folder_key(const std::string& data_dir);

// The data folder by its path: its resolved path once it exists; the path
// made absolute and normal while it cannot be resolved.
std::string instance_path_key(const std::string& data_dir);

// The names the one launcher of a data folder goes by, the folder itself
// first, then its path; the path alone when no folder stands there. With
// `folder_fd` (the data folder, open) the folder is the one it holds.
std::vector<std::string> instance_keys(const std::string& data_dir, int folder_fd = -1);

// Where the channel's folder may be, from the two variables' values (none:
// unset) and the user: no file is looked at.
struct ChannelPlaceChoice {
    // XDG_RUNTIME_DIR when it is an absolute path: checked, never made.
    std::string runtime_dir;
    // XDG_RUNTIME_DIR's value when it is set but not absolute: passed over.
    std::optional<std::string> relative_runtime_dir;
    // The per-user folder under the temporary folder: made when missing.
    std::string per_user_dir;
};
ChannelPlaceChoice choose_channel_place(const std::optional<std::string>& runtime_dir,
                                        const std::optional<std::string>& tmpdir, uid_t uid);

// The channel's folder for this run's user, or why there is none.
struct ChannelPlace {
    std::string folder;                  // empty: no folder is usable
    platform::OwnedFd fd;                // the folder as it was checked: use it through this
    std::optional<std::string> problem;  // none usable: the causes, in the product's words
};
// Reads XDG_RUNTIME_DIR and TMPDIR; makes the per-user folder when it is the
// one to use and is missing.
ChannelPlace find_channel_place(const ProductRun& run);

// The channel's files in `folder` for the data folder whose key is `key`.
struct ChannelFiles {
    std::string lock;    // held by the product's one launcher for that data folder
    std::string socket;  // where that launcher takes "show" requests
    // The two files' names in the folder, for use through its descriptor.
    std::string lock_name;
    std::string socket_name;
};
ChannelFiles channel_files(const std::string& folder, const std::string& key);

// The line a run without its channel says once: `cause` in the middle.
std::string channel_problem_text(const ProductRun& run, const std::string& cause);

}  // namespace orv::launcher
