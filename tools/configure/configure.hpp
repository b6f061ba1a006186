#pragma once
// The `configure` build step: turns a product's splash template and its suite
// build configuration (orvanta.config.json) into the generated index.html,
// accent.css and splash-logo.png of the product's web assets folder.
#include <filesystem>
#include <string>

#include "core/result.hpp"

namespace orv::configure {

// The values a generated page carries, read from orvanta.config.json.
struct SuiteConfig {
    std::string product_name;     // productName
    std::string splash_subtitle;  // splashSubtitle
    std::string accent;           // accent, a CSS colour
    std::string publisher;        // publisher (optional, "Halvenport")
    std::filesystem::path logo;   // splashLogo resolved, or <repo>/icon.png
};

struct Options {
    std::filesystem::path config_file;    // orvanta.config.json
    std::filesystem::path template_file;  // splash.template.html
    std::filesystem::path out_dir;        // the assets folder written into
    std::filesystem::path repo_root;      // where the default icon.png lives
    bool kit_marker = false;              // add the one-line "splash-kit" marker comment
};

Result<SuiteConfig> read_suite_config(const std::filesystem::path& file,
                                      const std::filesystem::path& repo_root);

// The brand line: the first part of the name as text, the rest in the accent span.
std::string brand_html(const std::string& product_name);

// The image element plus the line break and two blanks the page keeps.
std::string logo_html(const std::string& product_name);

// Fills every placeholder of the template; an unknown or unclosed placeholder
// fails with a message naming `template_name`.
Result<std::string> render_page(const std::string& tmpl, const SuiteConfig& config,
                                bool kit_marker, const std::string& template_name);

std::string marker_line(const SuiteConfig& config);

std::string accent_css(const SuiteConfig& config);

// Reads the inputs and writes index.html, accent.css and splash-logo.png.
Status run(const Options& options);

}  // namespace orv::configure
