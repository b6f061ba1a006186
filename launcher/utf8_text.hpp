#pragma once
// UTF-8 helpers for text that comes from other programs (backend output,
// HTTP bodies, paths) and must end up as valid UTF-8 in the log and status.
#include <cstddef>
#include <string>
#include <string_view>

namespace orv::launcher {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each ill-formed sequence (its maximal subpart)
// with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `max_chars` characters of valid UTF-8 `text`, never cut inside a
// multi-byte character; the whole text when it is shorter.
std::string utf8_head(std::string_view text, std::size_t max_chars);

}  // namespace orv::launcher
