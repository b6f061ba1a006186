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

// The bytes an ordinary user may still write on the file system that holds
// `path` (statvfs: its available blocks, the ones kept for root left out,
// times the fragment size); none, with the errno value in `cause` when given,
// when that cannot be read.
std::optional<std::uint64_t> free_disk_bytes(const std::string& path, int* cause = nullptr);

}  // namespace orv::platform
