#pragma once
#include <time.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orv::platform {

// Creates `path` and its missing parents with mode 0777 less the umask.
bool create_dir_all(const std::string& path);

// Writes `bytes` to a temporary file in the same folder and renames it over
// `path`, so a concurrent reader sees the old or the new content, never a mix.
// Whatever stands at `path` (a symbolic link, a FIFO) is replaced by the new
// file; a link's target is never written. A regular file's permissions are
// kept (read without following a link); a new file gets mode 0666 less the
// umask. A folder at `path` is an error. The folder is not created.
Status replace_file(const std::string& path, std::string_view bytes);

// Appends `line` plus one line feed in a single write (O_APPEND), creating the
// file with mode 0666 less the umask. Lines from several threads never mix.
// Only a regular file is appended to: a symbolic link, a FIFO or a folder at
// `path` is an error and nothing is written; the call never blocks. On a
// failure `cause`, when given, gets its errno value (ELOOP a link, EISDIR a
// folder, ENXIO a FIFO or another file that is not a regular one), for
// callers that word it themselves.
Status append_line(const std::string& path, std::string_view line, int* cause = nullptr);

// Opens `path` as an empty regular file for writing, created with mode 0666
// less the umask, and gives its descriptor, which the caller closes. A
// symbolic link or a FIFO at `path` is removed first, never written through;
// an older regular file is emptied. A folder at `path` is an error. The
// error is the system's text alone, for the caller's own message.
Result<int> open_empty_file(const std::string& path);

// The launcher's own files hold a few hundred bytes at most.
inline constexpr std::size_t kMaxOwnFileBytes = 1 << 20;

struct FileContent {
    std::string bytes;
    timespec modified{};  // the file's last modification
};

// Reads `path` only when it is a regular file: a symbolic link is not
// followed, a FIFO or a device is not read from and nothing blocks. A file
// larger than `max_bytes` is an error.
Result<FileContent> read_regular_file(const std::string& path, std::size_t max_bytes = kMaxOwnFileBytes);

// Joins path components with one "/"; nothing is normalised.
std::string join_path(std::string_view a, std::string_view b);

// The folder of this process's own executable (the programs beside it:
// the backend, the guardian), read from /proc/self/exe; empty when it
// cannot be read.
std::string own_executable_folder();

}  // namespace orv::platform
