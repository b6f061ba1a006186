#pragma once
// Model pulls: the engine's streamed progress turned into status changes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/app.hpp"

namespace orv::engine {

// The longest line of the pull stream that is read; a longer one is dropped
// with a log line, and the stream goes on after it.
inline constexpr std::size_t kPullLineMaxBytes = 1024 * 1024;

// POSTs {base}/api/pull for `model` and publishes one status change per line
// of the stream. True when the engine reported success.
bool pull_model(launcher::App& app, const std::string& model);
// The same against another engine address (tests use loopback ports).
bool pull_model_at(launcher::App& app, const std::string& base_url, const std::string& model);

// What one line of the pull stream means.
struct PullLine {
    enum class Kind { Skip, Error, Progress } kind = Kind::Skip;
    std::string message;       // for Progress
    std::int32_t percent = -1;
    bool success = false;      // status "success"
};
// `line` is one line without its line feed (a carriage return may remain).
PullLine read_pull_line(const std::string& model, std::string_view line);

// Unicode white space removed at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
bool valid_utf8(std::string_view text);

}  // namespace orv::engine
