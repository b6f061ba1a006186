/*
 * Answers questions about a launcher log by rereading the whole file on each call. log_lines
 * splits it with lines_of(read_text()). The checks compare exact whole lines, so a line with extra
 * text does not match, while any_line_starts_with matches only at the start of a line. wait_log
 * polls log_has through wait_until until the line appears or the limit passes.
 */
#pragma once
// Questions about the launcher's log: whole lines, counted lines, line
// beginnings, and waiting for a line to appear.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_files.hpp"
#include "tests/support/wait.hpp"

namespace orv::test {

inline bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline std::size_t count_line(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// rfind with position 0 checks only the start of each line; an empty prefix matches any line, but
// an empty list still gives false.
inline bool any_line_starts_with(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

inline std::vector<std::string> log_lines(const std::filesystem::path& log) { return lines_of(read_text(log)); }

inline bool log_has(const std::filesystem::path& log, const std::string& line) {
    return contains_line(log_lines(log), line);
}

inline std::size_t log_count(const std::filesystem::path& log, const std::string& line) {
    return count_line(log_lines(log), line);
}

// Each poll reads and splits the whole log again.
inline bool wait_log(const std::filesystem::path& log, const std::string& line, int limit_ms) {
    return wait_until([&] { return log_has(log, line); }, limit_ms);
}

}  // namespace orv::test
