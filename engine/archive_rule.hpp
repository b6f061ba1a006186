#pragma once
// The one rule for engine archives, whatever unpacks them afterwards: entry by
// entry, before anything is written, it decides whether an entry may land in
// the destination folder. Only regular files, folders and links whose target
// stays inside pass; nothing may be written outside, through a link that
// leads outside, onto a link already written, or onto the launcher's own
// files in that folder. Names are resolved the way the file system will
// resolve them once unpacked (links followed, ".." taken physically), in time
// linear in the archive's size.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/declared_content.hpp"

struct archive_entry;

namespace orv::engine {

// What the rule needs of one archive entry.
struct ArchiveEntryInfo {
    enum class Type { File, Folder, Symlink, Hardlink, Other };
    Type type = Type::Other;
    std::string name;
    // The target of a symbolic link, or the archive name a hard link points to.
    std::string link;
    // The permission bits as stored (setuid, setgid and sticky included).
    unsigned mode = 0644;
    // The bytes a regular file declares it holds (a sparse file's whole
    // length); none when it declares no size.
    std::optional<std::uint64_t> size = 0;
};

// The fields the rule reads from a libarchive entry.
ArchiveEntryInfo entry_info(archive_entry* entry);

struct ArchiveRuleOptions {
    // Top-level names of the destination that belong to the launcher: no entry
    // is written onto them or through them, and no link leads to them. The
    // record of an unfinished unpacking is always among them.
    std::vector<std::string> reserved = {};
    // Longest entry name or link target accepted, in bytes (the system's own
    // path limit; a longer one could not be unpacked whole anyway).
    std::size_t max_path_bytes = 4096;
    // Links followed while resolving one name, as the kernel allows.
    int max_link_hops = 40;
    // Resolution steps allowed per byte of names and targets read so far,
    // plus a fixed allowance: a bound on the whole check's work.
    std::size_t steps_per_byte = 64;
    std::size_t base_steps = 1 << 20;
};

enum class EntryVerdict {
    Accept,
    // The entry's own name is absolute or climbs with "..": it can only be
    // left out (an unpacker that writes entry by entry skips it).
    NameOutside,
    // The archive must not be unpacked at all.
    Refuse,
};

struct EntryDecision {
    EntryVerdict verdict = EntryVerdict::Accept;
    std::string message;  // why, when not accepted
};

// The state of one check: what the entries seen so far have made of the
// destination folder. Made by make_archive_rule, changed by check_entry.
struct ArchiveRule {
    enum class Kind { Folder, File, Link, Pending, Reserved };
    struct Node {
        Kind kind = Kind::Pending;
        int parent = 0;
        int top = -1;  // the top-level node this one lies below (itself at the top)
        std::string target;   // a link's target
        std::string name;     // a link's archive name, for messages
        std::string top_name;  // the component, for a top-level node
        int target_node = -1;  // where a link's target leads, once known
        bool resolving = false;
        bool listed = false;   // a top-level node among `written`
    };
    struct Key {
        int parent;
        std::string name;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::string>()(k.name) ^ (static_cast<std::size_t>(k.parent) * 0x9e3779b97f4a7c15ull);
        }
    };

    ArchiveRuleOptions options;
    std::vector<Node> nodes;  // nodes[0] is the destination folder
    std::unordered_map<Key, int, KeyHash> children;
    std::size_t steps = 0;
    std::size_t budget = 0;
    // The top-level names the accepted entries write, in the order first seen.
    std::vector<std::string> written;
    // The files and links the accepted entries write (the folders are
    // counted by declared_content).
    DeclaredContent declared;
};

ArchiveRule make_archive_rule(ArchiveRuleOptions options = {});

// Decides one entry, in archive order; an accepted entry is recorded as
// written. After a refusal the rule is not to be used further.
EntryDecision check_entry(ArchiveRule& rule, const ArchiveEntryInfo& entry);

// What the accepted entries write, the folders they name or imply included.
DeclaredContent declared_content(const ArchiveRule& rule);

// The components of an archive name as unpacked ("." and empty ones dropped).
std::vector<std::string_view> name_parts(std::string_view name);

// A name from an archive as the refusals show it: cut after `limit` bytes,
// since a hostile one may be huge.
std::string shown_name(std::string_view name, std::size_t limit = 200);

}  // namespace orv::engine
