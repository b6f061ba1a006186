#pragma once
// UTF-8 helpers for text that comes from other programs (backend output,
// HTTP bodies and headers, paths, files) and must end up as valid UTF-8 in
// the log and status, or be refused.
#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes`, replacing each ill-formed sequence (its maximal subpart)
// with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first `max_chars` characters of valid UTF-8 `text`, never cut inside a
// multi-byte character; the whole text when it is shorter.
std::string utf8_head(std::string_view text, std::size_t max_chars);

// Unicode white space removed at both ends of UTF-8 text; an ill-formed
// sequence at either end stops the trimming there and is kept.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orv
