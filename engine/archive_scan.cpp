#include "engine/archive_scan.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/archive_leading.hpp"
#include "engine/archive_rule.hpp"
#include "engine/tar_header_blocks.hpp"
#include "platform/os_error.hpp"

namespace orv::engine {
namespace {

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;

std::string shown(const char* name) { return shown_name(name ? name : ""); }

const char* error_text(archive* a) {
    const char* why = archive_error_string(a);
    return why ? why : "error desconocido del archivo";
}

// Hands the raw reader's decompressed blocks to the tar reader and keeps the
// copy described in the header.
struct Tap {
    archive* raw = nullptr;
    // Bytes handed to the tar reader so far.
    std::uint64_t handed = 0;
    // The last block handed out: the raw reader's own buffer, valid until
    // the raw reader reads again, which only this callback makes it do.
    const char* last = nullptr;
    std::size_t last_size = 0;
    std::uint64_t last_start = 0;
    // While set, every block handed out is also appended to `held`.
    bool copying = true;
    // A copy of the stream's bytes from `held_start` on.
    std::string held;
    std::uint64_t held_start = 0;
};

la_ssize_t tap_read(archive* tar, void* user, const void** buffer) {
    Tap& tap = *static_cast<Tap*>(user);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = ARCHIVE_OK;
    do {
        rc = archive_read_data_block(tap.raw, &block, &size, &offset);
    } while (rc >= ARCHIVE_WARN && rc != ARCHIVE_EOF && size == 0);
    if (rc == ARCHIVE_EOF) {
        tap.last = nullptr;
        tap.last_size = 0;
        tap.last_start = tap.handed;
        return 0;
    }
    if (rc < ARCHIVE_WARN) {
        const int error = archive_errno(tap.raw);
        archive_set_error(tar, error > 0 ? error : EIO, "%s", error_text(tap.raw));
        return ARCHIVE_FATAL;
    }
    tap.last = static_cast<const char*>(block);
    tap.last_size = size;
    tap.last_start = tap.handed;
    tap.handed += size;
    if (tap.copying) tap.held.append(tap.last, size);
    *buffer = block;
    return static_cast<la_ssize_t>(size);
}

// The copied bytes [from, to), when the copy holds them.
std::optional<std::string_view> held_bytes(const Tap& tap, std::uint64_t from, std::uint64_t to) {
    if (from < tap.held_start || to < from || to - tap.held_start > tap.held.size()) return std::nullopt;
    return std::string_view(tap.held).substr(static_cast<std::size_t>(from - tap.held_start),
                                              static_cast<std::size_t>(to - from));
}

// Makes sure the copy holds what the tar reader has been handed beyond `at`,
// where it now stands. False when those bytes are no longer at hand, which
// the reading above never lets happen.
bool rebase(Tap& tap, std::uint64_t at) {
    const std::uint64_t held_end = tap.held_start + tap.held.size();
    if (at >= tap.held_start && at <= held_end && held_end == tap.handed) {
        // All still in the copy (many small entries in one block): the bytes
        // before `at` go only once they are most of it, so each byte is
        // moved at most once.
        const auto used = static_cast<std::size_t>(at - tap.held_start);
        if (used > tap.held.size() / 2) {
            tap.held.erase(0, used);
            tap.held_start = at;
        }
        return true;
    }
    if (tap.last && at >= tap.last_start && at <= tap.last_start + tap.last_size) {
        tap.held.assign(tap.last + (at - tap.last_start), static_cast<std::size_t>(tap.last_start + tap.last_size - at));
    } else if (at == tap.handed) {
        tap.held.clear();
    } else {
        return false;
    }
    tap.held_start = at;
    return true;
}

std::uint64_t consumed(archive* tar) { return static_cast<std::uint64_t>(archive_filter_bytes(tar, 0)); }

// A zip is read by libarchive's own reader, as it always was: tar cannot
// read one at all, so no header can mean another thing to it.
Status scan_zip(int fd, const ArchiveReading& reading, const EntryVisitor& visit, const ScanOptions& options) {
    Reader zip(archive_read_new());
    if (!zip) return fail(options.unreadable + "sin memoria");
    limit_reader(zip.get(), reading);
    auto unreadable = [&] { return fail(options.unreadable + error_text(zip.get())); };
    if (archive_read_open_fd(zip.get(), fd, options.read_block) != ARCHIVE_OK) return unreadable();
    if (Status layers = check_reader_layers(zip.get(), reading); !layers) return layers;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(zip.get(), &entry);
        if (rc == ARCHIVE_EOF) return success();
        if (rc < ARCHIVE_WARN) return unreadable();
        if (Status seen = visit(entry); !seen) return seen;
        if (archive_read_data_skip(zip.get()) < ARCHIVE_WARN) return unreadable();
    }
}

}  // namespace

Status scan_archive(int fd, const ArchiveReading& reading, const EntryVisitor& visit, const ScanOptions& options) {
    std::string head(kLeadingBytes, '\0');
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 0) return fail(options.unreadable + platform::os_cause(errno, options.accents));
    head.resize(static_cast<std::size_t>(got));
    if (Status leading = check_leading_bytes(head, reading); !leading) return leading;
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(options.unreadable + platform::os_cause(errno, options.accents));
    if (reading.format == ArchiveReading::Format::Zip) return scan_zip(fd, reading, visit, options);

    // The one compression layer, and nothing that reads a format in it.
    Reader raw(archive_read_new());
    if (!raw) return fail(options.unreadable + "sin memoria");
    limit_filters(raw.get(), reading);
    archive_read_support_format_raw(raw.get());
    if (archive_read_open_fd(raw.get(), fd, options.read_block) != ARCHIVE_OK)
        return fail(options.unreadable + error_text(raw.get()));
    if (Status layers = check_reader_layers(raw.get(), reading); !layers) return layers;
    archive_entry* whole = nullptr;
    if (archive_read_next_header(raw.get(), &whole) < ARCHIVE_WARN)
        return fail(options.unreadable + error_text(raw.get()));

    // The tar inside, read from the decompressed bytes alone.
    Tap tap;
    tap.raw = raw.get();
    Reader tar(archive_read_new());
    if (!tar) return fail(options.unreadable + "sin memoria");
    archive_read_support_format_tar(tar.get());
    auto unreadable = [&] { return fail(options.unreadable + error_text(tar.get())); };
    if (archive_read_open(tar.get(), &tap, nullptr, tap_read, nullptr) != ARCHIVE_OK) return unreadable();

    const Status lost = fail("archivo inseguro: las cabeceras tar no se pueden recorrer bloque a bloque");
    std::uint64_t entry_start = consumed(tar.get());
    if (!rebase(tap, entry_start)) return lost;
    for (;;) {
        tap.copying = true;
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(tar.get(), &entry);
        tap.copying = false;
        if (rc < ARCHIVE_WARN && rc != ARCHIVE_EOF) return unreadable();
        const std::uint64_t data_start = consumed(tar.get());
        const auto headers = held_bytes(tap, entry_start, data_start);
        if (!headers) return lost;
        const bool at_end = rc == ARCHIVE_EOF;
        const char* name = at_end ? nullptr : archive_entry_pathname(entry);
        if (Status blocks = check_header_blocks(*headers, at_end, name ? name : ""); !blocks) return blocks;
        if (at_end) return success();

        if (Status seen = visit(entry); !seen) return seen;
        const bool file = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry);
        const la_int64_t declared = archive_entry_size(entry);
        if (archive_read_data_skip(tar.get()) < ARCHIVE_WARN) return unreadable();
        entry_start = consumed(tar.get());
        // tar reads data only for files: a link's or a folder's data would
        // be read as headers by tar, and skipped by libarchive.
        if (!file && entry_start != data_start) {
            const std::uint64_t carried = declared > 0 ? static_cast<std::uint64_t>(declared) : entry_start - data_start;
            return fail("archivo inseguro: la entrada " + shown(name) + " no es un archivo y trae " +
                        std::to_string(carried) + " bytes de datos");
        }
        if (!rebase(tap, entry_start)) return lost;
    }
}

}  // namespace orv::engine
