// The `configure` build step: the pages the build generated, and the program
// itself run on good and bad inputs in a scratch folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/wait.hpp"
#include "tools/configure/configure.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;

namespace {

// Both paths come from compile definitions: the repository root and the folder where the UI build
// writes each product's assets.
const fs::path kSource = ORV_SOURCE_DIR;
const fs::path kUiBuild = ORV_UI_BUILD_DIR;

// Binary mode writes the text byte for byte with no newline translation; parent folders are
// created first.
void spit(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// What one product's generated page must contain, given its template.
struct Product {
    std::string dir;
    std::string name;
    std::string subtitle;
    bool has_publisher;  // Chorvin's footer is literal text
    std::string tmpl;    // the template, from the repository root
};

// Chorvin uses its own template, which has no PUBLISHER placeholder.
const Product kProducts[] = {
    {"tallyra", "Tallyra", "Preparando tu asistente de flujo de caja con IA local...", true, "ui/splash.template.html"},
    {"pennaro", "Pennaro", "Preparando tu asistente de gastos y contabilidad con IA local...", true,
     "ui/splash.template.html"},
    {"chorvin", "Chorvin", "Preparando tu asistente de marca y redes con IA local...", false,
     "ui/chorvin/splash.template.html"},
};

// Splits a template into its literal pieces and the placeholder names between them.
void split_template(const std::string& tmpl, std::vector<std::string>& pieces, std::vector<std::string>& names) {
    // Each "{{NAME}}" adds the text before it to pieces and NAME to names, so pieces ends up one
    // longer than names; "a{{X}}b" gives pieces {"a","b"} and names {"X"}.
    std::size_t pos = 0;
    while (true) {
        std::size_t open = tmpl.find("{{", pos);
        if (open == std::string::npos) break;
        std::size_t close = tmpl.find("}}", open);
        pieces.push_back(tmpl.substr(pos, open - pos));
        names.push_back(tmpl.substr(open + 2, close - open - 2));
        pos = close + 2;
    }
    // The text after the last placeholder, which may be empty, is the final piece.
    pieces.push_back(tmpl.substr(pos));
}

// Takes out the line after the first "-->" and returns it in marker; for "<!-- a -->\n<!--
// splash-kit ... -->\n<title>" the marker is the middle comment and the page becomes "<!-- a
// -->\n<title>".
std::string leading_comment_end_marker_removed(std::string page, std::string& marker) {
    std::size_t end = page.find("-->") + 3;
    std::size_t line_end = page.find('\n', end + 1);
    marker = page.substr(end + 1, line_end - end - 1);
    page.erase(end, line_end - end);
    return page;
}

// Runs once per entry of kProducts.
class GeneratedPage : public ::testing::TestWithParam<Product> {};

TEST_P(GeneratedPage, EqualsTemplateOutsideThePlaceholders) {
    const Product& p = GetParam();
    std::string tmpl = orv::test::read_text(kSource / p.tmpl);
    std::string page = orv::test::read_text(kUiBuild / p.dir / "index.html");
    ASSERT_FALSE(tmpl.empty());
    ASSERT_FALSE(page.empty()) << "the build did not generate " << (kUiBuild / p.dir / "index.html");
    // No placeholder opening may remain in the generated page.
    EXPECT_EQ(page.find("{{"), std::string::npos);

    // Chorvin's page carries a marker comment naming the kit, the step, the product and its
    // accent; it is removed so the rest of the page lines up with the template. Pages with a
    // publisher must carry no marker.
    if (!p.has_publisher) {
        std::string marker;
        page = leading_comment_end_marker_removed(page, marker);
        EXPECT_NE(marker.find("splash-kit"), std::string::npos) << marker;
        EXPECT_NE(marker.find("configure"), std::string::npos) << marker;
        EXPECT_NE(marker.find(p.name), std::string::npos) << marker;
        EXPECT_NE(marker.find("#00D53A"), std::string::npos) << marker;
        EXPECT_EQ(marker.rfind("<!--", 0), 0u) << marker;
        EXPECT_EQ(marker.substr(marker.size() - 3), "-->");
    } else {
        EXPECT_EQ(page.find("splash-kit"), std::string::npos);
    }

    // The template must hold exactly these placeholders in this order, which is the order the
    // values are checked in below.
    std::vector<std::string> pieces, names;
    split_template(tmpl, pieces, names);
    std::vector<std::string> expected_names = {"PRODUCT_NAME", "LOGO_HTML", "BRAND_HTML", "SPLASH_SUBTITLE"};
    if (p.has_publisher) expected_names.push_back("PUBLISHER");
    EXPECT_EQ(names, expected_names);

    // Walk the page: every literal piece must follow where the last value ended.
    std::vector<std::string> values;
    // Each value is the text between the end of one literal piece and the start of the next.
    ASSERT_EQ(page.compare(0, pieces[0].size(), pieces[0]), 0);
    std::size_t pos = pieces[0].size();
    // The last piece is matched at the end of the page, since it runs to the end of the file and
    // its text could also occur earlier. The pieces {"<t>","</t>"} against "<t>Lumen</t>" give the
    // single value "Lumen".
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::size_t at = (i + 1 == pieces.size()) ? page.size() - pieces[i].size() : page.find(pieces[i], pos);
        ASSERT_NE(at, std::string::npos) << "piece " << i << " not found";
        ASSERT_EQ(page.compare(at, pieces[i].size(), pieces[i]), 0) << "piece " << i;
        values.push_back(page.substr(pos, at - pos));
        pos = at + pieces[i].size();
    }
    ASSERT_EQ(values.size(), names.size());
    EXPECT_EQ(values[0], p.name);
    // The logo value ends with a newline and two spaces, which leaves the blank line checked in
    // the next test.
    EXPECT_EQ(values[1], "<img class=\"splash-logo\" src=\"splash-logo.png\" alt=\"" + p.name + "\" />\n  ");
    // The brand is the name split in two, with the second part inside the accent span; "Lum" plus
    // "en" gives back "Lumen", and neither part may be empty.
    const std::string span = "<span class=\"accent\">";
    std::size_t s = values[2].find(span);
    ASSERT_NE(s, std::string::npos) << values[2];
    ASSERT_GT(s, 0u);
    std::string second = values[2].substr(s + span.size());
    // 7 is the length of "</span>".
    ASSERT_GE(second.size(), 7u);
    ASSERT_EQ(second.substr(second.size() - 7), "</span>");
    second.resize(second.size() - 7);
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(values[2].substr(0, s) + second, p.name);
    EXPECT_EQ(values[3], p.subtitle);
    if (p.has_publisher) {
        EXPECT_EQ(values[4], "Halvenport");
    } else {
        // Without a PUBLISHER placeholder, the footer text must be written in Chorvin's template
        // itself.
        EXPECT_NE(tmpl.find("<div class=\"foot\">Halvenport</div>"), std::string::npos);
    }
}

// After the logo line comes a line holding only two spaces, then the brand div. The 21 characters
// compared are two spaces plus `<div class="brand">`.
TEST_P(GeneratedPage, LogoLineLeavesALineOfTwoBlanks) {
    const Product& p = GetParam();
    std::string page = orv::test::read_text(kUiBuild / p.dir / "index.html");
    std::string logo = "<img class=\"splash-logo\" src=\"splash-logo.png\" alt=\"" + p.name + "\" />";
    std::size_t at = page.find(logo);
    ASSERT_NE(at, std::string::npos);
    std::size_t next = page.find('\n', at) + 1;
    std::size_t after = page.find('\n', next);
    EXPECT_EQ(page.substr(next, after - next), "  ");
    EXPECT_EQ(page.compare(after + 1, 21, "  <div class=\"brand\">"), 0);
}

// Chorvin's folder also ships an SVG copy of the logo.
TEST_P(GeneratedPage, AssetsFolderIsCompleteAndCommittedCopiesAreCurrent) {
    const Product& p = GetParam();
    std::vector<std::string> files = {"splash.template.html", "index.html", "accent.css",
                                      "hvn-theme.css", "splash-logo.png", "favicon.ico"};
    if (!p.has_publisher) files.push_back("splash-logo.svg");
    for (const auto& f : files) EXPECT_TRUE(fs::is_regular_file(kUiBuild / p.dir / f)) << f;
    // The committed copies must be what the build generates (ui_sync_sources refreshes them).
    EXPECT_EQ(orv::test::read_text(kSource / "ui" / p.dir / "index.html"), orv::test::read_text(kUiBuild / p.dir / "index.html"));
    EXPECT_EQ(orv::test::read_text(kSource / "ui" / p.dir / "accent.css"), orv::test::read_text(kUiBuild / p.dir / "accent.css"));
    EXPECT_EQ(orv::test::read_text(kSource / "ui" / p.dir / "splash-logo.png"), orv::test::read_text(kUiBuild / p.dir / "splash-logo.png"));
    // The folder carries the template the page was generated from.
    EXPECT_EQ(orv::test::read_text(kSource / p.tmpl), orv::test::read_text(kUiBuild / p.dir / "splash.template.html"));

    // The accent sheet comes after the theme, so it wins.
    std::string page = orv::test::read_text(kUiBuild / p.dir / "index.html");
    // Stylesheets that come later override earlier ones with equal specificity, so accent.css must
    // be linked after hvn-theme.css for its --hvn-accent to win.
    std::size_t theme = page.find("href=\"hvn-theme.css\""), accent = page.find("href=\"accent.css\"");
    ASSERT_NE(theme, std::string::npos);
    ASSERT_NE(accent, std::string::npos);
    EXPECT_LT(theme, accent);
}

// Each instance is named after the product's folder.
INSTANTIATE_TEST_SUITE_P(Products, GeneratedPage, ::testing::ValuesIn(kProducts),
                         [](const auto& info) { return info.param.dir; });

// All three products get the same accent sheet: one comment line mentioning configure, then only
// the --hvn-accent rule with #00D53A.
TEST(AccentSheet, SameCommentAndRuleInAllThreeProducts) {
    std::string tallyra = orv::test::read_text(kUiBuild / "tallyra" / "accent.css");
    EXPECT_EQ(tallyra, orv::test::read_text(kUiBuild / "pennaro" / "accent.css"));
    EXPECT_EQ(tallyra, orv::test::read_text(kUiBuild / "chorvin" / "accent.css"));
    std::size_t nl = tallyra.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string first = tallyra.substr(0, nl);
    EXPECT_EQ(first.rfind("/*", 0), 0u);
    EXPECT_NE(first.find("configure"), std::string::npos);
    EXPECT_EQ(tallyra.substr(nl + 1), ":root { --hvn-accent: #00D53A; }\n");
}

// ---------------------------------------------------------------------------
// The program on inputs of our own.

class ConfigureRun : public ::testing::Test {
protected:
    // A fresh scratch folder for each test, removed in TearDown.
    fs::path dir;
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of its buffer in place, hence the writable data() of a local
        // string.
        std::string tmpl = (fs::temp_directory_path() / "orv-configure-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        // The template uses all five placeholders, with the logo placeholder on its own indented
        // line, so the exact output shows how the logo value's trailing blank line lands.
        spit(dir / "site" / "splash.template.html",
             "<!-- nota -->\n<title>{{PRODUCT_NAME}}</title>\n  {{LOGO_HTML}}\n  <b>{{BRAND_HTML}}</b>"
             "<p>{{SPLASH_SUBTITLE}}</p><i>{{PUBLISHER}}</i>\n");
        spit(dir / "site" / "logo.png", "PNG-BYTES");
        // splashLogo is resolved against the configuration's folder; the "logo missing" case
        // expects site/nada.png in its message.
        write_config(R"({"productName":"Lumen","splashSubtitle":"Hola","accent":"#123456","splashLogo":"logo.png"})");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps cleanup from throwing if removal fails.
        fs::remove_all(dir, ec);
    }
    void write_config(const std::string& text) { spit(dir / "site" / "orvanta.config.json", text); }

    // Passes all four paths, then any extra flags. If the program cannot be run at all, the test
    // fails here and callers get an empty CommandOutput.
    orv::platform::CommandOutput run(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {ORV_CONFIGURE_EXE,
                                         "--config", (dir / "site" / "orvanta.config.json").string(),
                                         "--template", (dir / "site" / "splash.template.html").string(),
                                         "--out", (dir / "out").string(),
                                         "--repo-root", (dir / "repo").string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto r = orv::platform::run_command(argv, {.bound = orv::test::kProgramStepLimit});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? r.value() : orv::platform::CommandOutput{};
    }
};

// With no publisher in the configuration, the page gets "Halvenport". The logo value's "\n  "
// followed by the template's "\n  <b>" gives the blank line seen here.
TEST_F(ConfigureRun, WritesThePageTheAccentSheetAndTheLogo) {
    auto r = run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(orv::test::read_text(dir / "out" / "index.html"),
              "<!-- nota -->\n<title>Lumen</title>\n  <img class=\"splash-logo\" src=\"splash-logo.png\" alt=\"Lumen\" />"
              "\n  \n  <b>Lum<span class=\"accent\">en</span></b><p>Hola</p><i>Halvenport</i>\n");
    EXPECT_EQ(orv::test::read_text(dir / "out" / "splash-logo.png"), "PNG-BYTES");
    EXPECT_NE(orv::test::read_text(dir / "out" / "accent.css").find(":root { --hvn-accent: #123456; }"), std::string::npos);

    // With --kit-marker, a marker line goes right after the template's first comment and ends with
    // the product name and its accent.
    auto marked = run({"--kit-marker"});
    ASSERT_EQ(marked.exit_code, 0) << marked.err;
    std::string page = orv::test::read_text(dir / "out" / "index.html");
    EXPECT_EQ(page.rfind("<!-- nota -->\n<!-- splash-kit", 0), 0u) << page;
    EXPECT_NE(page.find("Lumen · acento: #123456 -->\n<title>"), std::string::npos) << page;
}

// Without splashLogo, the program uses icon.png under --repo-root; when that file is missing it
// exits with 1 and names the full path.
TEST_F(ConfigureRun, DefaultLogoIsIconPngAtTheRepositoryRoot) {
    write_config(R"({"productName":"Lumen","splashSubtitle":"Hola","accent":"#123456"})");
    auto missing = run();
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find((dir / "repo" / "icon.png").string()), std::string::npos) << missing.err;

    spit(dir / "repo" / "icon.png", "ICON");
    auto r = run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(orv::test::read_text(dir / "out" / "splash-logo.png"), "ICON");
}

// Values are HTML-escaped and substituted in one pass, so a value that looks like a placeholder
// stays literal. An explicit publisher replaces the default.
TEST_F(ConfigureRun, ValuesAreEscapedAndNeverExpandedAgain) {
    write_config(R"({"productName":"A{{LOGO_HTML}}","splashSubtitle":"Tú & yo <b>","accent":"#123456",)"
                 R"("splashLogo":"logo.png","publisher":"Q\"R"})");
    auto r = run();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string page = orv::test::read_text(dir / "out" / "index.html");
    EXPECT_NE(page.find("<title>A{{LOGO_HTML}}</title>"), std::string::npos) << page;
    EXPECT_NE(page.find("<p>Tú &amp; yo &lt;b&gt;</p>"), std::string::npos) << page;
    EXPECT_NE(page.find("<i>Q&quot;R</i>"), std::string::npos) << page;
}

// One failing input: the configuration, the template, and the texts the error message must
// contain.
struct BadInput {
    const char* label;
    const char* config;          // nullptr: no configuration file at all
    const char* template_text;   // nullptr: keep the fixture's template; "" : remove it
    std::vector<std::string> message_parts;
};

// Every case must exit with 1, name the offending file in stderr where one is given, and write no
// page.
TEST_F(ConfigureRun, BadInputsStopWithAMessageNamingTheFile) {
    const std::string cfg = (dir / "site" / "orvanta.config.json").string();
    const std::string tpl = (dir / "site" / "splash.template.html").string();
    const std::string good = R"({"productName":"Lumen","splashSubtitle":"Hola","accent":"#123456","splashLogo":"logo.png"})";
    const std::vector<BadInput> cases = {
        {"missing configuration", nullptr, nullptr, {"configuración", cfg}},
        {"not JSON", "{\"productName\": ", nullptr, {"mal formada", cfg}},
        {"not an object", "[1, 2]", nullptr, {"mal formada", cfg}},
        {"no product name", R"({"splashSubtitle":"Hola","accent":"#1","splashLogo":"logo.png"})", nullptr,
         {"productName", cfg}},
        {"product name not a text", R"({"productName":7,"splashSubtitle":"Hola","accent":"#1","splashLogo":"logo.png"})",
         nullptr, {"productName", cfg}},
        {"empty subtitle", R"({"productName":"L","splashSubtitle":"","accent":"#1","splashLogo":"logo.png"})", nullptr,
         {"splashSubtitle", cfg}},
        {"no accent", R"({"productName":"L","splashSubtitle":"Hola","splashLogo":"logo.png"})", nullptr, {"accent", cfg}},
        {"accent breaking out of its rule",
         R"({"productName":"L","splashSubtitle":"Hola","accent":"red; } body { x: y","splashLogo":"logo.png"})", nullptr,
         {"accent", cfg}},
        {"logo missing", R"({"productName":"L","splashSubtitle":"Hola","accent":"#1","splashLogo":"nada.png"})", nullptr,
         {"logo", (dir / "site" / "nada.png").string()}},
        {"logo is a folder", R"({"productName":"L","splashSubtitle":"Hola","accent":"#1","splashLogo":"."})", nullptr,
         {"logo"}},
        {"template missing", good.c_str(), "", {"plantilla", tpl}},
        {"unknown placeholder", good.c_str(), "<p>{{NOMBRE}}</p>", {"{{NOMBRE}}", tpl}},
        {"unclosed placeholder", good.c_str(), "<p>{{PRODUCT_NAME</p>", {"sin cerrar", tpl}},
    };
    // Kept so that cases using the fixture's template get it back after an earlier case removed or
    // replaced it.
    const std::string original_template = orv::test::read_text(tpl);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clearing the output first means the "no index.html" check sees only this run.
        fs::remove_all(dir / "out");
        if (c.config) write_config(c.config);
        else fs::remove(cfg);
        if (c.template_text == nullptr) spit(tpl, original_template);
        else if (std::string(c.template_text).empty()) fs::remove(tpl);
        else spit(tpl, c.template_text);

        // Each case runs the program on the files exactly as prepared above.
        auto r = run();
        EXPECT_EQ(r.exit_code, 1);
        for (const auto& part : c.message_parts) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "out" / "index.html"));
    }
}

// A flag given without its value exits with 2, not the 1 used for bad inputs, and still writes
// something to stderr.
TEST(ConfigureProgram, MissingArgumentsAreAUsageError) {
    auto r = orv::platform::run_command({ORV_CONFIGURE_EXE, "--config"}, {.bound = orv::test::kProgramStepLimit});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().exit_code, 2);
    EXPECT_FALSE(r.value().err.empty());
}

}  // namespace
