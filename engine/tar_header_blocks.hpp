#pragma once
// The header blocks that lead to one tar entry, judged for what GNU tar would
// make of them that libarchive (the entry check's reader) does not. The
// check reads every entry through libarchive; where the two readers take the
// same blocks for different names or different lengths, `tar` writes entries
// the check never saw. Seen with GNU tar 1.34 and libarchive 3.6.2:
// - a global pax header (type 'g'): libarchive ignores it, tar applies its
//   keywords to every entry that follows, as if each carried them;
// - a long name ('L') or long link name ('K') beside a pax "path" or
//   "linkpath": libarchive keeps the long name, tar the pax one;
// - a Solaris ACL header ('A'): libarchive takes it for the next entry's
//   ACL, tar writes it as a file of its own name and content;
// - a volume label ('V'): libarchive reads the next block as a header, tar
//   first skips the label's declared size.
// Pure functions; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orv::engine {

inline constexpr std::size_t kTarBlock = 512;

struct PaxRecord {
    std::string keyword;
    std::string value;
};

// The records of a pax extended header's body ("<length> <keyword>=<value>\n"
// each); NUL padding after the last one ends the body. None when a record is
// malformed.
Result<std::vector<PaxRecord>> pax_records(std::string_view body);

// Whether a keyword of a global pax header leaves every following entry as
// libarchive reads it: only these pass. GNU tar 1.34 gives a global header's
// keywords to every entry after it; of those it knows, "path", "linkpath"
// and "GNU.sparse.name" rename the entry or its link, "size" and the other
// "GNU.sparse." keywords change where its data ends (tar then reads other
// blocks as headers), and others ("GNU.dumpdir", "GNU.volume.", "SCHILY.",
// vendor ones) it may come to apply in another version. What passes changes
// nothing of where an entry lands: "comment", "charset", "hdrcharset" (text
// about the archive), and the times and owners every entry carries in its
// own header anyway ("atime", "ctime", "mtime", "uid", "gid", "uname",
// "gname").
bool harmless_global_keyword(std::string_view keyword);

// `blocks` are the bytes libarchive read before one entry's data: the
// extended headers it took for that entry ('x', 'X', 'g', 'L', 'K') with
// their bodies, then the entry's own header (an old GNU sparse header with
// its extension blocks). With `at_end`, they are those it read to find the
// end of the archive instead: extended headers, then zero blocks or nothing.
// Walks them header by header and refuses, naming the entry (`entry_name`,
// as libarchive read it) when there is one:
// - a global header with a keyword that is not harmless, or that cannot be
//   read;
// - an 'L' beside a pax "path" or "GNU.sparse.name", a 'K' beside a
//   "linkpath";
// - a header of a type the two readers read alike only for sure among
//   '0' '\0' '7' (files), '1' '2' (links), '3' '4' '6' (devices and pipes,
//   which the entry rule refuses), '5' (folders), 'S' (old GNU sparse files)
//   and the extended ones above;
// - a size field that is not plain octal (leading blanks, digits, then only
//   blanks or NULs) or positive base-256, where tar and libarchive could
//   differ on where the data ends;
// - blocks that do not end exactly with the entry's header (or, for a pax
//   sparse file of format 1.0, with whole blocks of the map that begins its
//   data, which libarchive reads with the headers), so that the walk and
//   libarchive disagree on where the headers are.
Status check_header_blocks(std::string_view blocks, bool at_end, std::string_view entry_name);

}  // namespace orv::engine
