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

#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace orv::expenses {

using platform::os_error_text;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 32 * 1024;

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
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

// A link that only leads downwards from its own folder resolves inside the
// destination whatever other links it goes through, since they all do too.
// Links that climb are refused: the folder also holds the launcher's own
// files (owned.pid, the profile files, the models), which must never be
// reached through a link to somewhere else.
bool leads_downwards(const char* target) {
    if (!target || target[0] == '\0') return false;
    auto parts = inner_parts(target);
    return parts && !parts->empty();
}

// A call that went through, perhaps with a warning.
bool usable(int rc) { return rc == ARCHIVE_OK || rc == ARCHIVE_WARN; }

// Files, folders, links; no devices, pipes or sockets. A hard link's entry
// may carry no type of its own.
bool writable_kind(archive_entry* entry) {
    const mode_t type = archive_entry_filetype(entry);
    return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK || archive_entry_hardlink(entry) != nullptr;
}

// Writes one entry below `root`; an entry that could reach outside is
// skipped, which is not a failure.
Status unpack_entry(archive* reader, archive* writer, archive_entry* entry, const std::string& root) {
    if (!writable_kind(entry)) return success();
    auto parts = inner_parts(archive_entry_pathname(entry));
    if (!parts || !no_link_on_the_way(root, *parts)) return success();
    if (parts->empty()) return success();  // the destination itself
    if (archive_entry_filetype(entry) == AE_IFLNK && !leads_downwards(archive_entry_symlink(entry)))
        return success();
    if (const char* hardlink = archive_entry_hardlink(entry)) {
        auto target = inner_parts(hardlink);
        if (!target || target->empty() || !no_link_on_the_way(root, *target)) return success();
        archive_entry_copy_hardlink(entry, below(root, *target).c_str());
    }
    archive_entry_copy_pathname(entry, below(root, *parts).c_str());
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (!usable(archive_write_header(writer, entry))) return fail(error_of(writer));
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(reader, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (!usable(rc)) return fail(error_of(reader));
        if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) return fail(error_of(writer));
    }
    if (!usable(archive_write_finish_entry(writer))) return fail(error_of(writer));
    return success();
}

}  // namespace

Status extract_ollama_archive(const std::string& archive_path, const std::string& destination,
                              const UnpackProgress& progress) {
    const int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    FdCloser closer{fd};

    // Entries are written below the destination's real path, so the writer's
    // own check for links on the way never trips over a link above it.
    std::error_code ec;
    const std::string root = fs::canonical(destination, ec).string();
    if (ec) return fail(os_error_text(ec.value()));

    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
    if (!reader || !writer) return fail(os_error_text(ENOMEM));
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    // The writer's own checks stay on behind the ones above.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_fd(reader.get(), fd, kReadBlock) != ARCHIVE_OK) return fail(error_of(reader.get()));

    int count = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (!usable(rc)) return fail(error_of(reader.get()));
        if (Status unpacked = unpack_entry(reader.get(), writer.get(), entry, root); !unpacked) return unpacked;
        ++count;
        if (count == 1 || count % 8 == 0)
            progress(-1, "Extrayendo Ollama (" + std::to_string(count) + " archivos)...");
    }
    // Folders get their modes and times once everything inside them is written.
    if (!usable(archive_write_close(writer.get()))) return fail(error_of(writer.get()));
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
