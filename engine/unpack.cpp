#include "engine/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ascii.hpp"
#include "engine/portable.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

// Links followed while resolving one name; more means a loop or an attack.
constexpr int kMaxLinkHops = 40;

std::vector<std::string> split_path(std::string_view p) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t end = p.find('/', pos);
        if (end == std::string_view::npos) end = p.size();
        std::string_view part = p.substr(pos, end - pos);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        pos = end + 1;
    }
    return parts;
}

std::string join_parts(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out.push_back('/');
        out += p;
    }
    return out;
}

using LinkMap = std::unordered_map<std::string, std::string>;

// Walks `parts` from `stack` through the archive's symbolic links the way the
// file system would once unpacked; false when the walk leaves the root.
bool stays_inside(const LinkMap& links, std::vector<std::string>& stack, const std::vector<std::string>& parts,
                  int& hops) {
    for (const auto& part : parts) {
        if (part == "..") {
            if (stack.empty()) return false;
            stack.pop_back();
            continue;
        }
        stack.push_back(part);
        auto it = links.find(join_parts(stack));
        if (it == links.end()) continue;
        if (++hops > kMaxLinkHops) return false;
        if (!it->second.empty() && it->second.front() == '/') return false;
        stack.pop_back();
        if (!stays_inside(links, stack, split_path(it->second), hops)) return false;
    }
    return true;
}

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

enum class Kind { Zip, TarZstd, TarGzip, Tar, Unknown };

Kind kind_of(const std::string& lower_name) {
    if (ends_with(lower_name, ".zip")) return Kind::Zip;
    if (ends_with(lower_name, ".tar.zst") || ends_with(lower_name, ".tzst")) return Kind::TarZstd;
    if (ends_with(lower_name, ".tgz") || ends_with(lower_name, ".tar.gz")) return Kind::TarGzip;
    if (ends_with(lower_name, ".tar")) return Kind::Tar;
    return Kind::Unknown;
}

}  // namespace

Status run_extractor(const std::vector<std::string>& command) {
    platform::SpawnOptions opts;
    opts.argv = command;
    opts.null_stdio = true;
    // A group of its own: tar's zstd, or the pipeline under `sh`, ends with
    // the launcher however the launcher ends (platform/guardian.hpp).
    opts.new_process_group = true;
    auto child = platform::spawn_process(opts);
    if (!child) return fail("no se pudo extraer: " + child.error());
    int status = platform::wait_child(child->pid);
    if (status == -1) return fail("no se pudo extraer: " + std::string(std::strerror(ECHILD)));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return success();
    return fail("extractor salio con " + platform::describe_exit(status));
}

std::string quote_for_shell(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    return out;
}

Status check_archive_entries(const std::string& archive_path) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return fail("archivo no legible: sin memoria");
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    if (archive_read_open_filename(a.get(), archive_path.c_str(), 1 << 20) != ARCHIVE_OK)
        return fail("archivo no legible: " + std::string(archive_error_string(a.get()) ? archive_error_string(a.get()) : "?"));

    LinkMap links;
    std::vector<std::string> names;        // every entry, checked once all links are known
    std::vector<std::string> hard_targets;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) {
            const char* why = archive_error_string(a.get());
            return fail("archivo no legible: " + std::string(why ? why : "?"));
        }
        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        if (name.empty()) return fail("archivo inseguro: entrada sin nombre");
        std::vector<std::string> parts = split_path(name);
        bool dotdot = false;
        for (const auto& p : parts) dotdot = dotdot || p == "..";
        if (name.front() == '/' || dotdot)
            return fail("archivo inseguro: la entrada " + name + " sale de la carpeta del motor");
        if (const char* target = archive_entry_symlink(entry)) links[join_parts(parts)] = target;
        if (const char* target = archive_entry_hardlink(entry)) {
            std::string t = target;
            std::vector<std::string> tparts = split_path(t);
            bool up = false;
            for (const auto& p : tparts) up = up || p == "..";
            if (t.empty() || t.front() == '/' || up)
                return fail("archivo inseguro: el enlace " + name + " apunta fuera de la carpeta del motor");
            hard_targets.push_back(std::move(t));
        }
        names.push_back(std::move(name));
        archive_read_data_skip(a.get());
    }

    for (const auto& name : names) {
        std::vector<std::string> stack;
        int hops = 0;
        if (!stays_inside(links, stack, split_path(name), hops)) {
            bool is_link = links.count(join_parts(split_path(name))) > 0;
            return fail(is_link ? "archivo inseguro: el enlace " + name + " apunta fuera de la carpeta del motor"
                                : "archivo inseguro: la entrada " + name + " sale de la carpeta del motor");
        }
    }
    for (const auto& target : hard_targets) {
        std::vector<std::string> stack;
        int hops = 0;
        if (!stays_inside(links, stack, split_path(target), hops))
            return fail("archivo inseguro: el enlace " + target + " apunta fuera de la carpeta del motor");
    }
    return success();
}

Status extract_into_runtime(const std::string& archive_path, const std::string& runtime, const Status* entries_checked) {
    std::string name = ascii_lower(fs::path(archive_path).filename().string());
    Kind kind = kind_of(name);

    // tar is trusted with the bytes, not with where they go: the entry list is
    // checked before the runtime folder is touched.
    if (kind != Kind::Unknown) {
        Status safe = entries_checked ? *entries_checked : check_archive_entries(archive_path);
        if (!safe) return safe;
    }

    std::error_code ec;
    fs::remove_all(runtime, ec);
    platform::create_dir_all(runtime);

    const std::string& A = archive_path;
    const std::string& R = runtime;
    switch (kind) {
        case Kind::Zip: {
            platform::SpawnOptions opts;
            opts.argv = {"tar", "-xf", A, "-C", R};
            opts.new_process_group = true;
            auto child = platform::spawn_process(opts);
            if (!child) return fail("no hay extractor zip");
            int status = platform::wait_child(child->pid);
            if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("no hay extractor zip");
            return success();
        }
        case Kind::TarZstd: {
            if (run_extractor({"tar", "--zstd", "-xf", A, "-C", R})) return success();
            std::string script =
                "zstd -dc '" + quote_for_shell(A) + "' | tar -xf - -C '" + quote_for_shell(R) + "'";
            return run_extractor({"sh", "-c", script});
        }
        case Kind::TarGzip:
            return run_extractor({"tar", "-xzf", A, "-C", R});
        case Kind::Tar:
            return run_extractor({"tar", "-xf", A, "-C", R});
        case Kind::Unknown:
            break;
    }
    return fail("formato de archivo no soportado: " + name);
}

}  // namespace orv::engine
