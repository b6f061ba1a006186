/*
 * Reads the engine's streamed pull reply, one JSON object per line, and turns each line into a
 * PullLine for the caller's callback. read_pull_stream splits the chunks it receives into lines
 * and records in a PullOutcome whether success was seen, whether an error line ended the reading,
 * or whether the request failed. pull_model is the caller that logs each line and publishes it as
 * a status.
 */
#include "engine/pull.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/json_text.hpp"
#include "core/utf8_text.hpp"
#include "launcher/status.hpp"
#include "platform/http.hpp"

namespace orv::engine {
namespace {

using nlohmann::json;

// An absent, negative, fractional or non-numeric value gives none. A signed JSON integer counts
// only when it is zero or more.
std::optional<std::uint64_t> non_negative_integer(const json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

PullLine read_pull_line(std::string_view line) {
    PullLine out;
    std::string_view t = trim_unicode_space(line);
    if (t.empty()) return out;
    json v = parse_received_json(t);
    if (v.is_discarded()) return out;
    std::optional<std::uint64_t> total, completed;
    if (v.is_object()) {
        // Any object with an "error" key is an error line, whatever the key's value. Valid JSON
        // that is not an object still counts as progress, with empty status and no percent.
        if (v.contains("error")) {
            out.kind = PullLine::Kind::Error;
            return out;
        }
        auto st = v.find("status");
        if (st != v.end() && st->is_string()) out.status = st->get<std::string>();
        total = non_negative_integer(v, "total");
        completed = non_negative_integer(v, "completed");
    }
    out.kind = PullLine::Kind::Progress;
    // Example: total 200 and completed 50 give 25. A completed count above total is clamped, so
    // 300 of 200 gives 100.
    if (total && *total > 0 && completed) {
        // Wide arithmetic: byte counts near the 64-bit limit must not wrap.
        unsigned __int128 done = std::min(*completed, *total);
        out.percent = static_cast<std::int32_t>(done * 100 / *total);
    }
    out.success = out.status == "success";
    return out;
}

PullOutcome read_pull_stream(const launcher::ProductRun& run, const launcher::EngineEndpoint& engine,
                             const std::string& model, const platform::HttpOptions& options,
                             const std::function<bool(const PullLine&)>& on_line) {
    PullOutcome outcome;
    bool stopped = false;  // an error line, invalid text or the caller ended the reading
    std::string pending;

    auto handle_line = [&](std::string_view raw) {
        // A line from a CRLF stream keeps its carriage return after the split on '\n', so it is
        // stripped before the UTF-8 check.
        if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        if (!is_valid_utf8(raw)) {
            stopped = true;
            return;
        }
        PullLine l = read_pull_line(raw);
        switch (l.kind) {
            case PullLine::Kind::Skip: return;
            case PullLine::Kind::Error:
                stopped = true;
                outcome.error_line = true;
                return;
            case PullLine::Kind::Progress:
                if (!on_line(l)) {
                    stopped = true;
                    return;
                }
                // Success counts only once on_line has accepted the line, so a caller that stops
                // on it leaves success false.
                if (l.success) outcome.success = true;
        }
    };

    // Each byte is looked at once: `pending` holds only the start of a line
    // that has not ended yet, and a line past the cap is skipped to its end.
    bool dropping = false;
    auto on_data = [&](std::string_view chunk) {
        size_t from = 0;
        // `from <= chunk.size()` lets the text after the last line feed, possibly empty, reach the
        // else branch once. Example: "ab\ncd" hands "ab" straight to handle_line and keeps "cd" in
        // pending until a later chunk brings its line feed.
        while (!stopped && from <= chunk.size()) {
            size_t nl = chunk.find('\n', from);
            std::string_view part = chunk.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
            if (nl != std::string_view::npos && pending.empty() && !dropping && part.size() <= kPullLineMaxBytes) {
                handle_line(part);  // a whole line inside this chunk: no copy
            } else if (!dropping) {
                // A line of exactly kPullLineMaxBytes is still read. One byte more frees pending
                // and skips everything up to the next line feed, where dropping is reset.
                if (pending.size() + part.size() > kPullLineMaxBytes) {
                    launcher::log_line(run, "Linea del progreso de " + model +
                                                " descartada: mas de 1 MiB sin salto de linea");
                    pending.clear();
                    pending.shrink_to_fit();
                    dropping = true;
                } else {
                    pending.append(part);
                }
                if (nl != std::string_view::npos && !dropping) handle_line(pending);
            }
            if (nl == std::string_view::npos) break;
            pending.clear();
            dropping = false;
            from = nl + 1;
        }
        return !stopped;
    };

    platform::HttpOptions o = options;
    // This is set whatever the caller passed, so an HTTP status of 400 or more fails the request.
    o.fail_on_error_status = true;
    auto r = platform::http_post_stream(engine.url() + "/api/pull", compact_json(json{{"name", model}}), on_data, o);
    // After a stop by this reader, the request's result is not looked at and any partial line
    // stays unread.
    if (stopped) return outcome;
    if (!r.ok()) {
        // A failure after a success line is not counted as a failed request. A leftover partial
        // line is not read.
        outcome.request_failed = !outcome.success;
        return outcome;
    }
    // The body may end without a final line feed.
    if (!pending.empty() && !dropping) handle_line(pending);
    return outcome;
}

bool pull_model(launcher::App& app, const launcher::EngineEndpoint& engine, const std::string& model) {
    PullOutcome outcome = read_pull_stream(app.run, engine, model, {}, [&](const PullLine& l) {
        // Shutdown stops the engine under this stream: read no further.
        if (launcher::shutdown_begun(app)) return false;
        // A line with a percent shows "Descargando el modelo m - 42%". A line without one shows
        // its status text in parentheses.
        const std::string message = l.percent >= 0
                                        ? "Descargando el modelo " + model + " - " + std::to_string(l.percent) + "%"
                                        : "Preparando el modelo " + model + " (" + l.status + ")...";
        launcher::log_line(app.run, message);
        launcher::change_status(app, [&](launcher::DesktopStatus& s) {
            s.phase = "downloading";
            s.message = message;
            s.percent = l.percent;
        });
        return true;
    });
    return outcome.available();
}

}  // namespace orv::engine
