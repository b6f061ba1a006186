#include "engine/unpack.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <optional>
#include <vector>

#include "core/ascii.hpp"
#include "engine/archive_reading.hpp"
#include "engine/archive_scan.hpp"
#include "engine/detect.hpp"
#include "engine/disk_room.hpp"
#include "engine/portable.hpp"
#include "engine/tool_bounds.hpp"
#include "engine/unfinished.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;

// Keeps tar from giving the unpacked files the archive's owners or its
// setuid, setgid and sticky bits (it would, run as root).
const std::vector<std::string> kTarKeepsNoOwners = {"--no-same-owner", "--no-same-permissions"};

std::vector<std::string> tar_command(std::vector<std::string> head, const std::string& archive,
                                     const std::string& folder) {
    head.push_back(archive);
    head.insert(head.end(), kTarKeepsNoOwners.begin(), kTarKeepsNoOwners.end());
    head.insert(head.end(), {"-C", folder});
    return head;
}

enum class Kind { Zip, TarZstd, TarGzip, Tar, Unknown };

Kind kind_of(const std::string& lower_name) {
    if (lower_name.ends_with(".zip")) return Kind::Zip;
    if (lower_name.ends_with(".tar.zst") || lower_name.ends_with(".tzst")) return Kind::TarZstd;
    if (lower_name.ends_with(".tgz") || lower_name.ends_with(".tar.gz")) return Kind::TarGzip;
    if (lower_name.ends_with(".tar")) return Kind::Tar;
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
    auto ended = platform::wait_child_within(child->pid, kUnpackToolBound, command.front());
    if (!ended) return fail("no se pudo extraer: " + ended.error());
    const int status = ended.value();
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

namespace {

// Runs the command the archive's kind calls for, into `staging`.
Status unpack_with_tar(Kind kind, const std::string& A, const std::string& R) {
    switch (kind) {
        case Kind::Zip: {
            platform::SpawnOptions opts;
            opts.argv = tar_command({"tar", "-xf"}, A, R);
            opts.new_process_group = true;
            auto child = platform::spawn_process(opts);
            if (!child) return fail("no hay extractor zip");
            auto ended = platform::wait_child_within(child->pid, kUnpackToolBound, "tar");
            if (!ended || !WIFEXITED(ended.value()) || WEXITSTATUS(ended.value()) != 0) return fail("no hay extractor zip");
            return success();
        }
        case Kind::TarZstd:
            return run_extractor(tar_command({"tar", "--zstd", "-xf"}, A, R));
        case Kind::TarGzip:
            return run_extractor(tar_command({"tar", "-xzf"}, A, R));
        case Kind::Tar:
            return run_extractor(tar_command({"tar", "-xf"}, A, R));
        case Kind::Unknown:
            break;
    }
    return fail("formato de archivo no soportado");
}

// The fallback for a tar that cannot read zstd: `zstd -dc A | tar -xf - -C R`
// through `sh`, the paths quoted.
std::string zstd_pipe_script(const std::string& archive, const std::string& folder) {
    // `sh` gives a pipeline the status of its last command only, and dash
    // has no pipefail: zstd's own status comes out on descriptor 3, through
    // the command substitution, and the script ends with tar's status when
    // tar failed, else with zstd's. A zstd that stops at a damaged frame
    // after tar has taken what came before must fail the unpacking too.
    return "zs=$({ { zstd -dc '" + quote_for_shell(archive) + "' 3>&-; echo $? >&3; } | tar -xf - " +
           "--no-same-owner --no-same-permissions -C '" + quote_for_shell(folder) +
           "' 3>&- >/dev/null; } 3>&1) || exit; exit \"${zs:-1}\"";
}

}  // namespace

CheckedEntries check_archive_entries(const std::string& archive_path, const ArchiveRuleOptions& options,
                                     bool accents) {
    const std::string name = ascii_lower(fs::path(archive_path).filename().string());
    const std::optional<ArchiveReading> reading = reading_for_name(name);
    if (!reading) return fail("formato de archivo no soportado: " + name);
    const platform::OwnedFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return fail("archivo no legible: " + platform::os_cause(errno, accents));

    // Only what the unpacker reads in a file of this name: the entries
    // checked are then the entries it writes.
    ArchiveRule rule = make_archive_rule(options);
    CheckedArchive checked;
    Status read = scan_archive(file.fd, *reading, [&](archive_entry* entry) -> Status {
        // tar cannot leave an entry out: any entry the rule does not accept
        // refuses the whole archive.
        EntryDecision decision = check_entry(rule, entry_info(entry));
        if (decision.verdict != EntryVerdict::Accept) return fail(decision.message);
        return success();
    }, ScanOptions{.accents = accents});
    if (!read) return fail(read.error());
    checked.declared = declared_content(rule);
    checked.names = std::move(rule.written);
    return checked;
}

Status extract_into_runtime(const std::string& archive_path, const std::string& runtime,
                            const CheckedEntries* entries_checked, const LogLine& log,
                            const launcher::UnpackRoom& room) {
    std::string name = ascii_lower(fs::path(archive_path).filename().string());
    Kind kind = kind_of(name);
    if (kind == Kind::Unknown) return fail("formato de archivo no soportado: " + name);

    // tar is trusted with the bytes, not with where they go: the entry list is
    // checked before anything is written.
    const CheckedEntries checked = entries_checked ? *entries_checked : check_archive_entries(archive_path);
    if (!checked) return fail(checked.error());
    if (Status fits = check_disk_room(runtime, checked.value().declared, room, false); !fits) return fits;

    // tar writes into a fresh folder of its own; the copy replaces the
    // runtime folder only once it has passed the check on disk. This
    // unpacking is Tallyra's, and so is the spelling of its errors.
    const CopyPlace place = own_folder_place(runtime);
    const launcher::Product& product = launcher::tallyra_product();
    platform::create_dir_all(place.ollama_dir);
    auto unpacking = begin_unpacking(place, product);
    if (!unpacking) return fail(unpacking.error());
    Status unpacked = unpack_with_tar(kind, archive_path, unpacking->staging);
    if (!unpacked && kind == Kind::TarZstd) {
        // The fallback never builds on what the first pass left (a pass that
        // failed may have written what makes a second one over it succeed):
        // it unpacks into a fresh, empty staging folder of its own.
        abandon_unpacking(unpacking->staging);
        unpacking = begin_unpacking(place, product);
        if (!unpacking) return fail(unpacking.error());
        unpacked = run_extractor({"sh", "-c", zstd_pipe_script(archive_path, unpacking->staging)});
    }
    const std::string& staging = unpacking->staging;
    if (!unpacked) {
        abandon_unpacking(staging);
        return unpacked;
    }
    if (Status sound = settle_unpacked_copy(place, staging, checked.value().declared.file_bytes(), log, false); !sound) return sound;
    return finish_unpacking(place, unpacking.value(), find_ollama_binary, product);
}

}  // namespace orv::engine
