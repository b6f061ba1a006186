#pragma once
// The embedded product configuration, the data folder, the memory-based
// profile choice and the access level.
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orv::launcher {

struct Tier {
    double maxRamGb = 0;
    std::string model;
    std::vector<std::string> extraModels;
    std::string id;
    std::string label;
};

struct AccessPolicy {
    double blockBelowGb = 7;
    double warnBelowGb = 13;
};

struct AppConfig {
    std::string productName;
    std::string dataDirName;
    std::vector<Tier> ollamaTiers;
    std::vector<std::string> extraModels;  // read and not used
    AccessPolicy access;
};

using ActiveProfile = Tier;

// Reads a configuration document; the error names the problem.
Result<AppConfig> parse_app_config(const std::string& text);

struct ProductRun;

// The data folder: Library/Application Support/<dataDirName> in HOME (read
// on each call); a HOME that is not absolute (also "." when HOME is unset or
// not valid text) is taken under the run's start folder.
std::string app_data_dir(const ProductRun& run);
std::string ollama_dir(const ProductRun& run);
std::string runtime_dir(const ProductRun& run);
std::string models_dir(const ProductRun& run);

double total_ram_gb(const ProductRun& run);

ActiveProfile choose_profile(const ProductRun& run);
// The tier for `ram` GiB with the fill-ins for a missing id and label.
ActiveProfile pick_tier(const std::vector<Tier>& tiers, double ram);
// "ok", "warn" or "block".
std::string access_level(const ProductRun& run, double ram_gb);
// active_model.txt (the model name, with a line feed unless told otherwise)
// and active_profile.json in the ollama folder; every failure is silent.
void write_active_profile(const ProductRun& run, const ActiveProfile& profile, bool model_line_feed = true);

// The JSON text of active_profile.json for a profile, level and memory figure.
std::string active_profile_json(const ActiveProfile& profile, const std::string& access, double ram_gb);
// `{:.1}` formatting of a memory figure.
std::string format_gb(double gb);
// `{:?}` of a list of names: ["a", "b"].
std::string debug_list(const std::vector<std::string>& names);

}  // namespace orv::launcher
