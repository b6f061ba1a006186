#include "launcher/product.hpp"

#include <atomic>

namespace orv::launcher {
namespace {

// Tallyra and Chorvin share the tiers; Pennaro adds "moondream" from tier 3 on.
std::string appconfig(const std::string& name, const std::string& extras34) {
    return "{\n"
           "  \"productName\": \"" + name + "\",\n"
           "  \"dataDirName\": \"" + name + "\",\n"
           "  \"ollamaTiers\": [\n"
           "    {\n"
           "      \"maxRamGb\": 7,\n"
           "      \"model\": \"llama3.2:1b\",\n"
           "      \"extraModels\": [],\n"
           "      \"id\": \"liviano\",\n"
           "      \"label\": \"Liviano\"\n"
           "    },\n"
           "    {\n"
           "      \"maxRamGb\": 13,\n"
           "      \"model\": \"llama3.2:3b\",\n"
           "      \"extraModels\": [],\n"
           "      \"id\": \"estandar\",\n"
           "      \"label\": \"Estándar\"\n"
           "    },\n"
           "    {\n"
           "      \"maxRamGb\": 24,\n"
           "      \"model\": \"llama3.2:3b\",\n"
           "      \"extraModels\": " + extras34 + ",\n"
           "      \"id\": \"completo\",\n"
           "      \"label\": \"Completo\"\n"
           "    },\n"
           "    {\n"
           "      \"maxRamGb\": 0,\n"
           "      \"model\": \"llama3.1:8b\",\n"
           "      \"extraModels\": " + extras34 + ",\n"
           "      \"id\": \"maximo\",\n"
           "      \"label\": \"Máximo\"\n"
           "    }\n"
           "  ],\n"
           "  \"extraModels\": [],\n"
           "  \"access\": {\n"
           "    \"blockBelowGb\": 7,\n"
           "    \"warnBelowGb\": 13\n"
           "  }\n"
           "}\n";
}

const std::string kMoondream = "[\n        \"moondream\"\n      ]";

std::atomic<const Product*> g_current{nullptr};

}  // namespace

const Product& tallyra_product() {
    static const Product p{"tallyra", appconfig("Tallyra", "[]"), "TALLYRA_ALLOW_LOW_RAM", "appconfig.json invalido"};
    return p;
}

const Product& pennaro_product() {
    static const Product p{"pennaro", appconfig("Pennaro", kMoondream), "PENNARO_ALLOW_LOW_RAM",
                           "appconfig.json invalido"};
    return p;
}

const Product& chorvin_product() {
    static const Product p{"chorvin", appconfig("Chorvin", "[]"), "CHORVIN_ALLOW_LOW_RAM", "appconfig.json inválido"};
    return p;
}

void set_current_product(const Product& product) { g_current.store(&product); }

const Product& current_product() {
    const Product* p = g_current.load();
    return p ? *p : tallyra_product();
}

}  // namespace orv::launcher
