/*
 * Builds archive bytes in memory for tests. The entry helpers fill ArchiveEntry values with a
 * type, a name, content or a link target, and permission bits. build_archive turns a list of them
 * into a tar, a gzip- or zstd-filtered tar, a zip, or a zstd-filtered cpio through libarchive's
 * writer. It writes entries in list order, so a test decides exactly which name comes first.
 * open_into must run after the format and filters are chosen and before any header is written.
 * noise and fake_engine_script supply file contents for such entries.
 */
#pragma once
// Builds real archives (tar, tar.gz, tar.zst, zip) in memory with libarchive,
// including hostile ones that tar-like tools must never honour.
#include <archive.h>
#include <archive_entry.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace orv::test {

// One entry for build_archive to write. Only File entries get data written; for folders, fifos,
// devices and sockets, data is never read.
struct ArchiveEntry {
    enum Type { File, Dir, Symlink, Hardlink, Fifo, CharDevice, BlockDevice, Socket } type = File;
    std::string name;
    std::string data;  // file content, or the link's target
    // Handed to archive_entry_set_perm; each helper gives its type its own default, for example
    // 0777 for a symlink and 0755 for a folder.
    int mode = 0644;
};

inline ArchiveEntry file_entry(std::string name, std::string data, int mode = 0644) {
    return {ArchiveEntry::File, std::move(name), std::move(data), mode};
}
inline ArchiveEntry dir_entry(std::string name) { return {ArchiveEntry::Dir, std::move(name), "", 0755}; }
inline ArchiveEntry symlink_entry(std::string name, std::string target) {
    return {ArchiveEntry::Symlink, std::move(name), std::move(target), 0777};
}
// target is the path of an earlier entry; build_archive writes this as a regular-file header with
// a hard-link name and no size, so no data follows it.
inline ArchiveEntry hardlink_entry(std::string name, std::string target) {
    return {ArchiveEntry::Hardlink, std::move(name), std::move(target), 0644};
}

inline ArchiveEntry fifo_entry(std::string name) { return {ArchiveEntry::Fifo, std::move(name), "", 0644}; }
inline ArchiveEntry char_device_entry(std::string name) { return {ArchiveEntry::CharDevice, std::move(name), "", 0666}; }
inline ArchiveEntry block_device_entry(std::string name) { return {ArchiveEntry::BlockDevice, std::move(name), "", 0660}; }
// Tar has no type for a socket: only the cpio formats carry one.
inline ArchiveEntry socket_entry(std::string name) { return {ArchiveEntry::Socket, std::move(name), "", 0755}; }

// CpioZstd: a zstd-compressed cpio (newc) archive, which libarchive reads as
// readily as a tar.
enum class ArchiveFormat { Tar, TarGz, TarZstd, Zip, CpioZstd };

// `size` bytes that do not compress.
inline std::string noise(std::size_t size, unsigned seed = 7) {
    // A fixed seed means the same size and seed give the same bytes on every run; each char keeps
    // the low byte of one 32-bit draw.
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// A stand-in engine: answers --version with 0 and "serve" by exiting.
inline std::string fake_engine_script(int version_exit = 0) {
    // The script exits with version_exit for --version, with 0 for serve, and with 2 for any other
    // first argument, so fake_engine_script(1) makes a version probe fail.
    return "#!/bin/sh\ncase \"$1\" in\n  --version) echo 'ollama version is 0.0.0-test'; exit " +
           std::to_string(version_exit) + ";;\n  serve) exit 0;;\nesac\nexit 2\n";
}

// Opens the writer `a` (its format and filters set) so that everything it
// writes is appended to `out`, with no padding of the last block.
inline void open_into(archive* a, std::string& out) {
    // Without this, libarchive pads the final block out to a whole block, and the string would end
    // in zeros that a reader of the bytes would see.
    archive_write_set_bytes_in_last_block(a, 1);
    // The lambda is captureless, so it converts to libarchive's C write callback; returning len
    // tells the writer every byte was taken.
    auto writer = [](archive*, void* user, const void* buf, size_t len) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), len);
        return static_cast<la_ssize_t>(len);
    };
    // out is the callback's client data, so it must outlive the writer. The open and close
    // callbacks are left null.
    if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a));
}

// Returns the whole archive as a string. If libarchive does not accept an entry's header, the
// function frees the entry and the writer and throws libarchive's message, or "?" when it gives
// none.
inline std::string build_archive(const std::vector<ArchiveEntry>& entries, ArchiveFormat format) {
    std::string out;
    archive* a = archive_write_new();
    switch (format) {
        case ArchiveFormat::Zip:
            archive_write_set_format_zip(a);
            break;
        case ArchiveFormat::CpioZstd:
            archive_write_set_format_cpio_newc(a);
            break;
        // This covers Tar, TarGz and TarZstd: one tar format, with compression added only by the
        // filters below. Pax-restricted writes ustar headers and adds pax extended headers only
        // when an entry needs them.
        default:
            archive_write_set_format_pax_restricted(a);
            break;
    }
    // Filters are chosen apart from the format, so CpioZstd shares the zstd filter with TarZstd,
    // while Tar and Zip get none.
    if (format == ArchiveFormat::TarGz) archive_write_add_filter_gzip(a);
    if (format == ArchiveFormat::TarZstd || format == ArchiveFormat::CpioZstd) archive_write_add_filter_zstd(a);
    open_into(a, out);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A fixed mtime keeps the entry headers independent of the clock.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.type) {
            case ArchiveEntry::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                // Size is set only here, so every other type declares zero bytes and has no data
                // block after its header.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case ArchiveEntry::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case ArchiveEntry::Hardlink:
                // A hard link carries the regular-file type plus the link name; libarchive writes
                // it as a link entry, and no data is written for it.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
            case ArchiveEntry::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case ArchiveEntry::CharDevice:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdevmajor(entry, 1);  // /dev/null's numbers
                archive_entry_set_rdevminor(entry, 3);
                break;
            case ArchiveEntry::BlockDevice:
                archive_entry_set_filetype(entry, AE_IFBLK);
                archive_entry_set_rdevmajor(entry, 7);  // a loop device's numbers
                archive_entry_set_rdevminor(entry, 0);
                break;
            case ArchiveEntry::Socket:
                archive_entry_set_filetype(entry, AE_IFSOCK);
                archive_entry_set_size(entry, 0);
                break;
        }
        // The message is copied into why before archive_write_free, which releases the string
        // archive_error_string returned.
        if (archive_write_header(a, entry) != ARCHIVE_OK) {
            std::string why = archive_error_string(a) ? archive_error_string(a) : "?";
            archive_entry_free(entry);
            archive_write_free(a);
            throw std::runtime_error(why);
        }
        // An empty file makes no data call; its header alone records zero bytes.
        if (e.type == ArchiveEntry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Close flushes the filters and the end-of-archive blocks into out; only after it does out
    // hold a complete archive.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace orv::test
