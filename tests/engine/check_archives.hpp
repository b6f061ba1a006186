#pragma once
// Archives for the entry check's reading, written block by block where
// libarchive's writer would never make them: global pax headers, long names
// beside pax names, Solaris ACL headers, volume labels, links that carry
// data; files whose first bytes are one archive to the check and another to
// GNU tar left to guess; and a release whose declared size is far beyond its
// packed size. Each table row says what the check must answer.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "tests/engine/archive_builder.hpp"

namespace orv::test {

inline constexpr std::size_t kBlock = 512;

// One tar header block. `size_field`, when given, is written into the size
// field as it is (12 bytes at most) instead of the octal of `size`.
struct RawHeader {
    std::string name;
    char type = '0';
    std::uint64_t size = 0;
    std::string link = "";
    std::string magic = std::string("ustar\0" "00", 8);
    std::string size_field = "";
};

inline void put_octal(std::string& block, std::size_t at, std::size_t width, std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
    block.replace(at, width - 1, text, width - 1);
    block[at + width - 1] = '\0';
}

// The checksum field of a header whose other fields are written.
inline void put_checksum(std::string& block) {
    block.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum);
    block.replace(148, 6, text, 6);
    block[154] = '\0';
    block[155] = ' ';
}

inline std::string raw_header(const RawHeader& h) {
    std::string block(kBlock, '\0');
    block.replace(0, std::min<std::size_t>(h.name.size(), 100), h.name.substr(0, 100));
    put_octal(block, 100, 8, 0644);
    put_octal(block, 108, 8, 0);
    put_octal(block, 116, 8, 0);
    if (h.size_field.empty())
        put_octal(block, 124, 12, h.size);
    else
        block.replace(124, h.size_field.size(), h.size_field);
    put_octal(block, 136, 12, 1700000000);
    block[156] = h.type;
    block.replace(157, std::min<std::size_t>(h.link.size(), 100), h.link.substr(0, 100));
    block.replace(257, h.magic.size(), h.magic);
    put_checksum(block);
    return block;
}

// `data` and the zeros that fill its last block.
inline std::string padded(std::string data) {
    data.append((kBlock - data.size() % kBlock) % kBlock, '\0');
    return data;
}

inline std::string raw_file(const std::string& name, const std::string& data, char type = '0') {
    return raw_header({name, type, data.size()}) + padded(data);
}

inline std::string raw_symlink(const std::string& name, const std::string& target) {
    return raw_header({name, '2', 0, target});
}

// One pax record: "<length> <keyword>=<value>\n", the length counting itself.
inline std::string pax_record(const std::string& keyword, const std::string& value) {
    const std::string body = " " + keyword + "=" + value + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
}

// A pax extended header ('x' for the next entry, 'g' for all that follow).
inline std::string raw_pax(char type, const std::vector<std::pair<std::string, std::string>>& records) {
    std::string body;
    for (const auto& [k, v] : records) body += pax_record(k, v);
    return raw_header({type == 'g' ? "pax_global_header" : "PaxHeaders/entry", type, body.size()}) + padded(body);
}

// A GNU long name ('L') or long link name ('K') for the next entry.
inline std::string raw_long(char type, const std::string& name) {
    const std::string body = name + '\0';
    return raw_header({"././@LongLink", type, body.size(), "", std::string("ustar  \0", 8)}) + padded(body);
}

inline std::string raw_end() { return std::string(2 * kBlock, '\0'); }

// One regular file for written_archive: `size` bytes of `chunk` over and
// over, the last time cut short, so a large file needs no large buffer.
struct StreamedFile {
    std::string name;
    std::uint64_t size;
    std::string chunk;
};

// `files` written by libarchive into memory: as a pax tar, or with `raw` as
// the bytes of the one file alone; compressed with gzip or zstd as `layer`
// says.
inline std::string written_archive(bool raw, ArchiveFormat layer, const std::vector<StreamedFile>& files) {
    std::string out;
    archive* a = archive_write_new();
    if (raw)
        archive_write_set_format_raw(a);
    else
        archive_write_set_format_pax_restricted(a);
    if (layer == ArchiveFormat::TarGz) archive_write_add_filter_gzip(a);
    if (layer == ArchiveFormat::TarZstd) archive_write_add_filter_zstd(a);
    open_into(a, out);
    for (const auto& f : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, f.name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0755);
        archive_entry_set_size(e, static_cast<la_int64_t>(f.size));
        archive_write_header(a, e);
        for (std::uint64_t done = 0; done < f.size;) {
            const auto len = static_cast<std::size_t>(std::min<std::uint64_t>(f.chunk.size(), f.size - done));
            archive_write_data(a, f.chunk.data(), len);
            done += len;
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// `bytes` compressed as one gzip or zstd stream, no archive format around them.
inline std::string compressed(const std::string& bytes, ArchiveFormat layer) {
    return written_archive(true, layer, {{"data", bytes.size(), bytes}});
}

// A file whose first block is at once a zstd skippable frame and a tar
// header: zstd, and so the check, skip the frame and read `release` (a
// .tar.zst) after it; GNU tar given no compression option reads a bare tar
// that holds `hidden` (a tar, its end blocks included) behind a first entry
// of an odd name.
inline std::string skippable_frame_polyglot(const std::string& hidden, const std::string& release) {
    const std::uint32_t frame = static_cast<std::uint32_t>(kBlock + hidden.size() - 8);
    std::string name("\x50\x2A\x4D\x18", 4);
    for (int i = 0; i < 4; ++i) name.push_back(static_cast<char>((frame >> (8 * i)) & 0xFF));
    std::string first = raw_header({name, '0', 0});
    return first + hidden + release;
}

// A zstd frame (its magic first) holding in one raw block a tar the check
// reads: an empty file "pad", a file "notes.txt", then `shown_rest` (more
// entries, the end blocks included). Its first block is also a valid ustar
// header, so GNU tar given no compression option reads the file as a bare
// tar, and finds `hidden` (a tar, its end blocks included) inside the data of
// notes.txt. The file's first header and pad's header overlap, 9 bytes
// apart, so that each field of one lies where the other's reader does not
// look (the offsets below); both checksums are made to hold.
inline std::string zstd_tar_polyglot(const std::string& hidden, const std::string& shown_rest) {
    constexpr std::size_t kShift = 9;  // magic, frame header byte, window byte, block header
    // The file's first entry is 1536 bytes long, so its next header lies at
    // 2048: 1015 bytes into the data of notes.txt, whose header starts at 512.
    constexpr std::size_t kFirstData = 1536;
    const std::size_t filler = kBlock + kFirstData - kShift - 2 * kBlock;
    std::string notes = std::string(filler, 'n') + hidden;
    std::string d0(kBlock, '\0');
    d0.replace(0, 3, "pad");
    d0.replace(91, 8, std::string("0000644\0", 8));  // the file's mode
    d0[99] = '0';                                    // the file's uid, with the mode below
    d0.replace(100, 8, std::string("0000644\0", 8));  // shown's mode
    d0.replace(108, 8, "00000000");                   // shown's uid; its last byte begins the file's size
    d0.replace(116, 8, "00000030");                   // shown's gid: the file's size "00000003000"
    d0.replace(124, 3, std::string("00\0", 3));       // shown's size: 0
    d0.replace(127, 8, "00000000");                   // the file's mtime
    d0[135] = ' ';
    d0.replace(136, 3, "000");  // shown's mtime, then the file's checksum, then its type
    d0[147] = '0';
    d0[156] = '0';
    d0.replace(248, 8, std::string("ustar\0" "00", 8));  // the file's magic, in shown's link name
    d0.replace(257, 8, std::string("ustar\0" "00", 8));  // shown's magic

    const std::string head = std::string("\x28\xB5\x2F\xFD\x00\x38", 6);
    std::string body;
    auto file_header = [&] {
        const std::uint32_t block = static_cast<std::uint32_t>(body.size() << 3) | 1u;  // raw, last
        std::string f = head;
        for (int i = 0; i < 3; ++i) f.push_back(static_cast<char>((block >> (8 * i)) & 0xFF));
        return f + body.substr(0, kBlock - kShift);
    };
    const std::string rest = raw_file("notes.txt", notes) + shown_rest;
    // Both checksums depend on each other through the shared bytes; shown's
    // header has 9 bytes of its own at the end to settle its sum.
    for (unsigned target = 6000;; ++target) {
        char text[8];
        std::snprintf(text, sizeof text, "%06o", target);
        d0.replace(148, 6, text, 6);
        d0[154] = '\0';
        d0[155] = ' ';
        d0.replace(503, 9, 9, '\0');
        body = d0 + rest;
        std::string f = file_header();
        f.replace(148, 8, 8, ' ');
        unsigned file_sum = 0;
        for (unsigned char c : f) file_sum += c;
        std::snprintf(text, sizeof text, "%06o", file_sum);
        d0.replace(139, 6, text, 6);
        d0[145] = '\0';
        d0[146] = ' ';
        std::string plain = d0;
        plain.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        for (unsigned char c : plain) sum += c;
        if (sum > target || target - sum > 9 * 255) continue;
        unsigned left = target - sum;
        for (std::size_t i = 503; i < kBlock && left > 0; ++i) {
            const unsigned add = std::min(left, 255u);
            d0[i] = static_cast<char>(add);
            left -= add;
        }
        body = d0 + rest;
        // The file's checksum counted d0's checksum and the filler bytes that
        // are now set: settle again until both hold.
        f = file_header();
        f.replace(148, 8, 8, ' ');
        unsigned again = 0;
        for (unsigned char c : f) again += c;
        if (again != file_sum) continue;
        return file_header().substr(0, kShift) + body;
    }
}

// A .tar.zst release whose entries the check reads as bin/ollama,
// bin/notes.txt and bin/readme.txt, while global pax headers make GNU tar
// write the second as active_model.txt, naming `model`, and the third as
// models/planted-by-archive.
inline std::string global_renames_release(const std::string& engine, const std::string& model) {
    return compressed(raw_file("bin/ollama", engine) + raw_pax('g', {{"path", "active_model.txt"}}) +
                          raw_file("bin/notes.txt", model + "\n") +
                          raw_pax('g', {{"path", "models/planted-by-archive"}}) + raw_file("bin/readme.txt", "planted") +
                          raw_end(),
                      ArchiveFormat::TarZstd);
}

// A .tar.zst release of a few kilobytes that declares `zero_bytes` more than
// its engine: bin/ollama, then lib/zeros, that many zero bytes.
inline std::string zeros_release(const std::string& engine, std::uint64_t zero_bytes) {
    return written_archive(false, ArchiveFormat::TarZstd,
                           {{"bin/ollama", engine.size(), engine}, {"lib/zeros", zero_bytes, std::string(1 << 20, '\0')}});
}

// What GNU tar lists in `file` when left to guess its compression, as the
// launchers' tar -xf does; empty when tar fails.
inline std::vector<std::string> tar_guesses_names(const std::filesystem::path& file) {
    auto listed = platform::run_command({"tar", "-tf", file.string()});
    std::vector<std::string> names;
    if (!listed || listed->exit_code != 0) return names;
    std::size_t at = 0;
    while (at < listed->out.size()) {
        std::size_t end = listed->out.find('\n', at);
        if (end == std::string::npos) end = listed->out.size();
        names.push_back(listed->out.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// A leading-bytes case: a file of this name with these bytes; what the check
// of a product that reads the name says (Tallyra's, Chorvin's), and what the
// check of one that reads the content says (Pennaro's); empty: it passes.
struct LeadingCase {
    std::string what;
    std::string name;
    std::string bytes;
    std::string by_name;
    std::string by_content;
};

inline const std::string kNotZstd =
    "archivo inseguro: el archivo no empieza como un tar comprimido una sola vez con zstd (";
inline const std::string kNotGzip =
    "archivo inseguro: el archivo no empieza como un tar comprimido una sola vez con gzip (";
inline const std::string kNotBare = "archivo inseguro: el archivo no empieza como un tar sin comprimir (";
inline const std::string kNotAnyLayer =
    "archivo inseguro: el archivo no empieza como un tar sin comprimir o comprimido una sola vez con gzip o "
    "comprimido una sola vez con zstd (";
inline const std::string kTarHeaderFirst =
    "archivo inseguro: el primer bloque del archivo se puede leer como una cabecera tar";

// The tar behind every case: the stand-in engine and a note.
inline std::string plain_release(const std::string& engine) {
    return raw_file("bin/ollama", engine) + raw_file("bin/notes.txt", "notes") + raw_end();
}

// What a bare tar read by a guessing tar would plant beside the engine.
inline std::string planting_tar() {
    return raw_file("models/planted-by-archive", "planted") + raw_file("owned.pid", "1\n") +
           raw_file("bin/ollama", "#!/bin/sh\nexit 0\n") + raw_end();
}

inline std::vector<LeadingCase> leading_cases(const std::string& engine) {
    const std::string tar = plain_release(engine);
    const std::string zst = compressed(tar, ArchiveFormat::TarZstd);
    const std::string gz = compressed(tar, ArchiveFormat::TarGz);
    const std::string xz_named = raw_file(std::string("\xFD" "7zXZ-notes", 11), "x") + raw_end();
    return {
        {"zstd", "e.tar.zst", zst, "", ""},
        {"gzip", "e.tgz", gz, "", ""},
        {"bare", "e.tar", tar, "", ""},
        {"gzip in a .tar.zst name", "e.tzst", gz, kNotZstd + "empieza con 1f 8b 08 00)", ""},
        {"zstd in a .tar.gz name", "e.tar.gz", zst, kNotGzip + "empieza con 28 b5 2f fd)", ""},
        {"bare in a .tar.zst name", "e.tar.zst", tar, kNotZstd + "empieza con 62 69 6e 2f)", ""},
        {"gzip in a .tar name", "e.tar", gz, kNotBare + "empieza con 1f 8b 08 00)", ""},
        {"a skippable frame first, the release after it", "e.tar.zst", skippable_frame_polyglot(planting_tar(), zst),
         kNotZstd + "empieza con 50 2a 4d 18)", kNotAnyLayer + "empieza con 50 2a 4d 18)"},
        {"a zstd frame whose first block is also a tar header", "e.tar.zst",
         zstd_tar_polyglot(planting_tar(), raw_file("bin/ollama", engine) + raw_end()), kTarHeaderFirst,
         kTarHeaderFirst},
        {"a tar whose first name begins like xz", "e.tar", xz_named, kNotBare + "empieza con fd 37 7a 58)",
         kNotAnyLayer + "empieza con fd 37 7a 58)"},
        {"empty", "e.tar.zst", "", kNotZstd + "no tiene contenido)", kNotAnyLayer + "no tiene contenido)"},
    };
}

// A header-blocks case: a tar (uncompressed, its end blocks included) and
// what every product's check says of it, zstd-compressed; empty: it passes.
struct HeaderCase {
    std::string what;
    std::string tar;
    std::string error;
};

inline const std::string kChangesFor = "archivo inseguro: una cabecera global pax cambia ";

inline std::vector<HeaderCase> header_cases(const std::string& engine) {
    const std::string ollama = raw_file("bin/ollama", engine);
    auto global = [](std::vector<std::pair<std::string, std::string>> records) { return raw_pax('g', records); };
    const std::string path = "planted-by-archive";
    // Every header kind refused below, as a file's data.
    const std::string hostile_inside = global({{"path", path}}) + raw_file("x", "x") + raw_file("o", "1", 'A') +
                                       raw_header({"v", 'V', kBlock}) + raw_long('L', "l") +
                                       raw_pax('x', {{"path", "p"}}) + raw_file("y", "y") + raw_end();
    const std::string block_after = raw_header({"hidden", '0', 0});
    const std::string pax_512 = raw_pax('x', {{"size", "512"}});
    return {
        {"a global path", ollama + global({{"path", path}}) + raw_file("bin/notes.txt", "n") + raw_end(),
         kChangesFor + "path en las entradas que siguen (antes de la entrada bin/notes.txt)"},
        {"a global linkpath", global({{"linkpath", "/etc/passwd"}}) + raw_file("a", "x") + raw_symlink("l", "a") + raw_end(),
         kChangesFor + "linkpath en las entradas que siguen (antes de la entrada a)"},
        {"a global sparse name", global({{"GNU.sparse.name", path}}) + raw_file("a", "x") + raw_end(),
         kChangesFor + "GNU.sparse.name en las entradas que siguen (antes de la entrada a)"},
        {"a global size", global({{"size", "0"}}) + raw_file("a", std::string(kBlock, 'a')) + raw_end(),
         kChangesFor + "size en las entradas que siguen (antes de la entrada a)"},
        {"a global vendor keyword", global({{"SCHILY.xattr.user.x", "1"}}) + raw_file("a", "x") + raw_end(),
         kChangesFor + "SCHILY.xattr.user.x en las entradas que siguen (antes de la entrada a)"},
        {"a global comment, times and owners", ollama +
         global({{"comment", "release 1"}, {"mtime", "1700000000.5"}, {"uname", "root"}, {"gid", "0"}}) +
         raw_file("bin/notes.txt", "n") + raw_end(), ""},
        {"a global header after a large entry",
         ollama + raw_file("lib/big", noise(3 << 20, 1)) + global({{"path", path}}) + raw_file("bin/readme.txt", "r") +
             raw_end(),
         kChangesFor + "path en las entradas que siguen (antes de la entrada bin/readme.txt)"},
        {"a global header at the end", ollama + global({{"path", path}}) + raw_end(),
         kChangesFor + "path en las entradas que siguen (antes del final del archivo)"},
        {"a file whose data holds every refused header", ollama + raw_file("notes.tar", hostile_inside) +
         raw_file("bin/readme.txt", "r") + raw_end(), ""},
        {"a long name beside a pax path",
         raw_long('L', "from-long") + raw_pax('x', {{"path", "from-pax"}}) + raw_file("short", "x") + raw_end(),
         "archivo inseguro: la entrada lleva dos nombres, uno largo de GNU y otro pax (antes de la entrada from-long)"},
        {"a long link name beside a pax linkpath",
         raw_file("a", "x") + raw_long('K', "a") + raw_pax('x', {{"linkpath", "b"}}) + raw_symlink("l", "c") + raw_end(),
         "archivo inseguro: la entrada lleva dos destinos de enlace, uno largo de GNU y otro pax (antes de la entrada l)"},
        {"long names and pax names each alone",
         raw_long('L', "lib/" + std::string(150, 'l')) + raw_file("short", "x") +
             raw_pax('x', {{"path", "lib/" + std::string(150, 'p')}, {"linkpath", std::string(150, 'l')}}) +
             raw_symlink("s", "x") + raw_end(),
         ""},
        {"a Solaris ACL header", raw_file("owned.pid", "1\n", 'A') + raw_file("bin/ok", "ok") + raw_end(),
         "archivo inseguro: una cabecera tar de tipo 'A' no se lee igual con tar (antes de la entrada bin/ok)"},
        {"a volume label", raw_header({"label", 'V', kBlock}) + raw_header({"seen", '0', kBlock}) + block_after +
         raw_file("after", "y") + raw_end(),
         "archivo inseguro: una cabecera tar de tipo 'V' no se lee igual con tar (antes de la entrada seen)"},
        {"a type the two readers may read apart", raw_file("names", "x", 'N') + raw_end(),
         "archivo inseguro: una cabecera tar de tipo 'N' no se lee igual con tar (antes de la entrada names)"},
        {"a hard link that carries data",
         raw_file("a", "aaa") + pax_512 + raw_header({"b", '1', 0, "a"}) + block_after + raw_end(),
         "archivo inseguro: la entrada b no es un archivo y trae 512 bytes de datos"},
        {"a symbolic link that carries data", pax_512 + raw_symlink("s", "a") + block_after + raw_end(),
         "archivo inseguro: la entrada s no es un archivo y trae 512 bytes de datos"},
        {"a folder that carries data", pax_512 + raw_header({"d/", '5', 0}) + block_after + raw_end(),
         "archivo inseguro: la entrada d/ no es un archivo y trae 512 bytes de datos"},
        {"a size field tar reads otherwise", ollama +
         raw_header({"f", '0', 1, "", std::string("ustar\0" "00", 8), "0000000001x"}) + padded("x") + raw_end(),
         "archivo inseguro: una cabecera tar declara una longitud que tar puede leer de otra manera (antes de la "
         "entrada f)"},
    };
}

}  // namespace orv::test
