#pragma once
// The reference backend service: the pieces that do not need a socket, so
// the program in main.cpp stays a thin wiring of routes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::backend {

// The variable the launcher sets to "1" on the service it starts.
inline constexpr const char* kLauncherMarkerVariable = "ORVANTA_DESKTOP";

struct ProductInfo {
    std::string name;  // "Tallyra", "Pennaro", "Chorvin"
    std::string key;   // the assets folder: "tallyra", "pennaro", "chorvin"
};

// The product is named by the data folder's last component; anything
// unknown is served as Tallyra.
ProductInfo product_for_data_dir(const std::string& data_dir);

// PORT as given in the environment: a decimal number 1..65535, nothing else.
std::optional<int> parse_port(const char* text);

// The record served when the status file cannot be used.
std::string neutral_status_json();

// The status file's bytes when they hold a JSON object, else the neutral record.
std::string desktop_status_body(const std::filesystem::path& data_dir);

// The content type of a splash asset, or nothing when `name` is not one of
// the splash page's own files. Only these names are ever read from disk.
std::optional<std::string> splash_asset_type(std::string_view name);

// Reads a whole file; nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Stands in for the product's splash page when its assets are missing: it
// shows the status and leaves for "/" like the real page in backend mode.
std::string fallback_splash_page(const ProductInfo& product);

// The product's page served at "/__splash" (no final slash): relative
// references there would resolve against "/", so a base element points
// them back under "/__splash/".
std::string with_splash_base(std::string page);

struct ProfileView {
    std::string env_profile;  // OLLAMA_PROFILE
    std::string env_model;    // OLLAMA_MODEL
    // From ollama/active_profile.json, when it parses.
    std::optional<std::string> file_id, file_label, file_model, file_access;
};

ProfileView read_profile(const std::filesystem::path& data_dir, const std::string& env_profile,
                         const std::string& env_model);

struct EngineCheck {
    bool answers = false;
    std::string detail;  // model count or the failure
};

// GET {ollama_url}/api/tags with short time-outs, so a page never waits
// long for an engine that is down or hung.
EngineCheck check_engine(const std::string& ollama_url);

struct PageContext {
    ProductInfo product;
    ProfileView profile;
    std::string ollama_url;
    EngineCheck engine;
    bool started_by_launcher = false;
};

// "/" (home) and "/ui/" (the interface); both are whole HTML documents.
std::string render_home_page(const PageContext& ctx);
std::string render_ui_page(const PageContext& ctx);


// Text for one log line: control characters are replaced, so a request
// target holding an encoded line feed never splits its line.
std::string loggable(std::string_view text);

}  // namespace orv::backend
