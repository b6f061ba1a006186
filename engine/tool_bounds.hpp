#pragma once
// How long the engine's external tools may run before the launcher stops
// them (platform::wait_child_within, platform::stop_overdue): far above what
// a working tool needs, so that only one that hangs ever meets its bound.
#include <chrono>

#include "engine/download.hpp"

namespace orv::engine {

// A `curl` transfer of the engine's archive: the six hours a slow link is
// given (the download's read time-out, and the limit `curl` itself is given
// where it has one), and a minute for `curl` to end on its own limit first.
inline constexpr std::chrono::milliseconds kTransferToolBound =
    std::chrono::seconds(kDownloadReadIdleSeconds) + std::chrono::minutes(1);

// An unpacking by `tar` (or `zstd` into `tar`): the archive is a few hundred
// MiB to a few GiB; an hour covers a slow disk many times over.
inline constexpr std::chrono::milliseconds kUnpackToolBound = std::chrono::hours(1);

}  // namespace orv::engine
