#include "platform/file_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "platform/files.hpp"

namespace orv::platform {
namespace {

// Folders held open at once while a tree is removed; a folder deeper than
// this is moved up to the tree's top first.
constexpr int kHeldLevels = 32;

// One removal: the tree's top folder, where deeper folders are moved up.
struct Removal {
    int top_fd;
    std::string top_path;
    unsigned long moved = 0;
    std::optional<RemovalFailure> failure;

    bool failed(const std::string& path, int err) {
        failure = RemovalFailure{path, err};
        return false;
    }

    // Moves the folder `name` of `dir_fd` up to the top under a name of its
    // own, to be emptied from there.
    bool move_up(int dir_fd, const std::string& name, const std::string& path) {
        for (;;) {
            const std::string up = ".up" + std::to_string(moved++);
            const int err = rename_no_replace(dir_fd, name, top_fd, up);
            if (err == 0) return true;
            if (err != EEXIST) return failed(path, err);
        }
    }

    // Removes everything in the folder open at `fd`, `level` folders below
    // the top.
    bool empty(int fd, const std::string& path, int level) {
        for (;;) {
            const unsigned long moved_before = moved;
            std::vector<std::string> names;
            if (int err = list_names(fd, names)) return failed(path, err);
            for (const auto& name : names) {
                const std::string p = join_path(path, name);
                struct stat st {};
                if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;
                    return failed(p, errno);
                }
                if (!S_ISDIR(st.st_mode)) {
                    if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return failed(p, errno);
                    continue;
                }
                // A folder is entered, moved and emptied by its owner only
                // with all three rights.
                if ((st.st_mode & 0700) != 0700) {
                    if (int err = set_mode_unfollowed(fd, name, (st.st_mode & 07777) | 0700)) return failed(p, err);
                }
                if (level + 1 >= kHeldLevels) {
                    if (!move_up(fd, name, p)) return false;
                    continue;
                }
                OwnedFd sub = open_folder_at(fd, name);
                if (sub.fd < 0) return failed(p, errno);
                if (!empty(sub.fd, p, level + 1)) return false;
                if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return failed(p, errno);
            }
            // Only the top gains names meanwhile: the folders moved up.
            if (level != 0 || moved == moved_before) return true;
        }
    }
};

}  // namespace

int system_rename(int from_dir, const std::string& from, int to_dir, const std::string& to, unsigned flags) {
    const int done = flags == 0 ? ::renameat(from_dir, from.c_str(), to_dir, to.c_str())
                                : ::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), flags);
    return done == 0 ? 0 : errno;
}

bool rename_flags_refused(int err) { return err == EINVAL || err == ENOSYS; }

int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to,
                      const RenameCall& call) {
    const int err = call(from_dir, from, to_dir, to, RENAME_NOREPLACE);
    if (!rename_flags_refused(err)) return err;
    struct stat st {};
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return call(from_dir, from, to_dir, to, 0);
}

int exchange_names(int dir_a, const std::string& a, int dir_b, const std::string& b, const RenameCall& call) {
    return call(dir_a, a, dir_b, b, RENAME_EXCHANGE);
}

OwnedFd open_folder(const std::string& path) { return OwnedFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

OwnedFd open_folder_at(int dir_fd, const std::string& name) {
    return OwnedFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int list_names(int dir_fd, std::vector<std::string>& names) {
    // A copy of our own for the listing, kept out of every program started
    // meanwhile like the original.
    const int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errno;
    DIR* d = ::fdopendir(own);
    if (!d) {
        const int err = errno;
        ::close(own);
        return err;
    }
    ::rewinddir(d);
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    return err;
}

int set_mode_unfollowed(int dir_fd, const std::string& name, mode_t mode) {
    if (::fchmodat(dir_fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0) return 0;
    // The C library refuses a link itself this way; anything else is a real failure.
    return errno == EOPNOTSUPP || errno == ENOTSUP ? ELOOP : errno;
}

int open_to_owner(int dir_fd, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 0700) == 0700) return 0;
    return set_mode_unfollowed(dir_fd, name, (st.st_mode & 07777) | 0700);
}

std::optional<RemovalFailure> remove_tree(int parent_fd, const std::string& parent, const std::string& name) {
    const std::string path = join_path(parent, name);
    struct stat st {};
    if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return RemovalFailure{path, errno};
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return RemovalFailure{path, errno};
        return std::nullopt;
    }
    if (int err = open_to_owner(parent_fd, name)) return RemovalFailure{path, err};
    OwnedFd top = open_folder_at(parent_fd, name);
    if (top.fd < 0) return RemovalFailure{path, errno};
    Removal removal{top.fd, path, 0, std::nullopt};
    if (!removal.empty(top.fd, path, 0)) return removal.failure;
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return RemovalFailure{path, errno};
    return std::nullopt;
}

std::optional<RemovalFailure> remove_tree(const std::string& path) {
    const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
    std::string name = p.filename().string();
    std::filesystem::path parent = p.parent_path();
    if (name.empty()) {
        // A path ending in "/" names its last folder.
        name = parent.filename().string();
        parent = parent.parent_path();
    }
    if (name.empty() || name == "." || name == "..") return RemovalFailure{path, EINVAL};
    const std::string parent_path = parent.empty() ? "." : parent.string();
    OwnedFd dir = open_folder(parent_path);
    if (dir.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        return RemovalFailure{path, errno};
    }
    return remove_tree(dir.fd, parent.string(), name);
}

}  // namespace orv::platform
