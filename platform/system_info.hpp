#pragma once
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace orv::platform {

// Total physical memory in bytes as the system reports it.
std::uint64_t total_ram_bytes();

// True while the process exists and is not a zombie.
bool pid_exists(pid_t pid);

// Test seam: replaces the measured memory figure (nullopt restores it).
void set_ram_bytes_override(std::optional<double> bytes);
// The figure `total_ram_bytes` would give, or the override.
double measured_ram_bytes();

}  // namespace orv::platform
