#pragma once
// A folder's tree handled through descriptors, for trees that something else
// wrote (an unpacker): links are never followed (a link is a name like any
// other), and a folder that its owner closed (mode 0000 or 0500) is opened
// to its owner again before it is listed, moved or removed. Each call works
// on its own descriptors; nothing is shared between calls.
#include <sys/types.h>
#include <unistd.h>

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
