#pragma once
#include <string>
#include <string_view>

namespace orv::platform {

// Creates `path` and its missing parents with mode 0777 less the umask.
bool create_dir_all(const std::string& path);

// Creates or truncates `path` (mode 0666 less the umask) and writes `bytes`.
bool write_file(const std::string& path, std::string_view bytes);

// Writes `bytes` to a temporary file in the same folder and renames it over
// `path`, so a concurrent reader sees the old or the new content, never a mix.
// The folder is not created. A new file gets mode 0666 less the umask.
bool replace_file_atomic(const std::string& path, std::string_view bytes);

// Appends `line` plus one line feed in a single write (O_APPEND), creating the
// file with mode 0666 less the umask. Lines from several threads never mix.
bool append_line(const std::string& path, std::string_view line);

bool read_file(const std::string& path, std::string& out);

// Joins path components with one "/"; nothing is normalised.
std::string join_path(std::string_view a, std::string_view b);

}  // namespace orv::platform
