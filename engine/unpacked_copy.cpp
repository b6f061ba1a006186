#include "engine/unpacked_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/archive_rule.hpp"
#include "engine/unfinished.hpp"
#include "platform/files.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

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

std::string system_error_words(int err) { return "(error " + std::to_string(err) + " del sistema)"; }

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

NameIdentity identity_of(const struct stat& st) {
    NameIdentity id;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.type = st.st_mode & S_IFMT;
    id.changed = st.st_ctim;
    return id;
}

std::string joined(const std::string& parent, std::string_view name) {
    return parent.empty() ? std::string(name) : parent + "/" + std::string(name);
}

// The names in the folder open at `dir_fd`, "." and ".." left out; false
// when it cannot be listed.
bool list_folder(int dir_fd, std::vector<std::string>& names, int& err) {
    const int own = ::dup(dir_fd);
    if (own < 0) {
        err = errno;
        return false;
    }
    DIR* d = ::fdopendir(own);
    if (!d) {
        err = errno;
        ::close(own);
        return false;
    }
    ::rewinddir(d);
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    err = errno;
    ::closedir(d);
    return err == 0;
}

// Lists `path` (relative to `root_fd`) and everything below it into `out`,
// links not followed; false when the limits cut it short.
bool list_below(int root_fd, const std::string& path, std::map<std::string, NameIdentity>& out,
                const CopyCheckLimits& limits, int depth) {
    struct stat st {};
    if (::fstatat(root_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;  // absent: nothing to note
    if (out.size() >= limits.max_entries) return false;
    out.emplace(path, identity_of(st));
    if (!S_ISDIR(st.st_mode)) return true;
    if (depth >= limits.max_depth) return false;
    Fd dir(::openat(root_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return true;
    std::vector<std::string> names;
    int err = 0;
    list_folder(dir.fd, names, err);
    std::sort(names.begin(), names.end());
    for (const auto& name : names)
        if (!list_below(root_fd, path + "/" + name, out, limits, depth + 1)) return false;
    return true;
}

// Where following a link ends.
enum class Lead { Inside, Outside, Launcher, TooFar, Unreadable };

// The walk over the copy: the first finding, the top-level names holding
// one, and the regular files met with more than one link.
struct Walk {
    Walk(const FolderBefore& b, const CopyCheckLimits& l, int fd, std::vector<std::string> prefixes)
        : before(b), limits(l), root_fd(fd), root_prefixes(std::move(prefixes)) {}

    const FolderBefore& before;
    const CopyCheckLimits& limits;
    int root_fd;
    std::vector<std::string> root_prefixes;  // the folder's absolute spellings
    std::size_t entries = 0;
    std::size_t steps = 0;
    std::string finding;
    std::set<std::string> tops_with_findings;
    struct Linked {
        nlink_t links = 0;
        nlink_t met = 0;
        std::string path;
        std::string top;
    };
    std::map<std::pair<dev_t, ino_t>, Linked> linked;
    bool stopped = false;  // a limit was reached: no more is looked at

    bool reserved(std::string_view top) const {
        return std::find(before.reserved.begin(), before.reserved.end(), top) != before.reserved.end();
    }

    void found(const std::string& top, std::string what) {
        if (finding.empty()) finding = std::move(what);
        tops_with_findings.insert(top);
    }

    // Follows `target`, read from a link in the folder `base` (components
    // below the root), component by component as the kernel would, links
    // on the way followed physically. `at` receives where it leads.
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
            if (path.size() == 1 && reserved(path.front())) return Lead::Launcher;
            if (missing) continue;
            if (++steps > limits.max_steps) return Lead::TooFar;
            struct stat st {};
            if (::fstatat(root_fd, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) return Lead::Unreadable;
                missing = true;
                continue;
            }
            if (!S_ISLNK(st.st_mode)) continue;
            if (++hops > limits.max_link_hops) return Lead::TooFar;
            std::string next;
            if (!read_link(relative, next)) return Lead::Unreadable;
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

    void check_link(const std::string& top, const std::vector<std::string>& parent, const std::string& path) {
        std::string target;
        if (!read_link(path, target)) {
            found(top, "no se pudo leer el enlace " + shown(path) + " " + system_error_words(errno));
            return;
        }
        int hops = 0;
        std::vector<std::string> at;
        switch (follow(parent, target, hops, at)) {
            case Lead::Inside:
                return;
            case Lead::Outside:
                found(top, "el enlace " + shown(path) + " apunta fuera de la carpeta del motor");
                return;
            case Lead::Launcher:
                found(top, "el enlace " + shown(path) + " apunta a un archivo del lanzador");
                return;
            case Lead::TooFar:
                found(top, "el enlace " + shown(path) + " exige demasiados pasos para resolverse");
                return;
            case Lead::Unreadable:
                found(top, "no se pudo resolver el enlace " + shown(path) + " " + system_error_words(errno));
                return;
        }
    }

    // Looks at the entry `name` of the folder open at `dir_fd`; `parent`
    // are that folder's components below the root.
    void visit(int dir_fd, const std::vector<std::string>& parent, const std::string& name, const std::string& top) {
        if (stopped) return;
        if (++entries > limits.max_entries) {
            found(top, "la copia tiene demasiadas entradas");
            stopped = true;
            return;
        }
        std::string path;
        for (const auto& p : parent) path = joined(path, p);
        path = joined(path, name);
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            found(top, "no se pudo examinar " + shown(path) + " " + system_error_words(errno));
            return;
        }
        switch (st.st_mode & S_IFMT) {
            case S_IFLNK:
                check_link(top, parent, path);
                return;
            case S_IFREG:
                if (st.st_mode & (S_ISUID | S_ISGID))
                    found(top, shown(path) + " pide permisos especiales (setuid o setgid)");
                if (st.st_nlink > 1) {
                    Linked& l = linked[{st.st_dev, st.st_ino}];
                    if (l.met++ == 0) {
                        l.links = st.st_nlink;
                        l.path = path;
                        l.top = top;
                    }
                }
                return;
            case S_IFDIR:
                break;
            case S_IFIFO:
                found(top, shown(path) + " es un FIFO");
                return;
            case S_IFSOCK:
                found(top, shown(path) + " es un socket");
                return;
            default:
                found(top, shown(path) + " es un dispositivo");
                return;
        }
        if (static_cast<int>(parent.size()) + 1 > limits.max_depth) {
            found(top, "la copia tiene carpetas demasiado profundas");
            return;
        }
        Fd dir(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::vector<std::string> names;
        int err = dir.fd < 0 ? errno : 0;
        if (dir.fd < 0 || !list_folder(dir.fd, names, err)) {
            found(top, "no se pudo examinar " + shown(path) + " " + system_error_words(err));
            return;
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> here = parent;
        here.push_back(name);
        for (const auto& n : names) visit(dir.fd, here, n, top);
    }
};

std::vector<std::string> root_prefixes(const std::string& folder) {
    std::vector<std::string> out;
    auto add = [&out](std::string p) {
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        if (!p.empty() && p.front() == '/' && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    add(fs::path(folder).lexically_normal().string());
    std::error_code ec;
    const fs::path real = fs::canonical(folder, ec);
    if (!ec) add(real.string());
    return out;
}

std::vector<std::string> with_record(std::vector<std::string> reserved) {
    if (std::find(reserved.begin(), reserved.end(), kUnpackingRecord) == reserved.end())
        reserved.emplace_back(kUnpackingRecord);
    return reserved;
}

// Removes the copy's top-level names, then the record of its unpacking; the
// record stays when a name could not be removed, for the next run to finish.
Status remove_copy(const FolderBefore& before, const std::vector<std::string>& names) {
    std::error_code ec;
    for (const auto& name : names) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) continue;
        if (std::find(before.reserved.begin(), before.reserved.end(), name) != before.reserved.end()) continue;
        const std::string path = platform::join_path(before.folder, name);
        fs::remove_all(path, ec);
        if (ec) return fail("no se pudo eliminar " + path + " " + system_error_words(ec.value()));
    }
    fs::remove_all(platform::join_path(before.folder, kUnpackingRecord), ec);
    if (ec)
        return fail("no se pudo eliminar " + platform::join_path(before.folder, kUnpackingRecord) + " " +
                    system_error_words(ec.value()));
    return success();
}

}  // namespace

FolderBefore note_folder_before(const std::string& folder, const std::vector<std::string>& reserved,
                                const CopyCheckLimits& limits) {
    FolderBefore before;
    before.folder = folder;
    before.reserved = with_record(reserved);
    Fd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) return before;
    std::vector<std::string> names;
    int err = 0;
    list_folder(root.fd, names, err);
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(root.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) before.top.emplace(name, identity_of(st));
    }
    for (const auto& name : before.reserved)
        if (!list_below(root.fd, name, before.launcher, limits, 0)) before.launcher_whole = false;
    return before;
}

CopyVerdict check_unpacked_copy(const FolderBefore& before, const std::vector<std::string>& written,
                                const CopyCheckLimits& limits) {
    CopyVerdict verdict;
    Fd root(::open(before.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;
    int err = root.fd < 0 ? errno : 0;
    if (root.fd < 0 || !list_folder(root.fd, names, err)) {
        verdict.finding = "no se pudo examinar la carpeta " + shown(before.folder) + " " + system_error_words(err);
        verdict.names = written;
        return verdict;
    }
    std::sort(names.begin(), names.end());

    Walk walk(before, limits, root.fd, root_prefixes(before.folder));

    // The launcher's names first: nothing may have been written onto them.
    if (before.launcher_whole) {
        std::map<std::string, NameIdentity> now;
        const bool whole = [&] {
            for (const auto& name : before.reserved)
                if (!list_below(root.fd, name, now, limits, 0)) return false;
            return true;
        }();
        if (!whole || now != before.launcher) {
            for (const auto& [path, id] : now) {
                auto was = before.launcher.find(path);
                if (was == before.launcher.end() || !(was->second == id)) {
                    walk.finding = "la copia pisa el archivo del lanzador " + shown(path);
                    break;
                }
            }
            if (walk.finding.empty()) {
                for (const auto& [path, id] : before.launcher) {
                    if (!now.count(path)) {
                        walk.finding = "la copia pisa el archivo del lanzador " + shown(path);
                        break;
                    }
                }
            }
            if (walk.finding.empty()) walk.finding = "la copia pisa los archivos del lanzador";
        }
    } else {
        for (const auto& name : before.reserved) {
            struct stat st {};
            const bool here = ::fstatat(root.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            auto was = before.launcher.find(name);
            const bool there = was != before.launcher.end();
            if (here != there || (here && !(identity_of(st) == was->second))) {
                walk.finding = "la copia pisa el archivo del lanzador " + shown(name);
                break;
            }
        }
    }

    for (const auto& name : names) {
        if (walk.reserved(name)) continue;
        walk.visit(root.fd, {}, name, name);
    }
    for (const auto& [key, l] : walk.linked)
        if (l.met < l.links) walk.found(l.top, shown(l.path) + " tiene un enlace duro fuera de la copia");

    // What the unpacking wrote: whatever the entry check saw it write, every
    // name new, replaced or written into since, every name holding a finding.
    std::set<std::string> copy(written.begin(), written.end());
    for (const auto& name : names) {
        if (walk.reserved(name)) continue;
        auto was = before.top.find(name);
        struct stat st {};
        const bool changed = was == before.top.end() ||
                             ::fstatat(root.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                             !(identity_of(st) == was->second);
        if (changed || walk.tops_with_findings.count(name)) copy.insert(name);
    }
    for (const auto& name : copy)
        if (!walk.reserved(name)) verdict.names.push_back(name);
    verdict.finding = std::move(walk.finding);
    return verdict;
}

Status settle_unpacked_copy(const FolderBefore& before, const std::vector<std::string>& written, const LogLine& log,
                            const CopyCheckLimits& limits) {
    const CopyVerdict verdict = check_unpacked_copy(before, written, limits);
    if (verdict.sound()) return success();
    const Status removed = remove_copy(before, verdict.names);
    if (log)
        log("Copia de Ollama rechazada tras extraer: " + verdict.finding + "; " +
            (removed ? std::string("copia eliminada") : removed.error()));
    return fail("copia insegura: " + verdict.finding);
}

}  // namespace orv::engine
