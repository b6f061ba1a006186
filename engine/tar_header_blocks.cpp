/*
 * Judges the header blocks that come before one tar entry, or before the archive's end, by walking
 * them 512 bytes at a time. check_header_blocks reads each header's type and size and skips
 * extended headers together with their bodies, rounded up to whole blocks. It parses pax bodies
 * through pax_records and screens global keywords with harmless_global_keyword. Name, link and
 * sparse-version flags gathered from extended headers carry over to the entry header that ends the
 * walk, where they are checked. Every refusal becomes a failed Status naming the entry or the
 * archive's end.
 */
#include "engine/tar_header_blocks.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "engine/archive_rule.hpp"

namespace orv::engine {
namespace {

// Offsets in a tar header block.
constexpr std::size_t kSizeField = 124;
constexpr std::size_t kSizeLength = 12;
constexpr std::size_t kTypeflag = 156;
// Old GNU sparse headers: whether extension blocks follow the header, and
// whether another follows each extension block.
constexpr std::size_t kSparseExtended = 482;
constexpr std::size_t kSparseBlockExtended = 504;

// Keywords are shown as they are, cut where a hostile one could be huge.
std::string shown(std::string_view text) { return shown_name(text, 100); }

// 'L' and 'K' carry a raw name as their body, while 'x', 'X' and 'g' carry pax records.
bool is_extended(char type) { return type == 'x' || type == 'X' || type == 'g' || type == 'L' || type == 'K'; }

bool is_entry_type(char type) {
    switch (type) {
        case '0':
        case '\0':
        case '7':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case 'S':
            return true;
        default:
            return false;
    }
}

bool zero_block(std::string_view block) {
    return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// The size field as both readers take it alike, or none.
std::optional<std::uint64_t> plain_size(std::string_view block) {
    const std::string_view field = block.substr(kSizeField, kSizeLength);
    const auto first = static_cast<unsigned char>(field[0]);
    // A high first bit marks base-256. Only a leading 0x80 byte is accepted, so any other high-bit
    // byte, such as 0x81, is refused as well.
    if (first & 0x80u) {
        // Base-256: 0x80 then a big-endian number; 0xFF is a negative one.
        if (first != 0x80u) return std::nullopt;
        std::uint64_t value = 0;
        for (std::size_t i = 1; i < field.size(); ++i) {
            // Up to eleven bytes follow 0x80, which is 88 bits. Stopping once the top byte is in
            // use keeps the shift from dropping bits.
            if (value >> 56) return std::nullopt;
            value = (value << 8) | static_cast<unsigned char>(field[i]);
        }
        return value;
    }
    // For example, "00000001750\0" reads eleven digits, 1*512+7*64+5*8+0 = 1000, then a NUL that
    // the trailing loop accepts. A tab after the digits is refused.
    std::size_t at = 0;
    while (at < field.size() && (field[at] == ' ' || field[at] == '\t')) ++at;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; at < field.size() && field[at] >= '0' && field[at] <= '7'; ++at, ++digits) {
        // Below 2^60 before a step, value*8+7 still fits in 64 bits.
        if (value >> 60) return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(field[at] - '0');
    }
    for (; at < field.size(); ++at)
        if (field[at] != ' ' && field[at] != '\0') return std::nullopt;
    // No digit at all: only an empty field, which both read as 0.
    if (digits == 0 && !std::all_of(field.begin(), field.end(), [](char c) { return c == '\0'; })) return std::nullopt;
    return value;
}

std::string type_shown(char type) {
    // Printable ASCII other than space is quoted, as in 'A'. Anything else, space and NUL
    // included, is shown in hex, such as 0x20.
    if (type >= 0x21 && type <= 0x7e) return std::string("'") + type + "'";
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(type));
    return hex;
}

}  // namespace

Result<std::vector<PaxRecord>> pax_records(std::string_view body) {
    std::vector<PaxRecord> records;
    // Each record's leading decimal counts the whole record, including the digits, space and
    // newline. "12 path=abc\n" has length 12, so the record text is "path=abc" and the body
    // advances 12 bytes.
    while (!body.empty() && body.front() != '\0') {
        std::size_t at = 0;
        std::size_t length = 0;
        while (at < body.size() && body[at] >= '0' && body[at] <= '9') {
            if (length > body.size()) return fail("registro pax demasiado largo");
            length = length * 10 + static_cast<std::size_t>(body[at] - '0');
            ++at;
        }
        // length <= at+1 rules out a record with nothing after its space. The last byte of the
        // counted span must be the newline.
        if (at == 0 || at >= body.size() || body[at] != ' ' || length <= at + 1 || length > body.size() ||
            body[length - 1] != '\n')
            return fail("registro pax mal formado");
        const std::string_view record = body.substr(at + 1, length - at - 2);
        // The first '=' splits the record, so a value may itself contain '='.
        const std::size_t equals = record.find('=');
        if (equals == std::string_view::npos || equals == 0) return fail("registro pax sin clave");
        records.push_back({std::string(record.substr(0, equals)), std::string(record.substr(equals + 1))});
        body.remove_prefix(length);
    }
    return records;
}

bool harmless_global_keyword(std::string_view keyword) {
    static constexpr std::string_view kHarmless[] = {"comment", "charset", "hdrcharset", "atime", "ctime",
                                                     "mtime",   "uid",     "gid",        "uname", "gname"};
    return std::find(std::begin(kHarmless), std::end(kHarmless), keyword) != std::end(kHarmless);
}

Status check_header_blocks(std::string_view blocks, bool at_end, std::string_view entry_name) {
    // Refusals are worded only when there is one: most archives pass.
    auto refused = [&](const std::string& why) -> Status {
        const std::string where =
            at_end ? std::string("antes del final del archivo") : "antes de la entrada " + shown(entry_name);
        return fail("archivo inseguro: " + why + " (" + where + ")");
    };
    auto unreadable = [&] { return refused("las cabeceras tar no se pueden recorrer bloque a bloque"); };

    // These flags build up over every extended header before one entry header and are checked only
    // when that header is reached.
    bool long_name = false, long_link = false, pax_name = false, pax_link = false;
    // A pax sparse file of format 1.0 keeps its map at the start of its data,
    // which libarchive reads with the headers.
    bool sparse_major_1 = false, sparse_minor_0 = false;
    std::size_t at = 0;
    for (;;) {
        if (at == blocks.size()) {
            // Only the end of the archive may come without an entry's header.
            if (at_end) return success();
            return unreadable();
        }
        if (blocks.size() - at < kTarBlock) return unreadable();
        const std::string_view block = blocks.substr(at, kTarBlock);
        // A zero block ends the archive for tar. Before an entry, it means the blocks are not what
        // libarchive described.
        if (zero_block(block)) return at_end ? success() : unreadable();
        const char type = block[kTypeflag];
        // The entry header's size is checked too, even though its data lies past `blocks`, because
        // it decides where the next header starts.
        const std::optional<std::uint64_t> size = plain_size(block);
        if (!size) return refused("una cabecera tar declara una longitud que tar puede leer de otra manera");
        at += kTarBlock;

        if (is_extended(type)) {
            if (*size > blocks.size() - at) return unreadable();
            const std::string_view body = blocks.substr(at, static_cast<std::size_t>(*size));
            // Bodies take whole blocks. A 30-byte body advances (30+511)/512*512 = 512 bytes, and
            // a 0-byte body advances none.
            at += static_cast<std::size_t>((*size + kTarBlock - 1) / kTarBlock * kTarBlock);
            if (at > blocks.size()) return unreadable();
            if (type == 'L') long_name = true;
            if (type == 'K') long_link = true;
            // 'L' and 'K' bodies are the names themselves, so only their presence is noted.
            if (type == 'L' || type == 'K') continue;
            auto records = pax_records(body);
            if (!records) return refused("una cabecera pax no se puede leer (" + records.error() + ")");
            for (const auto& r : records.value()) {
                // Only global records are screened against the harmless list. 'x' and 'X' records
                // are read only for the name, link and sparse flags.
                if (type == 'g' && !harmless_global_keyword(r.keyword))
                    return refused("una cabecera global pax cambia " + shown(r.keyword) +
                                   " en las entradas que siguen");
                if (r.keyword == "path" || r.keyword == "GNU.sparse.name") pax_name = true;
                if (r.keyword == "linkpath") pax_link = true;
                // A later record with the same keyword overrides an earlier one, so the last value
                // before the entry header counts.
                if (type != 'g' && r.keyword == "GNU.sparse.major") sparse_major_1 = r.value == "1";
                if (type != 'g' && r.keyword == "GNU.sparse.minor") sparse_minor_0 = r.value == "0";
            }
            continue;
        }

        if (!is_entry_type(type)) return refused("una cabecera tar de tipo " + type_shown(type) + " no se lee igual con tar");
        // With at_end, libarchive found no entry here, so an entry header means the two readings
        // differ.
        if (at_end) return unreadable();
        if (long_name && pax_name) return refused("la entrada lleva dos nombres, uno largo de GNU y otro pax");
        if (long_link && pax_link) return refused("la entrada lleva dos destinos de enlace, uno largo de GNU y otro pax");
        bool extended = type == 'S' && block[kSparseExtended] != '\0';
        while (extended) {
            if (blocks.size() - at < kTarBlock) return unreadable();
            extended = blocks[at + kSparseBlockExtended] != '\0';
            at += kTarBlock;
        }
        if (at == blocks.size()) return success();
        // The map of a sparse file: data to both readers, whole blocks of it.
        if (sparse_major_1 && sparse_minor_0 && (blocks.size() - at) % kTarBlock == 0) return success();
        return unreadable();
    }
}

}  // namespace orv::engine
