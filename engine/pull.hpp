#pragma once
// Model pulls: the engine's streamed progress, read line by line. The reader
// knows no wording and no application; each caller says what a line shows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "launcher/app.hpp"
#include "launcher/engine_endpoint.hpp"
#include "platform/http.hpp"

namespace orv::engine {

// The longest line of the pull stream that is read; a longer one is dropped
// with a log line, and the stream goes on after it.
inline constexpr std::size_t kPullLineMaxBytes = 1024 * 1024;

// What one line of the pull stream means.
struct PullLine {
    enum class Kind { Skip, Error, Progress } kind = Kind::Skip;
    std::string status;        // the line's "status" text, else empty
    std::int32_t percent = -1; // min(completed, total) * 100 / total, when both are given and total > 0
    bool success = false;      // status "success"
};
// `line` is one line without its line feed (a carriage return may remain).
PullLine read_pull_line(std::string_view line);

struct PullOutcome {
    bool success = false;         // a "success" line was read
    bool error_line = false;      // an {"error": ...} line ended the reading
    bool request_failed = false;  // the request failed before any success

    // The model is there: success, and no error line after it.
    bool available() const { return success && !error_line; }
};

// POSTs {"name": model} to the engine's /api/pull with `options` (a status of
// 400 or more fails the request) and calls `on_line` for every progress line,
// in order. Reading stops at the end of the body, a failed read, an error line,
// a line that is not valid UTF-8, or when `on_line` returns false. A line over
// kPullLineMaxBytes is dropped with a line in the run's log.
PullOutcome read_pull_stream(const launcher::ProductRun& run, const launcher::EngineEndpoint& engine,
                             const std::string& model, const platform::HttpOptions& options,
                             const std::function<bool(const PullLine&)>& on_line);

// Tallyra's pull: every progress line logged and published as "downloading".
// True when the engine reported success.
bool pull_model(launcher::App& app, const launcher::EngineEndpoint& engine, const std::string& model);

}  // namespace orv::engine
