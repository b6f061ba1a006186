#pragma once
// What differs between the three programs at the level of the launcher core:
// the embedded configuration, the override variable and the fatal text.
#include <string>

namespace orv::launcher {

struct Product {
    std::string key;                 // "tallyra", "pennaro", "chorvin"
    std::string appconfig_json;      // the embedded appconfig.json
    std::string low_ram_variable;    // e.g. TALLYRA_ALLOW_LOW_RAM
    std::string config_fatal_text;   // "appconfig.json invalido" / "appconfig.json inválido"
};

const Product& tallyra_product();
const Product& pennaro_product();
const Product& chorvin_product();

// The program's product; set once by `main` (tests may set it before any use).
void set_current_product(const Product& product);
const Product& current_product();

}  // namespace orv::launcher
