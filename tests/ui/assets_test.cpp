// The committed images and theme sheets: formats, sizes, image counts and
// orders, colours, and the theme variables each product carries. Structure is
// read byte by byte here; pixels are read back through ImageMagick.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;

namespace {

// Both folders come from compile definitions; the build folder is where the UI's files are
// compared against their sources below.
const fs::path kSource = ORV_SOURCE_DIR;
const fs::path kUiBuild = ORV_UI_BUILD_DIR;

// Four bytes at `at` as a big-endian number, the byte order of PNG and ICNS; callers check the
// length before reading.
uint32_t be32(const std::string& s, std::size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
uint32_t le32(const std::string& s, std::size_t at) {
    return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) | (uint32_t(uint8_t(s[at + 2])) << 16) |
           (uint32_t(uint8_t(s[at + 3])) << 24);
}
uint16_t le16(const std::string& s, std::size_t at) { return uint16_t(uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8)); }

// valid stays false unless the signature and the IHDR type sit where PNG puts them; color_type and
// interlace start at -1 so an unread header never matches a real value.
struct PngHeader {
    bool valid = false;
    uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = -1, interlace = -1;
};

// The IHDR chunk of a PNG held in `bytes`.
PngHeader png_header(const std::string& bytes) {
    PngHeader h;
    static const std::string signature("\x89PNG\r\n\x1a\n", 8);
    // 33 bytes are the least that hold the IHDR: 8 signature, 4 length, 4 type, 13 data, 4 CRC;
    // the type sits at 12, width at 16, height at 20, and after bit depth (24) and colour type
    // (25) come compression and filter, so interlace is at 28.
    if (bytes.size() < 33 || bytes.compare(0, 8, signature) != 0 || bytes.compare(12, 4, "IHDR") != 0) return h;
    h.valid = true;
    h.width = be32(bytes, 16);
    h.height = be32(bytes, 20);
    h.bit_depth = uint8_t(bytes[24]);
    h.color_type = uint8_t(bytes[25]);
    h.interlace = uint8_t(bytes[28]);
    return h;
}

// PNG colour types: 2 is RGB without alpha, 6 is RGB with alpha.
constexpr int kRgb = 2, kRgba = 6;

struct IcoEntry {
    int width, height, planes, bit_count;
    std::string data;
};

// A 6-byte header (reserved 0, type 1 for icons, image count) is followed by one 16-byte entry per
// image: width and height bytes, planes at 4, bit count at 6, data size at 8, data offset at 12.
// Any entry that runs past the file, or whose data does, empties the whole result, which the tests
// see as a count mismatch.
std::vector<IcoEntry> read_ico(const std::string& bytes) {
    std::vector<IcoEntry> entries;
    if (bytes.size() < 6 || le16(bytes, 0) != 0 || le16(bytes, 2) != 1) return entries;
    int count = le16(bytes, 4);
    for (int i = 0; i < count; ++i) {
        std::size_t e = 6 + 16 * std::size_t(i);
        if (e + 16 > bytes.size()) return {};
        uint32_t size = le32(bytes, e + 8), offset = le32(bytes, e + 12);
        // Written as size against the bytes left after offset, so a large size cannot wrap around
        // and pass.
        if (offset > bytes.size() || size > bytes.size() - offset) return {};
        int w = uint8_t(bytes[e]), h = uint8_t(bytes[e + 1]);
        // A width or height byte of 0 stands for 256, the one size a byte cannot hold.
        entries.push_back({w == 0 ? 256 : w, h == 0 ? 256 : h, le16(bytes, e + 4), le16(bytes, e + 6),
                           bytes.substr(offset, size)});
    }
    return entries;
}

// One image of a file (frame `index`) as 8-bit RGBA rows, through ImageMagick.
struct Pixels {
    int width = 0, height = 0;
    std::string rgba;
    // Rows are packed four bytes per pixel; in a 501-wide image, pixel (2, 1) starts at (1 × 501 +
    // 2) × 4 = 2012.
    uint32_t at(int x, int y) const {  // 0xRRGGBBAA
        std::size_t i = (std::size_t(y) * width + x) * 4;
        return (uint32_t(uint8_t(rgba[i])) << 24) | (uint32_t(uint8_t(rgba[i + 1])) << 16) |
               (uint32_t(uint8_t(rgba[i + 2])) << 8) | uint32_t(uint8_t(rgba[i + 3]));
    }
};

// ImageMagick writes frame `index` as raw 8-bit RGBA to standard output; a failed run or an output
// whose length is not width × height × 4 returns a Pixels with width 0, which each test's
// ASSERT_EQ on the width catches before any at() call.
Pixels pixels(const fs::path& file, int index, int width, int height) {
    Pixels p;
    auto r = orv::platform::run_command(
        {"convert", file.string() + "[" + std::to_string(index) + "]", "-depth", "8", "rgba:-"},
        {.bound = orv::test::kProgramStepLimit});
    if (!r.ok() || r.value().exit_code != 0) return p;
    if (r.value().out.size() != std::size_t(width) * height * 4) return p;
    p.width = width;
    p.height = height;
    p.rgba = r.value().out;
    return p;
}

// Within a few steps of the colour on each channel (edges are antialiased).
bool near(uint32_t got, uint32_t want, int tol = 6) {
    // Compares all four bytes, alpha included; with tol 6, 0x03D03AFF is near 0x00D53AFF (channels
    // 3 and 5 apart), while any channel 7 apart fails.
    for (int shift = 0; shift < 32; shift += 8) {
        int a = (got >> shift) & 0xFF, b = (want >> shift) & 0xFF;
        if (std::abs(a - b) > tol) return false;
    }
    return true;
}

std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

// ---------------------------------------------------------------------------

TEST(SplashLogo, TallyraAndPennaroShareOneRgbaLogo) {
    std::string tallyra = orv::test::read_text(kSource / "ui/tallyra/splash-logo.png");
    PngHeader h = png_header(tallyra);
    ASSERT_TRUE(h.valid);
    EXPECT_EQ(h.width, 501u);
    EXPECT_EQ(h.height, 200u);
    EXPECT_EQ(h.bit_depth, 8);
    EXPECT_EQ(h.color_type, kRgba);
    EXPECT_EQ(h.interlace, 0);
    // The Pennaro file must be the very same bytes, so a change to one logo has to be made to
    // both.
    EXPECT_EQ(tallyra, orv::test::read_text(kSource / "ui/pennaro/splash-logo.png"));

    Pixels p = pixels(kSource / "ui/tallyra/splash-logo.png", 0, 501, 200);
    ASSERT_EQ(p.width, 501);
    // The low byte of at() is alpha, so the top-left pixel must be fully transparent.
    EXPECT_EQ(p.at(0, 0) & 0xFF, 0u) << "transparent background";
    bool white = false;
    // Stops at the first opaque pure white pixel; the whole image is searched only when there is
    // none.
    for (int y = 0; y < 200 && !white; ++y)
        for (int x = 0; x < 501 && !white; ++x) white = p.at(x, y) == 0xFFFFFFFFu;
    EXPECT_TRUE(white) << "the mark and name are white";
}

TEST(SplashLogo, ChorvinIsRgbOnNearBlack) {
    std::string bytes = orv::test::read_text(kSource / "ui/chorvin/splash-logo.png");
    PngHeader h = png_header(bytes);
    ASSERT_TRUE(h.valid);
    EXPECT_EQ(h.width, 512u);
    EXPECT_EQ(h.height, 512u);
    EXPECT_EQ(h.bit_depth, 8);
    EXPECT_EQ(h.color_type, kRgb);
    EXPECT_EQ(h.interlace, 0);
    Pixels p = pixels(kSource / "ui/chorvin/splash-logo.png", 0, 512, 512);
    ASSERT_EQ(p.width, 512);
    for (auto [x, y] : {std::pair{0, 0}, {511, 0}, {0, 511}, {511, 511}}) EXPECT_EQ(hex(p.at(x, y)), "0A0A0AFF");
    EXPECT_EQ(hex(p.at(313, 220)), "FFFFFFFF") << "inside the mark";
}

TEST(SplashLogo, ChorvinVectorDrawing) {
    std::string svg = orv::test::read_text(kSource / "ui/chorvin/splash-logo.svg");
    ASSERT_FALSE(svg.empty());
    EXPECT_NE(svg.find("width=\"181\""), std::string::npos);
    EXPECT_NE(svg.find("height=\"88\""), std::string::npos);
    EXPECT_NE(svg.find("viewBox=\"0 0 181 88\""), std::string::npos);
    // Captures the attributes of each <path> tag, self-closing or not; attributes holding a '>'
    // would be cut short there.
    std::regex path_re("<path\\b([^>]*)/?>");
    std::map<std::string, int> fills;
    int paths = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), path_re); it != std::sregex_iterator(); ++it) {
        ++paths;
        std::string attrs = (*it)[1];
        std::smatch fill;
        // Every path must carry its own fill attribute, so a fill set only on a group fails here.
        ASSERT_TRUE(std::regex_search(attrs, fill, std::regex("fill=\"([^\"]*)\""))) << attrs;
        EXPECT_NE(attrs.find(" d=\"M"), std::string::npos) << attrs;
        fills[fill[1]] += 1;
    }
    EXPECT_EQ(paths, 35);
    EXPECT_EQ(fills["#003DA6"], 33);
    EXPECT_EQ(fills["#39B54A"], 2);
    // Exactly two distinct fills: 33 + 2 covers all 35 paths and leaves no room for a third
    // colour.
    EXPECT_EQ(fills.size(), 2u);
}

struct IconWant {
    std::string product;
    std::vector<int> sizes;
    uint32_t background;  // 0xRRGGBBAA
    uint32_t mark;
};

class Favicon : public ::testing::TestWithParam<IconWant> {};

TEST_P(Favicon, PngImagesInOrderWithTheProductColours) {
    const IconWant& want = GetParam();
    const fs::path file = kSource / "ui" / want.product / "favicon.ico";
    std::vector<IcoEntry> entries = read_ico(orv::test::read_text(file));
    ASSERT_EQ(entries.size(), want.sizes.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        const IcoEntry& e = entries[i];
        PngHeader h = png_header(e.data);
        ASSERT_TRUE(h.valid) << "not PNG-compressed";
        // The size is checked both in the embedded PNG's header and in the ICO directory entry, so
        // the two cannot disagree.
        EXPECT_EQ(int(h.width), want.sizes[i]);
        EXPECT_EQ(int(h.height), want.sizes[i]);
        EXPECT_EQ(e.width, want.sizes[i]);
        EXPECT_EQ(e.height, want.sizes[i]);
        EXPECT_EQ(h.bit_depth, 8);
        EXPECT_EQ(h.color_type, kRgba);
        EXPECT_EQ(e.bit_count, 32);
        EXPECT_EQ(e.planes, 1);

        const int s = want.sizes[i];
        // Frame i is read at entry i's size, so a frame order other than the directory order gives
        // output of the wrong length and fails the width check.
        Pixels p = pixels(file, int(i), s, s);
        ASSERT_EQ(p.width, s);
        EXPECT_TRUE(near(p.at(0, 0), want.background)) << hex(p.at(0, 0));
        EXPECT_TRUE(near(p.at(s - 1, s - 1), want.background)) << hex(p.at(s - 1, s - 1));
        // The mark is sampled only from 32 pixels up, with a wider tolerance of 24; at 32 the
        // point is (22, 14), at 256 it is (176, 115).
        if (s >= 32) {
            uint32_t inside = p.at(int(s * 0.69), int(s * 0.45));
            EXPECT_TRUE(near(inside, want.mark, 24)) << hex(inside);
        }
    }
}

// Each size list is the expected directory order, not a sorted one: Pennaro's and Chorvin's files
// begin with their 32-pixel image.
INSTANTIATE_TEST_SUITE_P(
    Products, Favicon,
    ::testing::Values(IconWant{"tallyra", {16, 24, 32, 48, 64, 128, 256}, 0x000000FF, 0xFFFFFFFF},
                      IconWant{"pennaro", {32, 16, 24, 48, 64, 256}, 0x00D53AFF, 0x002558FF},
                      IconWant{"chorvin", {32, 16, 24, 48, 64, 256}, 0x0A0A0AFF, 0xFFFFFFFF}),
    [](const auto& info) { return info.param.product; });

class BundleIcons : public ::testing::TestWithParam<std::string> {};

TEST_P(BundleIcons, ListedFilesHaveTheirSizesAndFormats) {
    const fs::path dir = kSource / "icons" / GetParam();
    for (auto [name, size] : {std::pair<const char*, uint32_t>{"32x32.png", 32}, {"128x128.png", 128},
                              {"128x128@2x.png", 256}}) {
        SCOPED_TRACE(name);
        PngHeader h = png_header(orv::test::read_text(dir / name));
        ASSERT_TRUE(h.valid);
        EXPECT_EQ(h.width, size);
        EXPECT_EQ(h.height, size);
        EXPECT_EQ(h.bit_depth, 8);
        EXPECT_EQ(h.color_type, kRgba);
    }

    // Here the ICO images need only be RGBA PNGs whose header width matches their directory entry;
    // no size list is fixed.
    std::vector<IcoEntry> ico = read_ico(orv::test::read_text(dir / "icon.ico"));
    ASSERT_FALSE(ico.empty());
    for (const auto& e : ico) {
        PngHeader h = png_header(e.data);
        ASSERT_TRUE(h.valid);
        EXPECT_EQ(int(h.width), e.width);
        EXPECT_EQ(h.color_type, kRgba);
    }

    // ICNS: a big-endian container of typed PNG entries.
    std::string icns = orv::test::read_text(dir / "icon.icns");
    // ICNS starts with the type "icns" and the whole file's length as a big-endian 32-bit number.
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    EXPECT_EQ(be32(icns, 4), icns.size());
    // The entry types allowed, each with the edge in pixels its PNG must have; any other type
    // fails the count check.
    const std::map<std::string, uint32_t> pixel_size = {{"ic07", 128}, {"ic08", 256}, {"ic09", 512},
                                                        {"ic10", 1024}, {"ic11", 32}, {"ic12", 64},
                                                        {"ic13", 256}, {"ic14", 512}};
    std::size_t at = 8;
    int entries = 0;
    // Each entry is a 4-byte type and a 4-byte length that counts those 8 bytes too; a length
    // below 8 stops the test, so `at` moves forward on every pass.
    while (at + 8 <= icns.size()) {
        std::string type = icns.substr(at, 4);
        uint32_t len = be32(icns, at + 4);
        ASSERT_GE(len, 8u);
        ASSERT_LE(at + len, icns.size());
        SCOPED_TRACE(type);
        ASSERT_EQ(pixel_size.count(type), 1u);
        PngHeader h = png_header(icns.substr(at + 8, len - 8));
        ASSERT_TRUE(h.valid);
        EXPECT_EQ(h.width, pixel_size.at(type));
        EXPECT_EQ(h.height, pixel_size.at(type));
        at += len;
        ++entries;
    }
    // The entries must end exactly at the file's end, with no partial tail.
    EXPECT_EQ(at, icns.size());
    EXPECT_GE(entries, 4);
}

INSTANTIATE_TEST_SUITE_P(Products, BundleIcons, ::testing::Values("tallyra", "pennaro", "chorvin"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// Theme sheets: the variables of each product's revision.

std::map<std::string, std::string> root_variables(const std::string& css) {
    // Only the first ":root" block up to its first closing brace is read; with no ":root" (a
    // missing file reads as empty), open is npos, open + 1 wraps to 0 and the whole text is
    // scanned.
    std::map<std::string, std::string> vars;
    std::size_t start = css.find(":root");
    std::size_t open = css.find('{', start), close = css.find('}', open);
    std::string block = css.substr(open + 1, close - open - 1);
    // Matches custom properties only; a later declaration of a name replaces the earlier one, and
    // trailing spaces are trimmed from each value.
    std::regex decl("(--[A-Za-z0-9-]+)\\s*:\\s*([^;]+);");
    for (auto it = std::sregex_iterator(block.begin(), block.end(), decl); it != std::sregex_iterator(); ++it)
        vars[(*it)[1]] = std::regex_replace(std::string((*it)[2]), std::regex("\\s+$"), "");
    return vars;
}

TEST(ThemeSheet, EachProductCarriesItsOwnRevision) {
    const std::string gradient = "linear-gradient(126.54deg, rgb(0, 215, 0) -3.03%, rgb(0, 86, 202) 56.75%)";
    struct Want {
        const char* var;
        const char* tallyra;
        const char* pennaro;
        const char* chorvin;  // nullptr: absent
    };
    // Each row gives a variable's expected text per product, compared as written, so a change of
    // case or spacing (as between Chorvin's and Tallyra's shadows) fails.
    const std::vector<Want> table = {
        {"--hvn-azul-oscuro", "#002558", "#002558", "#002558"},
        {"--hvn-azul", "#3A89DA", "#0056CA", "#3A89DA"},
        {"--hvn-celeste", "#3A89DA", "#3A89DA", "#3A89DA"},
        {"--hvn-rojo", "#3A89DA", nullptr, nullptr},
        {"--hvn-dorado", "#00D53A", nullptr, nullptr},
        {"--hvn-verde", "#00D53A", "#00D53A", "#00D53A"},
        {"--hvn-verde-brillante", "#00D53A", "#00D700", nullptr},
        {"--hvn-gradient", gradient.c_str(), gradient.c_str(), gradient.c_str()},
        {"--hvn-accent", "var(--hvn-dorado)", "#00D53A", "#00D53A"},
        {"--hvn-accent-strong", "#3A89DA", "#00D53A", "#002558"},
        {"--bg-base", "#F7F8FA", "#F7F8FA", "#F7F8FA"},
        {"--bg-card", "#FFFFFF", "#FFFFFF", "#FFFFFF"},
        {"--bg-hover", "#EEF2F8", "#EEF2F8", "#EEF2F8"},
        {"--text-main", "#1A2340", "#1A2340", "#1A2340"},
        {"--text-muted", "#6B7A99", "#6B7A99", "#6B7A99"},
        {"--border", "#D6DFF0", "#D6DFF0", "#D6DFF0"},
        {"--primary", "var(--hvn-azul-oscuro)", "var(--hvn-azul-oscuro)", "var(--hvn-azul-oscuro)"},
        {"--primary-h", "var(--hvn-azul)", "var(--hvn-azul)", "var(--hvn-azul)"},
        {"--success", "var(--hvn-verde)", "var(--hvn-verde)", "var(--hvn-verde)"},
        {"--warning", "#3A89DA", "#f59e0b", "#F59E0B"},
        {"--danger", "#dc2626", "#dc2626", "#DC2626"},
        {"--radius", "10px", "10px", "10px"},
        {"--shadow-sm", "0 1px 3px rgba(0,37,88,0.08)", "0 1px 3px rgba(13,61,166,0.08)",
         "0 1px 3px rgba(0, 37, 88, 0.08)"},
        {"--shadow-md", "0 4px 12px rgba(0,37,88,0.10)", "0 4px 12px rgba(13,61,166,0.10)",
         "0 4px 12px rgba(0, 37, 88, 0.10)"},
    };
    const char* products[] = {"tallyra", "pennaro", "chorvin"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(products[i]);
        auto vars = root_variables(orv::test::read_text(kSource / "ui" / products[i] / "hvn-theme.css"));
        std::size_t expected = 0;
        for (const auto& w : table) {
            const char* want = i == 0 ? w.tallyra : i == 1 ? w.pennaro : w.chorvin;
            SCOPED_TRACE(w.var);
            if (want == nullptr) {
                EXPECT_EQ(vars.count(w.var), 0u);
            } else {
                ++expected;
                EXPECT_EQ(vars[w.var], want);
            }
        }
        // vars[] adds a missing expected name as empty, so every expected name is in the map by
        // now and the sizes match only when the sheet declares no variable outside the table.
        EXPECT_EQ(vars.size(), expected);
    }
}

TEST(ThemeSheet, UtilityClassesDifferPerProduct) {
    std::string tallyra = orv::test::read_text(kSource / "ui/tallyra/hvn-theme.css");
    std::string pennaro = orv::test::read_text(kSource / "ui/pennaro/hvn-theme.css");
    std::string chorvin = orv::test::read_text(kSource / "ui/chorvin/hvn-theme.css");
    for (const auto* css : {&tallyra, &pennaro, &chorvin}) {
        EXPECT_NE(css->find(".hvn-btn-primary {"), std::string::npos);
        EXPECT_NE(css->find(".hvn-btn-primary:hover {"), std::string::npos);
        EXPECT_NE(css->find(".hvn-underline::after {"), std::string::npos);
    }
    EXPECT_NE(tallyra.find(".hvn-tricolor-top {"), std::string::npos);
    EXPECT_NE(tallyra.find(".hvn-tricolor-bottom {"), std::string::npos);
    EXPECT_NE(pennaro.find(".hvn-accent-top {"), std::string::npos);
    // Pennaro's bar is painted in hard stops; Chorvin's is a solid border.
    EXPECT_NE(pennaro.find("var(--hvn-azul-oscuro) 50%,\n    var(--hvn-azul) 50%"), std::string::npos);
    EXPECT_NE(chorvin.find(".hvn-accent-top { border-top: 3px solid var(--hvn-accent); }"), std::string::npos);
    EXPECT_NE(pennaro.find("color: var(--hvn-azul-oscuro);"), std::string::npos);
    EXPECT_NE(chorvin.find("color: #FFFFFF;"), std::string::npos);
}

// Byte equality with the build folder; read_text gives empty for a missing file, so two missing
// files would also compare equal.
TEST(AssetsFolder, StaticFilesReachTheBuildFolderUnchanged) {
    for (const char* product : {"tallyra", "pennaro", "chorvin"}) {
        for (const char* f : {"hvn-theme.css", "favicon.ico"}) {
            SCOPED_TRACE(std::string(product) + "/" + f);
            EXPECT_EQ(orv::test::read_text(kSource / "ui" / product / f), orv::test::read_text(kUiBuild / product / f));
        }
    }
    // Tallyra and Pennaro share one template; Chorvin keeps its own.
    const std::string shared = orv::test::read_text(kSource / "ui/splash.template.html");
    // Without this, the shared-template checks below would pass on two empty reads.
    ASSERT_FALSE(shared.empty());
    EXPECT_EQ(orv::test::read_text(kUiBuild / "tallyra/splash.template.html"), shared);
    EXPECT_EQ(orv::test::read_text(kUiBuild / "pennaro/splash.template.html"), shared);
    EXPECT_EQ(orv::test::read_text(kSource / "ui/chorvin/splash.template.html"),
              orv::test::read_text(kUiBuild / "chorvin/splash.template.html"));
    EXPECT_FALSE(fs::exists(kSource / "ui/tallyra/splash.template.html"));
    EXPECT_FALSE(fs::exists(kSource / "ui/pennaro/splash.template.html"));
    EXPECT_EQ(orv::test::read_text(kSource / "ui/chorvin/splash-logo.svg"), orv::test::read_text(kUiBuild / "chorvin/splash-logo.svg"));
    EXPECT_FALSE(fs::exists(kUiBuild / "tallyra/splash-logo.svg"));
    EXPECT_FALSE(fs::exists(kUiBuild / "tallyra/orvanta.config.json"));
}

}  // namespace
