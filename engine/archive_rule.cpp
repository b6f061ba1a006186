#include "engine/archive_rule.hpp"

#include <archive_entry.h>

#include "engine/unfinished.hpp"

namespace orv::engine {
namespace {

using Kind = ArchiveRule::Kind;

constexpr int kRoot = 0;

std::string shown(std::string_view name) { return shown_name(name); }

std::string entry_leaves(std::string_view name) {
    return "archivo inseguro: la entrada " + shown(name) + " sale de la carpeta del motor";
}
std::string link_leaves(std::string_view name) {
    return "archivo inseguro: el enlace " + shown(name) + " apunta fuera de la carpeta del motor";
}
std::string entry_on_launcher_file(std::string_view name) {
    return "archivo inseguro: la entrada " + shown(name) + " pisa un archivo del lanzador";
}
std::string link_to_launcher_file(std::string_view name) {
    return "archivo inseguro: el enlace " + shown(name) + " apunta a un archivo del lanzador";
}

// Why a walk stopped short.
enum class Stop { None, Outside, Reserved, Loop, Budget };

struct Walk {
    int node = kRoot;
    Stop stop = Stop::None;
    int via = -1;  // the link whose target went wrong, if one did
};

int child(ArchiveRule& r, int parent, std::string_view name) {
    auto it = r.children.find({parent, std::string(name)});
    return it == r.children.end() ? -1 : it->second;
}

int add_node(ArchiveRule& r, int parent, std::string_view name, Kind kind) {
    const int id = static_cast<int>(r.nodes.size());
    ArchiveRule::Node n;
    n.kind = kind;
    n.parent = parent;
    n.top = parent == kRoot ? id : r.nodes[static_cast<std::size_t>(parent)].top;
    if (parent == kRoot) n.top_name = std::string(name);
    r.nodes.push_back(std::move(n));
    r.children.emplace(ArchiveRule::Key{parent, std::string(name)}, id);
    return id;
}

ArchiveRule::Node& node(ArchiveRule& r, int id) { return r.nodes[static_cast<std::size_t>(id)]; }

Walk walk(ArchiveRule& r, int dir, const std::vector<std::string_view>& parts, Kind missing_last, bool follow_last,
          int& hops);

// Where the link `id` leads, its last component not followed. Computed once:
// links are never replaced and the folders on the way stay folders, so the
// answer holds for the rest of the archive.
Walk link_target(ArchiveRule& r, int id, int& hops) {
    if (node(r, id).target_node >= 0) return {node(r, id).target_node, Stop::None, -1};
    if (node(r, id).resolving) return {kRoot, Stop::Loop, id};
    const std::string target = node(r, id).target;
    if (target.empty() || target.front() == '/') return {kRoot, Stop::Outside, id};
    node(r, id).resolving = true;
    Walk w = walk(r, node(r, id).parent, name_parts(target), Kind::Pending, false, hops);
    node(r, id).resolving = false;
    if (w.stop != Stop::None) {
        if (w.via < 0) w.via = id;
        return w;
    }
    node(r, id).target_node = w.node;
    return w;
}

// Walks `parts` from the folder `dir`: every component but the last is
// followed through links and is a folder from then on (missing ones are
// created as folders, as the unpacking would); the last is looked up, created
// as `missing_last` when absent, and not followed, unless `follow_last` says
// it is a folder too.
Walk walk(ArchiveRule& r, int dir, const std::vector<std::string_view>& parts, Kind missing_last, bool follow_last,
          int& hops) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (++r.steps > r.budget) return {dir, Stop::Budget, -1};
        const std::string_view part = parts[i];
        if (part == "..") {
            if (dir == kRoot) return {dir, Stop::Outside, -1};
            dir = node(r, dir).parent;
            continue;
        }
        const bool last = !follow_last && i + 1 == parts.size();
        int next = child(r, dir, part);
        if (next < 0) next = add_node(r, dir, part, last ? missing_last : Kind::Folder);
        if (node(r, next).kind == Kind::Reserved) return {next, Stop::Reserved, -1};
        if (last) return {next, Stop::None, -1};
        while (node(r, next).kind == Kind::Link) {
            if (++hops > r.options.max_link_hops) return {next, Stop::Loop, next};
            Walk t = link_target(r, next, hops);
            if (t.stop != Stop::None) return t;
            if (node(r, t.node).kind == Kind::Reserved) return {t.node, Stop::Reserved, next};
            next = t.node;
        }
        // Something will be looked up below it: from now on it is a folder.
        if (node(r, next).kind != Kind::Folder) node(r, next).kind = Kind::Folder;
        dir = next;
    }
    return {dir, Stop::None, -1};
}

// The refusal for a walk that stopped, in the words of the entry or the link
// that made it stop.
EntryDecision refusal(ArchiveRule& r, const Walk& w, std::string_view entry, bool entry_is_link) {
    const bool by_link = w.via >= 0;
    const std::string_view name = by_link ? std::string_view(node(r, w.via).name) : entry;
    const bool as_link = by_link || entry_is_link;
    if (w.stop == Stop::Budget)
        return {EntryVerdict::Refuse,
                "archivo inseguro: la entrada " + shown(entry) + " exige demasiados pasos para resolverse"};
    if (w.stop == Stop::Reserved)
        return {EntryVerdict::Refuse, as_link ? link_to_launcher_file(name) : entry_on_launcher_file(name)};
    return {EntryVerdict::Refuse, as_link ? link_leaves(name) : entry_leaves(name)};
}

bool has_dot_dot(const std::vector<std::string_view>& parts) {
    for (auto p : parts)
        if (p == "..") return true;
    return false;
}

void record_written(ArchiveRule& r, int id) {
    if (id == kRoot) return;
    ArchiveRule::Node& top = node(r, node(r, id).top);
    if (top.listed) return;
    top.listed = true;
    r.written.push_back(top.top_name);
}

}  // namespace

std::string shown_name(std::string_view name, std::size_t limit) {
    if (name.size() <= limit) return std::string(name);
    return std::string(name.substr(0, limit)) + "...";
}

std::vector<std::string_view> name_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(pos, end - pos);
        if (!part.empty() && part != ".") parts.push_back(part);
        pos = end + 1;
    }
    return parts;
}

ArchiveEntryInfo entry_info(archive_entry* entry) {
    ArchiveEntryInfo info;
    const char* name = archive_entry_pathname(entry);
    info.name = name ? name : "";
    info.mode = static_cast<unsigned>(archive_entry_perm(entry)) & 07777u;
    if (const char* hard = archive_entry_hardlink(entry)) {
        info.type = ArchiveEntryInfo::Type::Hardlink;
        info.link = hard;
        return info;
    }
    switch (archive_entry_filetype(entry)) {
        case AE_IFREG: {
            info.type = ArchiveEntryInfo::Type::File;
            const la_int64_t size = archive_entry_size(entry);
            if (!archive_entry_size_is_set(entry))
                info.size = std::nullopt;
            else
                info.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
            break;
        }
        case AE_IFDIR:
            info.type = ArchiveEntryInfo::Type::Folder;
            break;
        case AE_IFLNK: {
            info.type = ArchiveEntryInfo::Type::Symlink;
            const char* target = archive_entry_symlink(entry);
            info.link = target ? target : "";
            break;
        }
        default:
            info.type = ArchiveEntryInfo::Type::Other;
            break;
    }
    return info;
}

ArchiveRule make_archive_rule(ArchiveRuleOptions options) {
    ArchiveRule r;
    r.options = std::move(options);
    r.budget = r.options.base_steps;
    ArchiveRule::Node root;
    root.kind = Kind::Folder;
    root.top = kRoot;
    r.nodes.push_back(std::move(root));
    std::vector<std::string> reserved = r.options.reserved;
    reserved.emplace_back(kUnpackingRecord);
    for (const auto& name : reserved)
        if (child(r, kRoot, name) < 0) add_node(r, kRoot, name, Kind::Reserved);
    return r;
}

EntryDecision check_entry(ArchiveRule& r, const ArchiveEntryInfo& e) {
    using Type = ArchiveEntryInfo::Type;
    const std::string& name = e.name;
    r.budget += (name.size() + e.link.size() + 1) * r.options.steps_per_byte;

    if (name.empty()) return {EntryVerdict::Refuse, "archivo inseguro: entrada sin nombre"};
    if (name.size() > r.options.max_path_bytes)
        return {EntryVerdict::Refuse, "archivo inseguro: la entrada " + shown(name) + " tiene un nombre demasiado largo"};
    if (e.link.size() > r.options.max_path_bytes)
        return {EntryVerdict::Refuse, "archivo inseguro: el enlace " + shown(name) + " tiene un destino demasiado largo"};
    const std::vector<std::string_view> parts = name_parts(name);
    if (name.front() == '/' || has_dot_dot(parts)) return {EntryVerdict::NameOutside, entry_leaves(name)};
    if (e.type == Type::Other)
        return {EntryVerdict::Refuse,
                "archivo inseguro: la entrada " + shown(name) + " no es un archivo, una carpeta ni un enlace"};
    // On a folder these bits are only dropped: the unpackers keep no more
    // than the read, write and execute bits, and a folder made below a
    // setgid folder carries that bit in ordinary archives.
    if (e.type == Type::File && (e.mode & 07000u) != 0)
        return {EntryVerdict::Refuse,
                "archivo inseguro: la entrada " + shown(name) + " pide permisos especiales (setuid, setgid o sticky)"};
    if (parts.empty()) {
        // The destination folder itself ("./"): only as a folder.
        if (e.type == Type::Folder) return {};
        return {EntryVerdict::Refuse, entry_leaves(name)};
    }

    // A hard link to a symbolic link is that same link at the new place.
    std::string symlink_target;
    bool is_symlink = e.type == Type::Symlink;
    if (is_symlink) symlink_target = e.link;
    if (e.type == Type::Hardlink) {
        const std::vector<std::string_view> target = name_parts(e.link);
        if (e.link.empty() || e.link.front() == '/' || has_dot_dot(target) || target.empty())
            return {EntryVerdict::Refuse, link_leaves(name)};
        int hops = 0;
        Walk t = walk(r, kRoot, target, Kind::Pending, false, hops);
        if (t.stop != Stop::None) return refusal(r, t, name, true);
        if (node(r, t.node).kind == Kind::Link) {
            is_symlink = true;
            symlink_target = node(r, t.node).target;
        }
    }

    int hops = 0;
    const std::vector<std::string_view> parent(parts.begin(), parts.end() - 1);
    Walk p = walk(r, kRoot, parent, Kind::Folder, true, hops);
    if (p.stop != Stop::None) return refusal(r, p, name, false);
    const std::string_view last = parts.back();
    int id = child(r, p.node, last);
    if (id >= 0) {
        const Kind was = node(r, id).kind;
        if (was == Kind::Reserved) return {EntryVerdict::Refuse, entry_on_launcher_file(name)};
        // A link once written keeps its meaning: what was resolved through it
        // must not change under the entries that follow.
        if (was == Kind::Link)
            return {EntryVerdict::Refuse, "archivo inseguro: la entrada " + shown(name) + " reemplaza un enlace"};
        if (is_symlink && was == Kind::Folder)
            return {EntryVerdict::Refuse, "archivo inseguro: el enlace " + shown(name) + " reemplaza una carpeta"};
    } else {
        id = add_node(r, p.node, last, Kind::Pending);
    }

    if (is_symlink) {
        ArchiveRule::Node& n = node(r, id);
        n.kind = Kind::Link;
        n.target = symlink_target;
        n.name = name;
        n.target_node = -1;
        int link_hops = 0;
        Walk t = link_target(r, id, link_hops);
        if (t.stop != Stop::None) {
            // The entry's own link is named, whichever link on its way failed.
            t.via = id;
            return refusal(r, t, name, true);
        }
    } else if (e.type == Type::Folder) {
        node(r, id).kind = Kind::Folder;
    } else if (node(r, id).kind == Kind::Pending) {
        node(r, id).kind = Kind::File;
    }
    if (is_symlink || e.type == Type::Hardlink)
        ++r.declared.links;
    else if (e.type == Type::File)
        r.declared.add_file(e.size);
    record_written(r, id);
    return {};
}

DeclaredContent declared_content(const ArchiveRule& r) {
    DeclaredContent declared = r.declared;
    declared.folders = 0;
    // Every folder node but the destination itself: named, implied by a
    // path, or on the way of a link's target (the count errs on the side
    // of room).
    for (std::size_t i = 1; i < r.nodes.size(); ++i)
        if (r.nodes[i].kind == Kind::Folder) ++declared.folders;
    return declared;
}

}  // namespace orv::engine
