#pragma once
// What differs between the three programs at the level of the launcher core:
// the embedded configuration, the override variable, the fatal text and where
// the engine's release archive is downloaded from.
#include <string>
#include <string_view>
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
    // Chorvin's texts carry Spanish accents ("inválido"); Tallyra's and
    // Pennaro's are written without them ("invalido"). Shared code that adds
    // a text of its own picks the product's spelling through `spelled`.
    bool accents = false;
};

// The product's spelling of a text the shared code writes: `plain` for
// Tallyra and Pennaro, `accented` for Chorvin.
inline std::string spelled(const Product& product, std::string_view plain, std::string_view accented) {
    return std::string(product.accents ? accented : plain);
}

const Product& tallyra_product();
const Product& pennaro_product();
const Product& chorvin_product();

// The release archive's name for this machine ("" where there is none).
std::string engine_archive_name();

}  // namespace orv::launcher
