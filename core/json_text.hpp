#pragma once
// One way to write JSON text: compact, UTF-8 left as it is, and each
// ill-formed UTF-8 sequence replaced by U+FFFD rather than throwing, so text
// taken from other programs (a backend's answer, a path) can never stop a
// status from being published. And one way to read JSON that another program
// sent: never deeper than a small fixed nesting.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv {

template <class Json>
std::string compact_json(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Deeper than this, a document from another program is refused unread: every
// level costs a value in memory, and writing a value back out recurses.
inline constexpr int kJsonMaxDepth = 64;

// Whether no array or object in `text` opens more than `limit` levels deep.
// Brackets inside strings do not count; the text need not be valid JSON (the
// parser judges that), so this is one pass over the bytes and allocates nothing.
inline bool json_nesting_within(std::string_view text, int limit = kJsonMaxDepth) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Parses JSON received from another program without throwing: a document that
// nests too deeply comes back discarded, exactly as a malformed one does, and
// is never built.
template <class Json = nlohmann::json>
Json parse_received_json(std::string_view text) {
    if (!json_nesting_within(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace orv
