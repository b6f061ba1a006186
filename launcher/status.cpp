#include "launcher/status.hpp"

#include <cstdio>
#include <unistd.h>

#include "launcher/app.hpp"
#include "launcher/config.hpp"
#include "platform/files.hpp"

namespace orv::launcher {
namespace {

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void publish(App& app, std::uint64_t seq, const DesktopStatus& copy) {
    std::lock_guard g(app.publish_lock);
    // A copy taken before a newer one that was already published is stale.
    if (seq < app.published_seq) return;
    app.published_seq = seq;
    write_status_file(copy);
    emit_status(app, copy);
}

}  // namespace

DesktopStatus initial_status() {
    DesktopStatus s;
    s.phase = "starting";
    s.message = "Iniciando servicios...";
    s.percent = -1;
    return s;
}

std::string status_to_json(const DesktopStatus& s) {
    std::string out;
    out.reserve(160 + s.message.size());
    out += "{\"phase\":";
    append_json_string(out, s.phase);
    out += ",\"message\":";
    append_json_string(out, s.message);
    out += ",\"percent\":";
    out += std::to_string(s.percent);
    out += ",\"backendUrl\":";
    if (s.backendUrl) append_json_string(out, *s.backendUrl);
    else out += "null";
    out += ",\"canContinue\":";
    out += s.canContinue ? "true" : "false";
    out += ",\"ollamaDone\":";
    out += s.ollamaDone ? "true" : "false";
    if (s.backendError) {
        out += ",\"backendError\":";
        append_json_string(out, *s.backendError);
    }
    out += "}";
    return out;
}

void write_status_file(const DesktopStatus& status) {
    platform::replace_file_atomic(platform::join_path(app_data_dir(), "desktop_status.json"), status_to_json(status));
}

void emit_status(App& app, const DesktopStatus& status) {
    app.shell.emit("status", status_to_json(status));
}

DesktopStatus change_status(App& app, const std::function<void(DesktopStatus&)>& change) {
    DesktopStatus copy;
    std::uint64_t seq;
    {
        std::lock_guard g(app.status.lock);
        change(app.status.value);
        copy = app.status.value;
        seq = ++app.status_seq;
    }
    publish(app, seq, copy);
    return copy;
}

DesktopStatus current_status_copy(App& app) {
    std::lock_guard g(app.status.lock);
    return app.status.value;
}

void log_line(std::string_view message) {
    std::string dir = platform::join_path(app_data_dir(), "logs");
    // One look instead of a mkdir per level on every line.
    if (::access(dir.c_str(), F_OK) != 0) platform::create_dir_all(dir);
    platform::append_line(platform::join_path(dir, "ollama.log"), message);
}

}  // namespace orv::launcher
