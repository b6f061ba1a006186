/*
 * Builds the three product descriptions the launcher core runs with: each is a function-local
 * static, made on the first call, holding its embedded appconfig.json, its low-RAM override
 * variable, its fatal text and its engine download sources. The sources depend on
 * engine_archive_name, chosen at compile time by platform; where that name is empty, no source is
 * listed. Chorvin alone sets accents and offers two download addresses.
 */
#include "launcher/product.hpp"

#include <nlohmann/json.hpp>

namespace orv::launcher {
namespace {

using nlohmann::ordered_json;

constexpr const char* kReleaseFolder = "https://github.com/ollama/ollama/releases/latest/download/";

// ordered_json keeps insertion order, so every tier is dumped with its keys as listed here:
// maxRamGb, model, extraModels, id, label.
ordered_json tier(int max_ram_gb, const char* model, const ordered_json& extras, const char* id, const char* label) {
    return ordered_json{{"maxRamGb", max_ram_gb}, {"model", model}, {"extraModels", extras}, {"id", id}, {"label", label}};
}

// The embedded appconfig.json of a product, as pretty-printed text. Tallyra
// and Chorvin share the tiers; Pennaro adds "moondream" from tier 3 on.
std::string appconfig(const char* name, const ordered_json& extras34) {
    // Tiers one and two always get this empty array; only tiers three and four take extras34, so
    // Pennaro's {"moondream"} appears in just those two.
    const ordered_json none = ordered_json::array();
    ordered_json doc{
        {"productName", name},
        {"dataDirName", name},
        {"ollamaTiers",
         {tier(7, "llama3.2:1b", none, "liviano", "Liviano"), tier(13, "llama3.2:3b", none, "estandar", "Estándar"),
          tier(24, "llama3.2:3b", extras34, "completo", "Completo"),
          tier(0, "llama3.1:8b", extras34, "maximo", "Máximo")}},
        {"extraModels", none},
        {"access", {{"blockBelowGb", 7}, {"warnBelowGb", 13}}},
    };
    // dump(2) indents by two spaces; the appended newline ends the text with a line break.
    return doc.dump(2) + "\n";
}

std::vector<DownloadSource> release_downloads() {
    const std::string file = engine_archive_name();
    // With no archive name for this machine no source is built, so the product's engine_downloads
    // is empty.
    if (file.empty()) return {};
    // std::string(kReleaseFolder) is needed because adding a const char* to a string literal does
    // not compile; kReleaseFolder + file already yields a std::string.
    return {DownloadSource{kReleaseFolder + file, file, std::string(kReleaseFolder) + "sha256sum.txt"}};
}

// Chorvin tries the engine project's own download address first, then the
// release asset; both serve the same archive, checked against the release's
// digest list.
std::vector<DownloadSource> chorvin_downloads() {
    const std::string file = engine_archive_name();
    if (file.empty()) return {};
    const std::string digests = std::string(kReleaseFolder) + "sha256sum.txt";
    return {DownloadSource{"https://ollama.com/download/" + file, file, digests},
            DownloadSource{kReleaseFolder + file, file, digests}};
}

}  // namespace

std::string engine_archive_name() {
#if defined(__APPLE__)
    return "ollama-darwin.tgz";
#elif defined(__x86_64__)
    return "ollama-linux-amd64.tar.zst";
#elif defined(__aarch64__)
    return "ollama-linux-arm64.tar.zst";
#else
    return "";
#endif
}

const Product& tallyra_product() {
    // Built once on the first call and kept for the program's life, so the returned reference
    // stays valid; accents keeps its default false.
    static const Product p{"tallyra", appconfig("Tallyra", ordered_json::array()), "TALLYRA_ALLOW_LOW_RAM",
                           "appconfig.json invalido", release_downloads()};
    return p;
}

const Product& pennaro_product() {
    static const Product p{"pennaro", appconfig("Pennaro", ordered_json::array({"moondream"})),
                           "PENNARO_ALLOW_LOW_RAM", "appconfig.json invalido", release_downloads()};
    return p;
}

const Product& chorvin_product() {
    static const Product p{"chorvin", appconfig("Chorvin", ordered_json::array()), "CHORVIN_ALLOW_LOW_RAM",
                           "appconfig.json inválido", chorvin_downloads(), true};
    return p;
}

}  // namespace orv::launcher
