#pragma once
#include <sys/types.h>

#include <cstdint>

namespace orv::platform {

// Total physical memory in bytes as the system reports it.
std::uint64_t total_ram_bytes();

// True while the process exists and is not a zombie.
bool pid_exists(pid_t pid);

}  // namespace orv::platform
