#include "editions/expenses/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/archive_reading.hpp"
#include "engine/archive_rule.hpp"
#include "engine/archive_scan.hpp"
#include "engine/disk_room.hpp"
#include "engine/unfinished.hpp"
#include "engine/unpacked_copy.hpp"
#include "launcher/product.hpp"
#include "platform/file_tree.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/owned_fd.hpp"

namespace orv::expenses {

using platform::os_error_text;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 32 * 1024;

// A tar, bare or in one layer of the release archives' compressions: nothing
// the reader would have to guess further.
const engine::ArchiveReading kAnyReleaseLayer{
    engine::ArchiveReading::Format::Tar,
    {engine::ArchiveLayer::None, engine::ArchiveLayer::Gzip, engine::ArchiveLayer::Zstd}};

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
std::string error_of(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "error desconocido del archivo";
}

// The components of an archive name as it would be unpacked ("." and empty
// ones dropped); none when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> inner_parts(const char* name) {
    if (!name || name[0] == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::string_view rest = name;
    while (!rest.empty()) {
        std::size_t slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

std::string below(const std::string& root, const std::vector<std::string>& parts) {
    std::string path = root;
    for (const auto& p : parts) path = platform::join_path(path, p);
    return path;
}

// No folder on the way to the entry is a symbolic link on disk, so writing it
// cannot land elsewhere. (The last component may be one: it is replaced.)
bool no_link_on_the_way(const std::string& root, const std::vector<std::string>& parts) {
    std::string path = root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path = platform::join_path(path, parts[i]);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return true;  // the rest is created by the unpacking
        if (S_ISLNK(st.st_mode)) return false;
    }
    return true;
}

// The staging folder the launcher made, held open while the writer writes
// into it by its path. The writer makes no folder of its own
// (ARCHIVE_EXTRACT_NO_AUTODIR): the folders an entry needs are made through
// this descriptor, so they land in the launcher's folder or nowhere, and a
// staging folder removed meanwhile is never made again. Before each entry and
// once everything is written, the path must still lead to the held folder.
struct HeldFolder {
    std::string path;
    platform::OwnedFd fd;
    dev_t device = 0;
    ino_t inode = 0;
};

std::string not_made(const std::string& path, int err) {
    return "no se pudo crear la carpeta " + path + ": " + platform::os_cause(err, launcher::pennaro_product().accents);
}

Result<HeldFolder> hold_folder(const std::string& path) {
    HeldFolder held{path, platform::OwnedFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
    struct stat st {};
    if (held.fd.fd < 0 || ::fstat(held.fd.fd, &st) != 0) return fail(not_made(path, errno));
    held.device = st.st_dev;
    held.inode = st.st_ino;
    return held;
}

Status still_held(const HeldFolder& held) {
    struct stat st {};
    if (::lstat(held.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == held.device &&
        st.st_ino == held.inode)
        return success();
    return fail("la carpeta de extraccion " + held.path + " fue quitada o reemplazada mientras se escribia");
}

// Makes the folders on the way to the entry `parts` (all but its last
// component) in the held folder, never through a link. A file in the way is
// replaced by the folder, as the writer would have done.
Status make_folders_on_the_way(const HeldFolder& held, const std::vector<std::string>& parts) {
    platform::OwnedFd current;
    int at = held.fd.fd;
    std::string path = held.path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        path = platform::join_path(path, parts[i]);
        platform::OwnedFd next = platform::open_folder_at(at, parts[i]);
        if (next.fd < 0) {
            const int err = errno;
            if (err != ENOENT && err != ENOTDIR) return fail(not_made(path, err));
            if (err == ENOTDIR && ::unlinkat(at, parts[i].c_str(), 0) != 0) return fail(not_made(path, errno));
            // As the writer makes a folder: its mode from the archive later,
            // if the archive has an entry for it.
            if (::mkdirat(at, parts[i].c_str(), 0777) != 0) return fail(not_made(path, errno));
            next = platform::open_folder_at(at, parts[i]);
            if (next.fd < 0) return fail(not_made(path, errno));
        }
        current = std::move(next);
        at = current.fd;
    }
    return success();
}

// A call that went through, perhaps with a warning.
bool usable(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

// Why writing `path` failed, in Pennaro's words: the system's reason when the
// writer names one, else the writer's own text.
std::string write_failure(archive* writer, WriterCall call, const std::string& path) {
    const int error = archive_errno(writer);
    if (error > 0) {
        return "no se pudo escribir " + path + ": " + platform::os_cause(error, launcher::pennaro_product().accents);
    }
    if (call == WriterCall::Data) return "no se pudo escribir " + path + ": no se escribieron todos sus datos";
    return error_of(writer);
}

// The writer's result as the unpacking takes it (ends_unpacking).
Status judged(archive* writer, WriterCall call, la_ssize_t result, std::size_t asked, const std::string& path) {
    if (!ends_unpacking(call, result, asked, archive_errno(writer))) return success();
    return fail(write_failure(writer, call, path));
}

// Writes one entry the archive rule accepted below the held folder. An entry
// whose way there passes a symbolic link on disk is still left out: the
// writer never writes through a link.
Status unpack_entry(archive* reader, archive* writer, archive_entry* entry, const HeldFolder& held) {
    const std::string& root = held.path;
    auto parts = inner_parts(archive_entry_pathname(entry));
    if (!parts || !no_link_on_the_way(root, *parts)) return success();
    if (parts->empty()) return success();  // the destination itself
    if (Status made = make_folders_on_the_way(held, *parts); !made) return made;
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        auto target = inner_parts(hardlink);
        if (!target || target->empty() || !no_link_on_the_way(root, *target)) return success();
        archive_entry_copy_hardlink(entry, below(root, *target).c_str());
    }
    const std::string path = below(root, *parts);
    archive_entry_copy_pathname(entry, path.c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (Status r = judged(writer, WriterCall::Header, archive_write_header(writer, entry), 0, path); !r) return r;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (!usable(rc)) return fail(error_of(reader));
        // The first write that fails ends the unpacking; the writer's own
        // padding of the file at the end of the entry is never taken as the copy.
        const la_ssize_t written = archive_write_data_block(writer, block, size, offset);
        if (Status r = judged(writer, WriterCall::Data, written, size, path); !r) return r;
    }
    return judged(writer, WriterCall::FinishEntry, archive_write_finish_entry(writer), 0, path);
}

using Reader = std::unique_ptr<archive, ReaderDeleter>;

// A reader over the whole file, from its start.
Result<Reader> open_reader(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(os_error_text(errno));
    Reader reader(archive_read_new());
    if (!reader) return fail(os_error_text(ENOMEM));
    engine::limit_reader(reader.get(), kAnyReleaseLayer);
    if (archive_read_open_fd(reader.get(), fd, kReadBlock) != ARCHIVE_OK) return fail(error_of(reader.get()));
    if (Status layers = engine::check_reader_layers(reader.get(), kAnyReleaseLayer); !layers)
        return fail(layers.error());
    return reader;
}

// What the first reading found: for each entry in order whether it is left
// out, and what the entries written declare.
struct Checked {
    std::vector<bool> left_out;
    engine::DeclaredContent declared;
};

// Reads every entry once and puts it to the archive rule before anything is
// written: a refused entry, or a broken archive, ends here with nothing
// unpacked. A name that leaves the folder is only left out.
Result<Checked> check_entries(int fd) {
    engine::ArchiveRule rule = engine::make_archive_rule({engine::launcher_files_in_ollama_dir()});
    Checked checked;
    const Status read = engine::scan_archive(
        fd, kAnyReleaseLayer,
        [&](archive_entry* entry) -> Status {
            const engine::EntryDecision decision = engine::check_entry(rule, engine::entry_info(entry));
            if (decision.verdict == engine::EntryVerdict::Refuse) return fail(decision.message);
            checked.left_out.push_back(decision.verdict == engine::EntryVerdict::NameOutside);
            return success();
        },
        {kReadBlock, ""});
    if (!read) return fail(read.error());
    checked.declared = engine::declared_content(rule);
    return checked;
}

}  // namespace

bool ends_unpacking(WriterCall call, long long result, std::size_t asked, int error) {
    if (call == WriterCall::Data) {
        // Every byte goes where the archive says, or the copy is not the
        // archive: a failed write() is only a warning, and so is data the
        // writer cut off; a count short of what was given (the writers that
        // answer with a count) is a short write.
        if (result < 0) return true;
        return result > 0 && static_cast<unsigned long long>(result) < asked;
    }
    if (result >= ARCHIVE_OK) return false;
    if (result < ARCHIVE_WARN) return true;
    // A warning with a storage error left a file short or unwritten; the
    // others (a link replaced, a mode or a time not set) leave the bytes whole.
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EIO:
        case EFBIG:
        case EROFS: return true;
        default: return false;
    }
}

Status extract_ollama_archive(const std::string& archive_path, const std::string& destination,
                              const UnpackProgress& progress, const engine::LogLine& log,
                              const launcher::UnpackRoom& room) {
    const platform::OwnedFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) return fail(os_error_text(errno));
    const int fd = file.fd;

    // Entries are written below the staging folder's real path, so the
    // writer's own check for links on the way never trips over a link above it.
    std::error_code ec;
    const std::string root = fs::canonical(destination, ec).string();
    if (ec) return fail(os_error_text(ec.value()));

    auto checked = check_entries(fd);
    if (!checked) return fail(checked.error());
    if (Status fits = engine::check_disk_room(root, checked->declared, room, launcher::pennaro_product().accents);
        !fits)
        return fits;
    auto reader = open_reader(fd);
    if (!reader) return fail(reader.error());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!writer) return fail(os_error_text(ENOMEM));
    // The writer's own checks stay on behind the rule's.
    // It makes no folder itself: a folder it made could be the staging
    // folder made anew (see HeldFolder).
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_NO_AUTODIR);

    // The writer writes into a fresh folder of its own, never beside the
    // launcher's files; the copy lands only once it has passed the check on disk.
    const engine::CopyPlace place = engine::beside_launcher_files(root);
    const auto search = [](const std::string& folder) { return find_ollama_recursive(folder, 4); };
    auto unpacking = engine::begin_unpacking(place, launcher::pennaro_product(), search);
    if (!unpacking) return fail(unpacking.error());
    const std::string& into = unpacking->staging;
    auto abandoned = [&into](Status failed) {
        engine::abandon_unpacking(into);
        return failed;
    };
    auto held = hold_folder(into);
    if (!held) return abandoned(fail(held.error()));
    std::size_t count = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(reader->get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (!usable(rc)) return abandoned(fail(error_of(reader->get())));
        if (Status same = still_held(held.value()); !same) return abandoned(same);
        const bool left_out = count >= checked->left_out.size() || checked->left_out[count];
        if (!left_out) {
            if (Status unpacked = unpack_entry(reader->get(), writer.get(), entry, held.value()); !unpacked)
                return abandoned(unpacked);
        }
        ++count;
        if (count == 1 || count % 8 == 0)
            progress(-1, "Extrayendo Ollama (" + std::to_string(count) + " archivos)...");
    }
    // Folders get their modes and times once everything inside them is written.
    if (Status closed = judged(writer.get(), WriterCall::Close, archive_write_close(writer.get()), 0, into); !closed)
        return abandoned(closed);
    if (Status same = still_held(held.value()); !same) return abandoned(same);
    if (Status sound = engine::settle_unpacked_copy(place, into, checked->declared.file_bytes(), log,
                                                       launcher::pennaro_product().accents);
        !sound)
        return sound;
    if (Status landed = engine::finish_unpacking(place, unpacking.value(), search, launcher::pennaro_product()); !landed)
        return landed;
    progress(100, "Extrayendo Ollama — 100%");
    return success();
}

std::optional<std::string> find_ollama_recursive(const std::string& folder, std::uint8_t depth) {
    if (depth == 0) return std::nullopt;
    const std::string direct = platform::join_path(folder, "ollama");
    struct stat st {};
    if (::stat(direct.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return direct;

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string path = it->path().string();
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (auto found = find_ollama_recursive(path, static_cast<std::uint8_t>(depth - 1))) return found;
        } else if (it->path().filename() == "ollama") {
            return path;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_ollama_binary(const std::string& data_dir) {
    const std::string folder = platform::join_path(data_dir, "ollama");
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return find_ollama_recursive(folder, 4);
}

Result<std::string> extracted_binary_or_error(const std::optional<std::string>& found, const std::string& destination) {
    if (found) return *found;
    return fail("El archivo se extrajo en " + destination + " pero no aparece ollama");
}

}  // namespace orv::expenses
