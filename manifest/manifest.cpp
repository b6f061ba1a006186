/*
 * Builds the three products' compiled-in manifests from one template and turns one of them into
 * the start-up context. The context draws on the rest of the file: the command table is resolved
 * by matching the manifest's capability against the fixed page command list, and the default
 * window icon is drawn pixel by pixel from the product's colours and three small glyphs. Each
 * manifest is built once, on the first call to its function.
 */
#include "manifest/manifest.hpp"

#include <array>
#include <string>

namespace orv::manifest {
namespace {

// Only core:app:default and core:event:default match entries of shell_page_commands, so the other
// permissions listed here, the shell ones included, add nothing to the resolved command table.
Capability main_capability() {
    Capability c;
    c.identifier = "default";
    c.description = "Lo que las páginas propias de la ventana principal pueden usar";
    c.windows = {"main"};
    c.permissions = {
        "core:app:default",   "core:event:default",     "core:image:default",
        "core:menu:default",  "core:path:default",      "core:resources:default",
        "core:tray:default",  "core:webview:default",   "core:window:default",
        "shell:allow-spawn",  "shell:allow-kill",       "shell:allow-stdin-write",
    };
    c.spawn_allow = {SpawnScopeEntry{"backend", true, true}};
    return c;
}

Manifest make(const std::string& name, const std::string& package, const std::string& version,
              const std::string& description, bool drag_drop) {
    Manifest m;
    // Fields follow Identity's order: product name, version, identifier (the fixed prefix plus the
    // package name), package name, authors, description.
    m.identity = {name, version, "org.halvenport." + package, package, "Halvenport", description};
    m.window.title = name;
    m.window.drag_drop_enabled = drag_drop;
    m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    m.external_bin = {"binaries/backend"};
    m.capability = main_capability();
    return m;
}

// 5-row glyphs of the association's short name; '#' is ink.
constexpr std::array<const char*, 5> kH = {"#..#", "#..#", "####", "#..#", "#..#"};
constexpr std::array<const char*, 5> kV = {"#..#", "#..#", "#..#", ".##.", ".##."};
constexpr std::array<const char*, 5> kN = {"#..#", "##.#", "#.##", "#..#", "#..#"};

}  // namespace

const Manifest& tallyra_manifest() {
    // Drag and drop is enabled for this product only; the two others pass false.
    static const Manifest m = make(
        "Tallyra", "tallyra", "2.0.1",
        "Tallyra — gestión de flujo de caja inteligente con IA local para PYMEs, de la Halvenport.", true);
    return m;
}

const Manifest& pennaro_manifest() {
    static const Manifest m = make(
        "Pennaro", "pennaro", "1.1.8",
        "Pennaro — gestión de gastos y contabilidad con IA local para PYMEs, de la Halvenport (HVN).", false);
    return m;
}

const Manifest& chorvin_manifest() {
    static const Manifest m = make(
        "Chorvin", "chorvin", "1.1.4",
        "Chorvin — asistente de marca y redes con IA local para PYMEs, de la Halvenport (HVN).", false);
    return m;
}

// Calling this builds all three manifests if they are not built yet; the match on the package name
// is exact.
const Manifest* find_manifest(std::string_view package_name) {
    for (const Manifest* m : {&tallyra_manifest(), &pennaro_manifest(), &chorvin_manifest()})
        if (m->identity.package_name == package_name) return m;
    return nullptr;
}

const std::vector<CommandEntry>& shell_page_commands() {
    static const std::vector<CommandEntry> table = {
        {"plugin:app|identifier", "core:app:default"},
        {"plugin:app|name", "core:app:default"},
        {"plugin:app|version", "core:app:default"},
        {"plugin:event|emit", "core:event:default"},
        {"plugin:event|emit_to", "core:event:default"},
        {"plugin:event|listen", "core:event:default"},
        {"plugin:event|unlisten", "core:event:default"},
    };
    return table;
}

// For each command, the first permission that matches adds one entry per capability window, and
// the break keeps a permission listed twice from adding it again. With the main capability
// (windows {"main"}) this gives 7 entries, in the order of shell_page_commands.
std::vector<CommandEntry> resolve_command_table(const Capability& capability) {
    std::vector<CommandEntry> out;
    for (const CommandEntry& e : shell_page_commands()) {
        for (const std::string& p : capability.permissions) {
            if (p == e.permission) {
                for (const std::string& w : capability.windows) {
                    CommandEntry granted = e;
                    granted.window = w;
                    out.push_back(granted);
                }
                break;
            }
        }
    }
    return out;
}

WindowIcon default_window_icon(const Manifest& manifest) {
    struct Colours {
        std::array<std::uint8_t, 3> background;
        std::array<std::uint8_t, 3> mark;
    };
    // Any package other than the two checked below keeps these colours.
    Colours c{{0x00, 0x25, 0x58}, {0xFF, 0xFF, 0xFF}};                                        // Tallyra
    if (manifest.identity.package_name == "pennaro") c = {{0x00, 0xD5, 0x3A}, {0x0A, 0x0A, 0x0A}};
    if (manifest.identity.package_name == "chorvin") c = {{0x0A, 0x0A, 0x0A}, {0xFF, 0xFF, 0xFF}};

    WindowIcon icon;
    // 32 by 32 pixels at 4 bytes each: 4096 bytes.
    icon.rgba.resize(static_cast<size_t>(icon.width * icon.height * 4));
    auto put = [&](int x, int y, const std::array<std::uint8_t, 3>& rgb) {
        // Row-major from the top: x 1, y 2 is byte (2*32+1)*4 = 260.
        size_t i = static_cast<size_t>((y * icon.width + x) * 4);
        icon.rgba[i] = rgb[0];
        icon.rgba[i + 1] = rgb[1];
        icon.rgba[i + 2] = rgb[2];
        icon.rgba[i + 3] = 0xFF;
    };
    for (int y = 0; y < icon.height; ++y)
        for (int x = 0; x < icon.width; ++x) put(x, y, c.background);
    // Three 4x5 glyphs at scale 2 with 2-pixel gaps: 28 x 10 pixels, centred.
    const int scale = 2, glyph_w = 4, gap = 2;
    const int total_w = 3 * glyph_w * scale + 2 * gap;
    // total_w is 3*4*2 + 2*2 = 28, so x0 = (32-28)/2 = 2 and y0 = (32-10)/2 = 11.
    const int x0 = (icon.width - total_w) / 2, y0 = (icon.height - 5 * scale) / 2;
    const std::array<const std::array<const char*, 5>*, 3> glyphs = {&kH, &kV, &kN};
    for (int g = 0; g < 3; ++g) {
        // Glyphs start at x 2, 12 and 22; each ink cell becomes a 2 by 2 block, and the last glyph
        // ends at x 29.
        int gx = x0 + g * (glyph_w * scale + gap);
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < glyph_w; ++col)
                if ((*glyphs[g])[row][col] == '#')
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx) put(gx + col * scale + dx, y0 + row * scale + dy, c.mark);
    }
    return icon;
}

AppContext build_app_context(const Manifest& manifest, const AssetTable& assets) {
    AppContext ctx;
    ctx.manifest = manifest;
    // Only a pointer is kept, so the asset table must outlive the context.
    ctx.assets = &assets;
    ctx.default_icon = default_window_icon(manifest);
    ctx.package = {manifest.identity.product_name, manifest.identity.version, manifest.identity.authors,
                   manifest.identity.description};
    ctx.commands = resolve_command_table(manifest.capability);
    return ctx;
}

}  // namespace orv::manifest
