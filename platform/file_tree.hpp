#pragma once
// A folder's tree handled through descriptors, for trees that something else
// wrote (an unpacker): links are never followed (a link is a name like any
// other), and a folder that its owner closed (mode 0000 or 0500) is opened
// to its owner again before it is listed, moved or removed. Each call works
// on its own descriptors; nothing is shared between calls.
#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/owned_fd.hpp"

namespace orv::platform {

// The folder at `path` opened for the calls below (-1 and errno when it
// cannot be); the path is looked up as any path is.
OwnedFd open_folder(const std::string& path);

// The folder `name` in the folder open at `dir_fd`, never through a link.
OwnedFd open_folder_at(int dir_fd, const std::string& name);

// The names in the folder open at `dir_fd`, "." and ".." left out. 0, or the
// errno value of the failure.
int list_names(int dir_fd, std::vector<std::string>& names);

// Sets the permission bits of `name` in the folder open at `dir_fd` without
// following a link: a link there is left as it is (ELOOP). 0 or errno.
int set_mode_unfollowed(int dir_fd, const std::string& name, mode_t mode);

// Gives the folder `name` in `dir_fd` its owner's read, write and search
// rights when it lacks one of them; anything that is not a folder is left
// alone. 0 or errno.
int open_to_owner(int dir_fd, const std::string& name);

// The system's rename of `from` in the folder open at `from_dir` to `to` in
// the folder open at `to_dir`, with renameat2's flags (0: a plain rename):
// 0, or the errno value of the failure. The renames below take one, so that
// a test can put a failing one in its place.
using RenameCall =
    std::function<int(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags)>;
int system_rename(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags);

// A failure that says the file system takes no rename flags at all (NFS,
// 9p, ecryptfs and FUSE file systems refuse them so), not that this rename
// cannot be done.
bool rename_flags_refused(int err);

// Renames without replacing anything there: in one step (RENAME_NOREPLACE)
// where the file system allows it, else by a plain rename once `to` was
// found absent; one launcher per product and user writes these folders, so
// nothing comes between the two. 0, or an errno value (EEXIST when `to` is
// there).
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to,
                      const RenameCall& call = system_rename);

// Swaps two names in one step (RENAME_EXCHANGE). 0, or an errno value, for
// which rename_flags_refused() holds where the file system cannot swap.
int exchange_names(int dir_a, const std::string& a, int dir_b, const std::string& b,
                   const RenameCall& call = system_rename);

// What a removal could not remove, and why (an errno value).
struct RemovalFailure {
    std::string path;
    int error = 0;
};

// Removes `name` from the folder open at `parent_fd` (spelled `parent` in a
// failure's path) with everything below it: a link goes as a link, a folder
// is opened to its owner before it is entered. At most a few dozen folders
// are held open at once, however deep the tree: deeper folders are moved up
// into `name` and removed from there. Nothing when it is gone (or was never
// there).
std::optional<RemovalFailure> remove_tree(int parent_fd, const std::string& parent, const std::string& name);

// The same for `path` (its last component removed from its parent folder).
std::optional<RemovalFailure> remove_tree(const std::string& path);

}  // namespace orv::platform
