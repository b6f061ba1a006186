#include "engine/unpacked_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/archive_rule.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using platform::OwnedFd;

// Names longer than this are cut in messages: a whole name may be huge.
constexpr std::size_t kShownBytes = 200;

// A name as it goes into a message: control bytes written out, so that a
// name cannot break or forge a log line.
std::string shown(std::string_view name) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < name.size() && i < kShownBytes; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (name.size() > kShownBytes) out += "...";
    return out;
}

// The cause as every other failure of the launcher says it, in the
// product's spelling: the common ones by name, any other as
// "error N del sistema".
std::string system_error_words(int err, bool accents) { return ": " + platform::os_cause(err, accents); }

// The modes a sane copy keeps: a folder its owner's rights and nothing
// special; nothing writable by group or others.
mode_t sane_folder_mode(mode_t mode) { return ((mode & 0777) | 0700) & ~mode_t{022}; }
mode_t sane_file_mode(mode_t mode) { return mode & 0777 & ~mode_t{022}; }

// Where following a link ends.
enum class Lead { Inside, Outside, Launcher, TooFar, Unreadable };

// The walk over the staged copy: the first finding, the regular files met
// with more than one link, the bytes of the files met, and the files whose
// modes are to be made sane once every verdict is in.
struct Walk {
    Walk(const CopyPlace& p, const CopyCheckLimits& l, std::optional<std::uint64_t> declared, bool a, int fd,
         std::vector<std::string> prefixes)
        : place(p), limits(l), declared_bytes(declared), accents(a), root_fd(fd), root_prefixes(std::move(prefixes)) {
        folders.emplace_back();
    }

    const CopyPlace& place;
    const CopyCheckLimits& limits;
    std::optional<std::uint64_t> declared_bytes;
    bool accents;
    int root_fd;
    std::vector<std::string> root_prefixes;  // the absolute spellings of the copy's place
    std::size_t entries = 0;
    std::size_t steps = 0;
    std::uint64_t bytes = 0;
    std::string finding;
    struct Linked {
        nlink_t links = 0;
        nlink_t met = 0;
        std::string path;
    };
    std::map<std::pair<dev_t, ino_t>, Linked> linked;
    // The folders met, by their components below the root (the root first);
    // a deque, so that a visit's reference to its folder outlives the
    // folders added below it.
    std::deque<std::vector<std::string>> folders;
    // A file whose mode is to change, in the order met (so a folder's files
    // come together): the one met, checked again before it is changed.
    struct ModeChange {
        std::size_t folder;
        std::string name;
        dev_t dev;
        ino_t ino;
        mode_t wanted;
    };
    std::vector<ModeChange> mode_changes;
    bool stopped = false;  // something was found: the copy is refused, no more is looked at
    // The cause of the last call that failed, kept where it failed: a later
    // call may change errno before the finding is worded.
    int failed_with = 0;

    void found(std::string what) {
        if (finding.empty()) finding = std::move(what);
        stopped = true;
    }

    std::string cause(int err) const { return system_error_words(err, accents); }

    // Follows `target`, read from a link in the folder `base` (components
    // below the root), component by component as the kernel would once the
    // copy stands in its place, links on the way followed physically. `at`
    // receives where it leads.
    Lead follow(std::vector<std::string> base, const std::string& target, int& hops,
                std::vector<std::string>& at) {
        if (target.empty()) return Lead::Outside;
        std::string_view rest = target;
        if (rest.front() == '/') {
            bool inside = false;
            for (const auto& prefix : root_prefixes) {
                if (rest == prefix || (rest.starts_with(prefix) && rest[prefix.size()] == '/')) {
                    rest.remove_prefix(prefix.size());
                    inside = true;
                    break;
                }
            }
            if (!inside) return Lead::Outside;
            base.clear();
        }
        std::vector<std::string>& path = base;
        // `path` joined by "/", kept in step with it: `cuts` holds where
        // each component starts being appended.
        std::string relative;
        std::vector<std::size_t> cuts;
        auto rejoin = [&] {
            relative.clear();
            cuts.clear();
            for (const auto& p : path) {
                cuts.push_back(relative.size());
                if (!relative.empty()) relative += '/';
                relative += p;
            }
        };
        auto drop_last = [&] {
            path.pop_back();
            relative.resize(cuts.back());
            cuts.pop_back();
        };
        rejoin();
        bool missing = false;  // below a name that does not exist, nothing is a link
        for (std::string_view part : name_parts(rest)) {
            if (part == "..") {
                if (path.empty()) return Lead::Outside;
                drop_last();
                continue;
            }
            path.emplace_back(part);
            cuts.push_back(relative.size());
            if (!relative.empty()) relative += '/';
            relative += part;
            if (path.size() == 1 && launcher_name(place, path.front())) return Lead::Launcher;
            if (missing) continue;
            if (++steps > limits.max_steps) return Lead::TooFar;
            struct stat st {};
            if (::fstatat(root_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) {
                    failed_with = errno;
                    return Lead::Unreadable;
                }
                // A top-level name the copy lacks is, in a shared place,
                // whatever stands beside the copy there.
                if (path.size() == 1 && !place.own_folder()) return Lead::Outside;
                missing = true;
                continue;
            }
            if (!S_ISLNK(st.st_mode)) continue;
            if (++hops > limits.max_link_hops) return Lead::TooFar;
            std::string next;
            if (!read_link(relative, next)) {
                failed_with = errno;
                return Lead::Unreadable;
            }
            drop_last();
            std::vector<std::string> reached;
            const Lead lead = follow(path, next, hops, reached);
            if (lead != Lead::Inside) return lead;
            path = std::move(reached);
            rejoin();
        }
        at = std::move(path);
        return Lead::Inside;
    }

    bool read_link(const std::string& relative, std::string& target) const {
        std::string buf(4096, '\0');
        for (;;) {
            const ssize_t n = ::readlinkat(root_fd, relative.c_str(), buf.data(), buf.size());
            if (n < 0) return false;
            if (static_cast<std::size_t>(n) < buf.size()) {
                buf.resize(static_cast<std::size_t>(n));
                target = std::move(buf);
                return true;
            }
            if (buf.size() >= (1u << 20)) {
                errno = ENAMETOOLONG;
                return false;
            }
            buf.resize(buf.size() * 2);
        }
    }

    void check_link(const std::vector<std::string>& parent, const std::string& path) {
        std::string target;
        if (!read_link(path, target)) {
            const int err = errno;
            found("no se pudo leer el enlace " + shown(path) + cause(err));
            return;
        }
        int hops = 0;
        std::vector<std::string> at;
        switch (follow(parent, target, hops, at)) {
            case Lead::Inside:
                return;
            case Lead::Outside:
                found("el enlace " + shown(path) + " apunta fuera de la carpeta del motor");
                return;
            case Lead::Launcher:
                found("el enlace " + shown(path) + " apunta a un archivo del lanzador");
                return;
            case Lead::TooFar:
                found("el enlace " + shown(path) + " exige demasiados pasos para resolverse");
                return;
            case Lead::Unreadable:
                found("no se pudo resolver el enlace " + shown(path) + cause(failed_with));
                return;
        }
    }

    // Gives `name` in `dir_fd` the mode a sane copy keeps, when it differs.
    void make_sane(int dir_fd, const std::string& name, const std::string& path, mode_t mode, mode_t wanted) {
        if ((mode & 07777) == wanted) return;
        if (int err = platform::set_mode_unfollowed(dir_fd, name, wanted))
            found("no se pudo cambiar los permisos de " + shown(path) + cause(err));
    }

    void count_bytes(const struct stat& st) {
        bytes += static_cast<std::uint64_t>(st.st_size);
        if (declared_bytes && bytes > *declared_bytes)
            found("la copia escrita pasa de los " + std::to_string(*declared_bytes) + " bytes declarados");
    }

    static std::string joined(const std::vector<std::string>& parts, const std::string& name) {
        std::string path;
        for (const auto& p : parts) path = platform::join_path(path, p);
        return platform::join_path(path, name);
    }

    // Gives the files met the modes a sane copy keeps, once the whole copy
    // has passed: each is looked at again, and one that is no longer the
    // file judged refuses the copy instead. The folders on the way are
    // opened once each, never through a link.
    void make_files_sane() {
        std::vector<OwnedFd> open;      // open[i]: the folder of at[0..i]
        std::vector<std::string> at;
        for (const ModeChange& change : mode_changes) {
            if (stopped) return;
            const std::vector<std::string>& parts = folders[change.folder];
            std::size_t same = 0;
            while (same < at.size() && same < parts.size() && at[same] == parts[same]) ++same;
            while (at.size() > same) {
                at.pop_back();
                open.pop_back();
            }
            for (std::size_t i = same; i < parts.size(); ++i) {
                OwnedFd next = platform::open_folder_at(open.empty() ? root_fd : open.back().fd, parts[i]);
                if (next.fd < 0) {
                    const int err = errno;
                    found("no se pudo examinar " + shown(joined({parts.begin(), parts.begin() + static_cast<long>(i)},
                                                              parts[i])) + cause(err));
                    return;
                }
                open.push_back(std::move(next));
                at.push_back(parts[i]);
            }
            const int dir_fd = open.empty() ? root_fd : open.back().fd;
            const std::string path = joined(parts, change.name);
            struct stat st {};
            if (::fstatat(dir_fd, change.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int err = errno;
                found("no se pudo examinar " + shown(path) + cause(err));
                return;
            }
            if (!S_ISREG(st.st_mode) || st.st_dev != change.dev || st.st_ino != change.ino) {
                found(shown(path) + " ya no es el archivo examinado");
                return;
            }
            make_sane(dir_fd, change.name, path, st.st_mode, change.wanted);
        }
    }

    // Looks at the entry `name` of the folder open at `dir_fd`; `folder`
    // is that folder's index among `folders`.
    void visit(int dir_fd, std::size_t folder, const std::string& name) {
        if (stopped) return;
        const std::vector<std::string>& parent = folders[folder];
        if (++entries > limits.max_entries) {
            found("la copia tiene demasiadas entradas");
            return;
        }
        const std::string path = joined(parent, name);
        if (parent.empty() && launcher_name(place, name)) {
            found("la copia pisa el archivo del lanzador " + shown(name));
            return;
        }
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            found("no se pudo examinar " + shown(path) + cause(err));
            return;
        }
        switch (st.st_mode & S_IFMT) {
            case S_IFLNK:
                check_link(parent, path);
                return;
            case S_IFREG:
                if (st.st_mode & (S_ISUID | S_ISGID)) {
                    found(shown(path) + " pide permisos especiales (setuid o setgid)");
                    return;
                }
                // Not yet: a later verdict (a hard link outside, the bytes)
                // may still refuse the copy, and a file is never changed
                // before its copy has passed.
                if ((st.st_mode & 07777) != sane_file_mode(st.st_mode))
                    mode_changes.push_back({folder, name, st.st_dev, st.st_ino, sane_file_mode(st.st_mode)});
                if (st.st_nlink > 1) {
                    Linked& l = linked[{st.st_dev, st.st_ino}];
                    if (l.met++ > 0) return;  // its bytes are counted once
                    l.links = st.st_nlink;
                    l.path = path;
                }
                count_bytes(st);
                return;
            case S_IFDIR:
                break;
            case S_IFIFO:
                found(shown(path) + " es un FIFO");
                return;
            case S_IFSOCK:
                found(shown(path) + " es un socket");
                return;
            default:
                found(shown(path) + " es un dispositivo");
                return;
        }
        if (static_cast<int>(parent.size()) + 1 > limits.max_depth) {
            found("la copia tiene carpetas demasiado profundas");
            return;
        }
        // Its owner's rights first: a folder closed to its owner cannot be listed.
        make_sane(dir_fd, name, path, st.st_mode, sane_folder_mode(st.st_mode));
        if (stopped) return;
        OwnedFd dir = platform::open_folder_at(dir_fd, name);
        std::vector<std::string> names;
        const int err = dir.fd < 0 ? errno : platform::list_names(dir.fd, names);
        if (err) {
            found("no se pudo examinar " + shown(path) + cause(err));
            return;
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> here = parent;
        here.push_back(name);
        const std::size_t index = folders.size();
        folders.push_back(std::move(here));
        for (const auto& n : names) visit(dir.fd, index, n);
    }
};

// The absolute spellings of the folder the copy lands in: links that name it
// by an absolute path stay inside.
std::vector<std::string> place_prefixes(const CopyPlace& place) {
    std::vector<std::string> out;
    auto add = [&out](std::string p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (!p.empty() && p.front() == '/' && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    add(fs::path(place.folder).lexically_normal().string());
    std::error_code ec;
    const fs::path real = fs::canonical(place.ollama_dir, ec);
    if (!ec) add((real / fs::path(place.folder).lexically_normal().lexically_relative(
                             fs::path(place.ollama_dir).lexically_normal()))
                     .lexically_normal()
                     .string());
    return out;
}

}  // namespace

CopyVerdict check_unpacked_copy(const CopyPlace& place, const std::string& staging,
                                std::optional<std::uint64_t> declared_bytes, bool accents,
                                const CopyCheckLimits& limits) {
    CopyVerdict verdict;
    // The staging folder itself as the copy's top folder: an archive's "./"
    // entry may have given it any mode.
    const fs::path top = fs::path(staging).lexically_normal();
    OwnedFd parent = platform::open_folder(top.parent_path().string());
    const std::string name = top.filename().string();
    struct stat st {};
    if (parent.fd < 0 || ::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        verdict.finding = "no se pudo examinar la carpeta " + shown(staging) + system_error_words(err, accents);
        return verdict;
    }
    if (!S_ISDIR(st.st_mode)) {
        verdict.finding = shown(staging) + " no es una carpeta";
        return verdict;
    }
    if (int err = platform::set_mode_unfollowed(parent.fd, name, sane_folder_mode(st.st_mode))) {
        verdict.finding = "no se pudo cambiar los permisos de " + shown(staging) + system_error_words(err, accents);
        return verdict;
    }
    OwnedFd root = platform::open_folder_at(parent.fd, name);
    std::vector<std::string> names;
    const int err = root.fd < 0 ? errno : platform::list_names(root.fd, names);
    if (err) {
        verdict.finding = "no se pudo examinar la carpeta " + shown(staging) + system_error_words(err, accents);
        return verdict;
    }
    std::sort(names.begin(), names.end());

    Walk walk(place, limits, declared_bytes, accents, root.fd, place_prefixes(place));
    for (const auto& n : names) walk.visit(root.fd, 0, n);
    if (!walk.stopped) {
        for (const auto& [key, l] : walk.linked)
            if (l.met < l.links) walk.found(shown(l.path) + " tiene un enlace duro fuera de la copia");
    }
    // Every verdict is in: only a copy that passed has its files changed.
    if (!walk.stopped) walk.make_files_sane();
    verdict.finding = std::move(walk.finding);
    return verdict;
}

Status settle_unpacked_copy(const CopyPlace& place, const std::string& staging,
                            std::optional<std::uint64_t> declared_bytes, const LogLine& log, bool accents,
                            const CopyCheckLimits& limits) {
    const CopyVerdict verdict = check_unpacked_copy(place, staging, declared_bytes, accents, limits);
    if (verdict.sound()) return success();
    const auto failure = platform::remove_tree(staging);
    if (log)
        log("Copia de Ollama rechazada tras extraer: " + verdict.finding + "; " +
            (failure ? "no se pudo eliminar " + failure->path + system_error_words(failure->error, accents)
                     : std::string("copia eliminada")));
    return fail("copia insegura: " + verdict.finding);
}

}  // namespace orv::engine
