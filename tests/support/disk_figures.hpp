#pragma once
// Room figures for tests that name a file system's free bytes alone: blocks
// of one byte, and no count of inodes (as a file system that makes them as
// needed says), so only the bytes decide.
#include <cstdint>
#include <functional>
#include <string>

#include "core/result.hpp"
#include "platform/system_info.hpp"

namespace orv::test {

inline std::function<Result<platform::DiskFigures>(const std::string&)> disk_with_free_bytes(std::uint64_t free) {
    return [free](const std::string&) -> Result<platform::DiskFigures> {
        return platform::DiskFigures{.block_bytes = 1, .free_blocks = free, .inodes = 0, .free_inodes = 0};
    };
}

}  // namespace orv::test
