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

// The process-wide configuration of the current product, parsed once at first
// use. An invalid document ends the program with the product's fatal text.
const AppConfig& load_app_config();

std::string app_data_dir();
std::string ollama_dir();
std::string runtime_dir();
std::string models_dir();

double total_ram_gb();

ActiveProfile choose_profile();
// The tier for `ram` GiB with the fill-ins for a missing id and label.
ActiveProfile pick_tier(const std::vector<Tier>& tiers, double ram);
// "ok", "warn" or "block".
std::string access_level(double ram_gb);
void write_active_profile(const ActiveProfile& profile);

// The JSON text of active_profile.json for a profile, level and memory figure.
std::string active_profile_json(const ActiveProfile& profile, const std::string& access, double ram_gb);
// `{:.1}` formatting of a memory figure.
std::string format_gb(double gb);
// `{:?}` of a list of names: ["a", "b"].
std::string debug_list(const std::vector<std::string>& names);

}  // namespace orv::launcher
