#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orv::platform {

// Total physical memory in bytes as the system reports it.
std::uint64_t total_ram_bytes();

// True while the process exists and is not a zombie.
bool pid_exists(pid_t pid);

// When the process started, on the system clock, to the kernel's tick
// (10 ms); none when it is gone or its entry cannot be read. Tells a process
// apart from a later one that was given the same pid.
std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid);

// What the file system that holds a path says of its room (statvfs), in
// the figures an ordinary user may use: the blocks and inodes kept for root
// are left out.
struct DiskFigures {
    // The unit its blocks are counted in (f_frsize).
    std::uint64_t block_bytes = 0;
    // Blocks an ordinary user may still write (f_bavail).
    std::uint64_t free_blocks = 0;
    // Inodes in all (f_files); 0 when the file system does not count them.
    std::uint64_t inodes = 0;
    // Inodes an ordinary user may still take (f_favail).
    std::uint64_t free_inodes = 0;
};

// The figures of the file system that holds `path`; none, with the errno
// value in `cause` when given, when they cannot be read.
std::optional<DiskFigures> disk_figures(const std::string& path, int* cause = nullptr);

}  // namespace orv::platform
