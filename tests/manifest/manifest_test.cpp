// The compiled-in manifests, the application context and the embedded assets.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "platform/process.hpp"
#include "tests/support/wait.hpp"

namespace fs = std::filesystem;
using namespace orv::manifest;

namespace orv::manifest {
// Declared here so these tests can reach the asset table built for them; it is taken by reference,
// so its address can be compared with the pointer an application context carries.
const AssetTable& window_test_assets();
}

namespace {

// Reads the whole file in binary mode so its bytes compare exactly with embedded bytes; a file
// that cannot be opened yields an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Manifest, IdentityAndWindowPerProduct) {
    struct Row {
        const Manifest& m;
        const char* name;
        const char* version;
        const char* id;
        bool drag_drop;
    };
    const Row rows[] = {
        {tallyra_manifest(), "Tallyra", "2.0.1", "org.halvenport.tallyra", true},
        {pennaro_manifest(), "Pennaro", "1.1.8", "org.halvenport.pennaro", false},
        {chorvin_manifest(), "Chorvin", "1.1.4", "org.halvenport.chorvin", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.m.identity.product_name, r.name);
        EXPECT_EQ(r.m.identity.version, r.version);
        EXPECT_EQ(r.m.identity.identifier, r.id);
        EXPECT_EQ(r.m.identity.authors, "Halvenport");
        // rfind with position 0 only matches at the start, so this checks that the description
        // begins with the product name followed by " — ".
        EXPECT_EQ(r.m.identity.description.rfind(std::string(r.name) + " — ", 0), 0u);
        EXPECT_EQ(r.m.window.label, "main");
        EXPECT_EQ(r.m.window.title, r.name);
        EXPECT_EQ(r.m.window.url, "index.html");
        EXPECT_EQ(r.m.window.width, 1280);
        EXPECT_EQ(r.m.window.height, 840);
        EXPECT_EQ(r.m.window.min_width, 960);
        EXPECT_EQ(r.m.window.min_height, 640);
        EXPECT_TRUE(r.m.window.center);
        EXPECT_EQ(r.m.window.drag_drop_enabled, r.drag_drop);
        EXPECT_EQ(r.m.external_bin, (std::vector<std::string>{"binaries/backend"}));
        EXPECT_EQ(r.m.bundle_icons.size(), 5u);
        // Looking a manifest up by its package name must give back the very same object, not an
        // equal copy.
        EXPECT_EQ(find_manifest(r.m.identity.package_name), &r.m);
    }
    EXPECT_EQ(tallyra_manifest().identity.description,
              "Tallyra — gestión de flujo de caja inteligente con IA local para PYMEs, de la Halvenport.");
    EXPECT_EQ(find_manifest("other"), nullptr);
}

TEST(Manifest, CapabilityGrantsNoProcessCommandToPages) {
    const Capability& c = tallyra_manifest().capability;
    EXPECT_EQ(c.windows, (std::vector<std::string>{"main"}));
    ASSERT_EQ(c.spawn_allow.size(), 1u);
    EXPECT_EQ(c.spawn_allow[0].name, "backend");
    EXPECT_TRUE(c.spawn_allow[0].sidecar);
    EXPECT_TRUE(c.spawn_allow[0].args);
    EXPECT_TRUE(c.spawn_deny.empty());

    std::vector<std::string> ids;
    // Each resolved command is bound to the "main" window and to local pages only, whatever
    // permission granted it.
    for (const auto& e : resolve_command_table(c)) {
        ids.push_back(e.id);
        EXPECT_EQ(e.window, "main");
        EXPECT_TRUE(e.local_pages_only);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"plugin:app|identifier", "plugin:app|name", "plugin:app|version",
                                             "plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                             "plugin:event|unlisten"}));

    // The table follows the grants: without the event group's default set
    // no page may subscribe.
    Capability narrower = c;
    // std::erase removes every occurrence of the grant; afterwards no resolved id may start with
    // "plugin:event|", so the event commands come only from that default set.
    std::erase(narrower.permissions, "core:event:default");
    for (const auto& e : resolve_command_table(narrower)) EXPECT_EQ(e.id.rfind("plugin:event|", 0), std::string::npos);
}

TEST(Manifest, DefaultIconPerProduct) {
    struct Row {
        const Manifest& m;
        std::uint32_t background;
    };
    // Each product's background as 0xRRGGBB; every pixel of another colour counts as part of the
    // mark.
    for (const Row& r : {Row{tallyra_manifest(), 0x002558}, Row{pennaro_manifest(), 0x00D53A},
                         Row{chorvin_manifest(), 0x0A0A0A}}) {
        SCOPED_TRACE(r.m.identity.product_name);
        WindowIcon icon = default_window_icon(r.m);
        ASSERT_EQ(icon.width, 32);
        ASSERT_EQ(icon.height, 32);
        // 32 by 32 pixels at four bytes each gives 4096 bytes.
        ASSERT_EQ(icon.rgba.size(), 4096u);
        int mark = 0, min_x = 32, max_x = -1, min_y = 32, max_y = -1;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                // Row-major RGBA: pixel (x=1, y=2) starts at (2*32+1)*4 = 260.
                const std::uint8_t* p = &icon.rgba[static_cast<size_t>((y * 32 + x) * 4)];
                EXPECT_EQ(p[3], 0xFF);
                // Packs red, green and blue into 0xRRGGBB to compare with the background; the
                // alpha byte checked above must be fully opaque.
                std::uint32_t rgb = (p[0] << 16) | (p[1] << 8) | p[2];
                if (rgb == r.background) continue;
                ++mark;
                min_x = std::min(min_x, x), max_x = std::max(max_x, x);
                min_y = std::min(min_y, y), max_y = std::max(max_y, y);
            }
        }
        // A mark across the middle, centred within a pixel.
        EXPECT_GT(mark, 60);
        // A span symmetric in 0..31 has min+max = 31 (for example 6..25); a difference of one
        // allows the mark to sit half a pixel off.
        EXPECT_LE(std::abs((min_x + max_x) - 31), 1);
        EXPECT_LE(std::abs((min_y + max_y) - 31), 1);
        // The mark must span more than 20 of the 32 columns, so it crosses the middle rather than
        // being a dot.
        EXPECT_GT(max_x - min_x, 20);
    }
}

TEST(Manifest, ContextCarriesAssetsPackageAndTable) {
    const AssetTable& assets = window_test_assets();
    AppContext ctx = build_app_context(pennaro_manifest(), assets);
    EXPECT_EQ(ctx.assets, &assets);
    EXPECT_EQ(ctx.package.name, "Pennaro");
    EXPECT_EQ(ctx.package.version, "1.1.8");
    EXPECT_EQ(ctx.package.authors, "Halvenport");
    EXPECT_EQ(ctx.manifest.identity.identifier, "org.halvenport.pennaro");
    // Seven entries, the same count as the full table resolved in the capability test.
    EXPECT_EQ(ctx.commands.size(), 7u);
    EXPECT_EQ(ctx.default_icon.rgba, default_window_icon(pennaro_manifest()).rgba);
}

// Every regular file under the folder must be in the table under "/" plus its relative path, and
// the entry count must equal the file count, so the table holds nothing extra.
TEST(EmbeddedAssets, TableHoldsEveryFileByteForByte) {
    const fs::path dir = WINDOW_UI_DIR;
    const AssetTable& table = window_test_assets();
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::string path = "/" + fs::relative(e.path(), dir).generic_string();
        const Asset* a = table.find(path);
        ASSERT_NE(a, nullptr) << path;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->data), a->size), read(e.path())) << path;
    }
    EXPECT_EQ(table.entries.size(), files);
    EXPECT_EQ(table.find("/missing.html"), nullptr);
    EXPECT_EQ(table.find("index.html"), nullptr);   // paths carry their leading "/"
}

TEST(EmbeddedAssets, StepRewritesItsOutputOnlyWhenAFileChanged) {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the template is a writable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "orv-embed-XXXXXX").string();
    const fs::path root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "in" / "sub");
    { std::ofstream(root / "in" / "index.html") << "<p>uno</p>"; }
    { std::ofstream(root / "in" / "sub" / "empty.css"); }
    const std::string out = (root / "out.cpp").string();
    // Runs the embedding tool with output file, function name and input folder, bounded in time;
    // the ASSERTs inside return only from this lambda.
    auto embed = [&] {
        auto r = orv::platform::run_command({EMBED_TOOL, out, "assets_x", (root / "in").string()},
                                            {.bound = orv::test::kProgramStepLimit});
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r->exit_code, 0) << r->err;
    };
    embed();
    std::string first = read(out);
    EXPECT_NE(first.find("\"/index.html\""), std::string::npos);
    EXPECT_NE(first.find("\"/sub/empty.css\""), std::string::npos);
    EXPECT_NE(first.find("const AssetTable& assets_x()"), std::string::npos);

    // Moving the output's time back an hour makes any rewrite show as a changed time even on
    // coarse timestamps.
    fs::last_write_time(out, fs::last_write_time(out) - std::chrono::hours(1));
    auto stamp = fs::last_write_time(out);
    embed();
    EXPECT_EQ(fs::last_write_time(out), stamp);   // unchanged folder: untouched output

    { std::ofstream(root / "in" / "index.html") << "<p>dos</p>"; }
    embed();
    EXPECT_NE(fs::last_write_time(out), stamp);
    EXPECT_NE(read(out), first);

    // A folder that does not exist fails the build step.
    auto bad = orv::platform::run_command({EMBED_TOOL, out, "assets_x", (root / "none").string()},
                                          {.bound = orv::test::kProgramStepLimit});
    // ok() only says the command could be run; the failure shows in the non-zero exit code.
    ASSERT_TRUE(bad.ok());
    EXPECT_NE(bad->exit_code, 0);
    fs::remove_all(root);
}

}  // namespace
