#include "engine/unfinished.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/status.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using platform::OwnedFd;

std::string cause(int err, const launcher::Product& product) { return platform::os_cause(err, product.accents); }

std::string not_removed(const platform::RemovalFailure& failure, const launcher::Product& product) {
    return "no se pudo eliminar " + failure.path + ": " + cause(failure.error, product);
}

std::string unreadable(const std::string& folder, int err, const launcher::Product& product) {
    return "no se pudo leer la carpeta " + folder + ": " + cause(err, product);
}

bool is_staging_name(std::string_view name) {
    return name.size() > std::strlen(kStagingPrefix) && name.starts_with(kStagingPrefix);
}

std::string last_name(const std::string& path) { return fs::path(path).lexically_normal().filename().string(); }

// A fresh staging folder in the "ollama" folder, mode 0700: its path.
Result<std::string> make_staging(const CopyPlace& place, const launcher::Product& product) {
    std::string path = platform::join_path(place.ollama_dir, std::string(kStagingPrefix) + "XXXXXX");
    if (!::mkdtemp(path.data()))
        return fail("no se pudo crear la carpeta de " + launcher::spelled(product, "extraccion", "extracción") +
                    " en " + place.ollama_dir + ": " + cause(errno, product));
    return path;
}

// Moves `name` of the folder open at `from_fd` (spelled `from`) to `to` in
// the folder open at `into_fd` (spelled `into`), never onto anything there.
// A folder is opened to its owner first: moving it rewrites its "..".
Status move_entry(int from_fd, const std::string& from, const std::string& name, int into_fd, const std::string& into,
                  const std::string& to, const launcher::Product& product) {
    const std::string source = platform::join_path(from, name);
    const std::string target = platform::join_path(into, to);
    int err = platform::open_to_owner(from_fd, name);
    if (err == 0 && ::renameat2(from_fd, name.c_str(), into_fd, to.c_str(), RENAME_NOREPLACE) != 0) err = errno;
    if (err) return fail("no se pudo mover " + source + " a " + target + ": " + cause(err, product));
    return success();
}

bool present(int dir_fd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The top-level entry of `folder` that holds `found`; empty for none.
std::string holding_entry(const std::string& folder, const std::optional<std::string>& found) {
    if (!found) return {};
    const fs::path relative = fs::path(*found).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
    if (relative.empty()) return {};
    const std::string top = relative.begin()->string();
    return top == "." || top == ".." ? std::string() : top;
}

// An earlier version's record in the copy's place: that copy is moved whole
// into a new staging folder (removed with the others), the record last. True
// when there was one.
Result<bool> move_out_earlier_copy(const CopyPlace& place, int ollama_fd, const launcher::Product& product) {
    const std::string record = platform::join_path(place.folder, kUnpackingRecord);
    struct stat st {};
    if (::lstat(record.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return fail("no se pudo leer " + record + ": " + cause(errno, product));
    }
    auto staging = make_staging(place, product);
    if (!staging) return fail(staging.error());
    OwnedFd into = platform::open_folder(staging.value());
    if (into.fd < 0) return fail(unreadable(staging.value(), errno, product));

    if (place.own_folder()) {
        // The folder is the copy, the record with it.
        const std::string name = last_name(place.folder);
        if (Status moved = move_entry(ollama_fd, place.ollama_dir, name, into.fd, staging.value(), name, product); !moved)
            return fail(moved.error());
        return true;
    }
    std::vector<std::string> names;
    if (int err = platform::list_names(ollama_fd, names)) return fail(unreadable(place.ollama_dir, err, product));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (launcher_name(place, name)) continue;
        if (Status moved = move_entry(ollama_fd, place.folder, name, into.fd, staging.value(), name, product); !moved)
            return fail(moved.error());
    }
    // The record goes last: a clearing cut short is taken up again next time.
    if (Status moved = move_entry(ollama_fd, place.folder, kUnpackingRecord, into.fd, staging.value(),
                                  kUnpackingRecord, product);
        !moved)
        return fail(moved.error());
    return true;
}

}  // namespace

CopyPlace own_folder_place(const std::string& runtime) {
    const fs::path folder = fs::path(runtime).lexically_normal();
    return CopyPlace{folder.parent_path().string(), folder.string(), {}};
}

CopyPlace beside_launcher_files(const std::string& ollama_dir) {
    return CopyPlace{ollama_dir, ollama_dir, launcher_files_in_ollama_dir()};
}

bool launcher_name(const CopyPlace& place, std::string_view name) {
    if (name == kUnpackingRecord || name.starts_with(kStagingPrefix)) return true;
    return std::find(place.reserved.begin(), place.reserved.end(), name) != place.reserved.end();
}

Result<bool> clear_unfinished_unpacking(const CopyPlace& place, const launcher::Product& product) {
    OwnedFd ollama = platform::open_folder(place.ollama_dir);
    if (ollama.fd < 0) {
        if (errno == ENOENT) return false;  // nothing was ever unpacked here
        return fail(unreadable(place.ollama_dir, errno, product));
    }
    auto earlier = move_out_earlier_copy(place, ollama.fd, product);
    if (!earlier) return fail(earlier.error());
    bool found = earlier.value();

    std::vector<std::string> names;
    if (int err = platform::list_names(ollama.fd, names)) return fail(unreadable(place.ollama_dir, err, product));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (!is_staging_name(name)) continue;
        found = true;
        if (auto failure = platform::remove_tree(ollama.fd, place.ollama_dir, name))
            return fail(not_removed(*failure, product));
    }
    return found;
}

bool clear_unfinished_copy(const launcher::ProductRun& run, const CopyPlace& place) {
    auto cleared = clear_unfinished_unpacking(place, *run.product);
    if (!cleared) {
        launcher::log_line(run, "No se pudo eliminar la copia incompleta de Ollama: " + cleared.error());
        return false;
    }
    if (cleared.value()) launcher::log_line(run, "Extraccion de Ollama sin terminar; copia incompleta eliminada");
    return true;
}

Result<Unpacking> begin_unpacking(const CopyPlace& place, const launcher::Product& product,
                                  const ExecutableSearch& search) {
    auto cleared = clear_unfinished_unpacking(place, product);
    if (!cleared) return fail(cleared.error());
    Unpacking unpacking;
    // Before the staging folder exists, the search cannot find the new copy instead.
    if (search && !place.own_folder()) unpacking.earlier_holder = holding_entry(place.folder, search(place.folder));
    auto staging = make_staging(place, product);
    if (!staging) return fail(staging.error());
    unpacking.staging = staging.value();
    return unpacking;
}

std::vector<LandingMove> landing_moves(std::vector<std::string> staged, const std::string& new_holder,
                                       const std::string& earlier_holder, const std::vector<std::string>& present,
                                       const CopyPlace& place) {
    auto there = [&present](const std::string& name) {
        return std::find(present.begin(), present.end(), name) != present.end();
    };
    std::vector<LandingMove> moves;
    // The earlier copy stops counting before anything else changes.
    if (!earlier_holder.empty() && there(earlier_holder) && !launcher_name(place, earlier_holder))
        moves.push_back({LandingMove::Way::Out, earlier_holder});
    std::sort(staged.begin(), staged.end());
    for (const auto& name : staged)
        if (name != earlier_holder && there(name) && !launcher_name(place, name))
            moves.push_back({LandingMove::Way::Out, name});
    // The new copy starts counting with its last rename.
    std::stable_partition(staged.begin(), staged.end(), [&](const std::string& n) { return n != new_holder; });
    for (const auto& name : staged)
        if (!launcher_name(place, name)) moves.push_back({LandingMove::Way::In, name});
    return moves;
}

Status finish_unpacking(const CopyPlace& place, const Unpacking& unpacking, const ExecutableSearch& search,
                        const launcher::Product& product) {
    const std::string& staging = unpacking.staging;
    OwnedFd ollama = platform::open_folder(place.ollama_dir);
    if (ollama.fd < 0) return fail(unreadable(place.ollama_dir, errno, product));
    const std::string staged = last_name(staging);

    // Where the earlier copy goes: a staging folder of its own, made when needed.
    std::string replaced;
    OwnedFd replaced_fd;
    auto move_out = [&](const std::string& from, const std::string& name) -> Status {
        if (replaced.empty()) {
            auto made = make_staging(place, product);
            if (!made) return fail(made.error());
            replaced = made.value();
            replaced_fd = platform::open_folder(replaced);
            if (replaced_fd.fd < 0) return fail(unreadable(replaced, errno, product));
        }
        return move_entry(ollama.fd, from, name, replaced_fd.fd, replaced, name, product);
    };

    const Status moved = [&]() -> Status {
        if (place.own_folder()) {
            // Between these two renames there is no copy at all.
            const std::string name = last_name(place.folder);
            if (present(ollama.fd, name)) {
                if (Status out = move_out(place.ollama_dir, name); !out) return out;
            }
            return move_entry(ollama.fd, place.ollama_dir, staged, ollama.fd, place.ollama_dir, name, product);
        }
        OwnedFd from = platform::open_folder(staging);
        if (from.fd < 0) return fail(unreadable(staging, errno, product));
        std::vector<std::string> entries;
        if (int err = platform::list_names(from.fd, entries)) return fail(unreadable(staging, err, product));
        std::vector<std::string> in_place;
        if (int err = platform::list_names(ollama.fd, in_place)) return fail(unreadable(place.folder, err, product));
        const std::string new_holder = search ? holding_entry(staging, search(staging)) : std::string();
        for (const LandingMove& move : landing_moves(entries, new_holder, unpacking.earlier_holder, in_place, place)) {
            const Status done = move.way == LandingMove::Way::Out
                                    ? move_out(place.folder, move.name)
                                    : move_entry(from.fd, staging, move.name, ollama.fd, place.folder, move.name,
                                                 product);
            if (!done) return done;
        }
        return success();
    }();
    if (!moved) {
        abandon_unpacking(staging);
        if (!replaced.empty()) abandon_unpacking(replaced);
        return moved;
    }
    // The staging folder goes last: from then on the copy has finished.
    if (auto failure = platform::remove_tree(ollama.fd, place.ollama_dir, staged))
        return fail(not_removed(*failure, product));
    if (!replaced.empty()) {
        if (auto failure = platform::remove_tree(replaced)) return fail(not_removed(*failure, product));
    }
    return success();
}

void abandon_unpacking(const std::string& staging) { (void)platform::remove_tree(staging); }

std::vector<std::string> launcher_files_in_ollama_dir() {
    return {"owned.pid", "active_profile.json", "active_model.txt", "models", "download", "cache"};
}

}  // namespace orv::engine
