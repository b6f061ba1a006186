#pragma once
// The start-up status record, its JSON form, the status file and the log.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orv::launcher {

struct App;
struct ProductRun;

struct DesktopStatus {
    std::string phase;
    std::string message;
    std::int32_t percent = -1;
    std::optional<std::string> backendUrl;
    bool canContinue = false;
    bool ollamaDone = false;
    std::optional<std::string> backendError;

    bool operator==(const DesktopStatus&) const = default;
};

DesktopStatus initial_status();

// Keys in the record's order; `backendUrl` null when absent, `backendError`
// left out when absent.
nlohmann::ordered_json status_json(const DesktopStatus& status);
// The compact text of status_json (see core/json_text.hpp for invalid UTF-8).
std::string status_to_json(const DesktopStatus& status);

// Writes desktop_status.json in the data folder; every failure is silent and
// the folder is not created.
void write_status_file(const ProductRun& run, const DesktopStatus& status);

// Sends the record as the event "status" to every page.
void emit_status(App& app, const DesktopStatus& status);

// The one path of a status change: lock, change, copy, release, write the
// file, emit. Returns the published copy. Once shutdown has begun nothing is
// changed or published any more (the held record is returned).
DesktopStatus change_status(App& app, const std::function<void(DesktopStatus&)>& change);

// A copy of the held record; publishes nothing.
DesktopStatus current_status_copy(App& app);

// logs in the data folder, where logs/ollama.log is kept.
std::string log_folder(const ProductRun& run);
// Appends one line to logs/ollama.log in the data folder; silent on failure.
void log_line(const ProductRun& run, std::string_view message);

}  // namespace orv::launcher
