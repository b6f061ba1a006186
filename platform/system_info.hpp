#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace orv::platform {

// Total physical memory in bytes as the system reports it.
std::uint64_t total_ram_bytes();

// True while the process exists and is not a zombie.
bool pid_exists(pid_t pid);

// When the process started, on the system clock, to the kernel's tick
// (10 ms); none when it is gone or its entry cannot be read. Tells a process
// apart from a later one that was given the same pid.
std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid);

}  // namespace orv::platform
