#pragma once
// What differs between the three programs at the level of the launcher core:
// the embedded configuration, the override variable, the fatal text and where
// the engine's release archive is downloaded from.
#include <string>
#include <vector>

namespace orv::launcher {

// One place the engine's release archive can be downloaded from.
struct DownloadSource {
    std::string url;               // the archive
    std::string file_name;         // its name in the download folder
    std::string digest_list_url;   // the release's published SHA-256 list
};

struct Product {
    std::string key;                 // "tallyra", "pennaro", "chorvin"
    std::string appconfig_json;      // the embedded appconfig.json
    std::string low_ram_variable;    // e.g. TALLYRA_ALLOW_LOW_RAM
    std::string config_fatal_text;   // "appconfig.json invalido" / "appconfig.json inválido"
    std::vector<DownloadSource> engine_downloads;   // in order of preference
};

const Product& tallyra_product();
const Product& pennaro_product();
const Product& chorvin_product();

// The release archive's name for this machine ("" where there is none).
std::string engine_archive_name();

}  // namespace orv::launcher
