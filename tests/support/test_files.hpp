#pragma once
// Whole-file reads for test assertions (empty when the file is missing),
// whole-file writes for fixtures, and the lines of a text.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orv::test {

// Plain reads: a /proc file of a process that ends while it is read fails
// the read (ESRCH), which a stream buffer throws instead of reporting. A
// failed read gives nothing, so an ended process reads as gone.
inline std::string read_text(const std::filesystem::path& p) {
    std::string text;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) text.clear();
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Writes `bytes` as the whole file at `p`, making its folders.
inline void write_text(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// The lines of `text` without their line feeds; a last line feed adds no empty line.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace orv::test
