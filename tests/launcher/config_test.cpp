/*
 * Checks how a product run reads its embedded configuration and turns measured memory into a model
 * profile, an access level and files under the data folder. Each test builds a run from a
 * product's settings, usually with a chosen memory size. It then calls the launcher functions and
 * compares their results, and the lines they append to logs/ollama.log, with exact text. The
 * low-memory overrides and HOME are set per case and cleared or reset afterwards, and a temporary
 * HOME keeps each test's files apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

#include "launcher/config.hpp"
#include "launcher/product.hpp"
#include "launcher/run.hpp"
#include "launcher/setup.hpp"
#include "platform/env.hpp"
#include "platform/system_info.hpp"
#include "tests/support/comma_locale.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

using namespace orv::launcher;
using orv::platform::env_set;
using orv::platform::env_unset;

namespace {

// Bytes per GiB (2^30), used to turn a GiB figure into the run's memory_bytes.
constexpr double kGiB = 1073741824.0;

// Tallyra's run on a machine with `gb` GiB of memory.
ProductRun tallyra_run(double gb = 16) {
    RunSettings settings = product_settings(tallyra_product());
    // Only the memory changes; every other setting stays the product's.
    settings.memory_bytes = gb * kGiB;
    return make_run(tallyra_product(), settings);
}

// Clears both low-memory overrides on entry and on exit, so a value left in the environment cannot
// change a case's access level.
struct CleanOverrides {
    CleanOverrides() {
        env_unset("ORVANTA_ALLOW_LOW_RAM");
        env_unset("TALLYRA_ALLOW_LOW_RAM");
    }
    ~CleanOverrides() {
        env_unset("ORVANTA_ALLOW_LOW_RAM");
        env_unset("TALLYRA_ALLOW_LOW_RAM");
    }
};

}  // namespace

TEST(AppConfigReading, EmbeddedDocumentsParse) {
    // Every product's embedded document parses with four tiers. Only pennaro has extras: moondream
    // on tier 2 and one extra on tier 3.
    for (const Product* p : {&tallyra_product(), &pennaro_product(), &chorvin_product()}) {
        auto c = parse_app_config(p->appconfig_json);
        ASSERT_TRUE(c.ok()) << p->key << ": " << c.error();
        ASSERT_EQ(c->ollamaTiers.size(), 4u);
        EXPECT_EQ(c->ollamaTiers[1].label, "Estándar");
        EXPECT_EQ(c->ollamaTiers[3].maxRamGb, 0);
        bool pennaro = p->key == "pennaro";
        EXPECT_EQ(c->ollamaTiers[2].extraModels,
                  pennaro ? std::vector<std::string>{"moondream"} : std::vector<std::string>{});
        EXPECT_EQ(c->ollamaTiers[3].extraModels.size(), pennaro ? 1u : 0u);
        EXPECT_TRUE(c->ollamaTiers[0].extraModels.empty());
    }
    // Layout: two-space indent, keys in order.
    const std::string& doc = tallyra_product().appconfig_json;
    // rfind at position 0 checks a prefix: the document starts with these keys, in this order,
    // with a two-space indent.
    EXPECT_EQ(doc.rfind("{\n  \"productName\": \"Tallyra\",\n  \"dataDirName\": \"Tallyra\",\n  \"ollamaTiers\": [\n", 0),
              0u);
    EXPECT_NE(pennaro_product().appconfig_json.find("\"extraModels\": [\n        \"moondream\"\n      ],"),
              std::string::npos);
}

TEST(AppConfigReading, RulesTable) {
    struct Case {
        std::string text;
        bool ok;
        std::string error_part;
    } cases[] = {
        {R"({"productName":"A","dataDirName":"A","ollamaTiers":[]})", true, ""},
        {R"({"productName":"A","productName":"B","dataDirName":"A","ollamaTiers":[]})", false, "duplicada `productName`"},
        {R"({"productName":"A","dataDirName":"A","ollamaTiers":[{"maxRamGb":1,"model":"m","model":"n"}]})", false,
         "duplicada `model`"},
        {R"({"productName":"A","ollamaTiers":[]})", false, "`dataDirName`"},
        {R"({"productName":"A","dataDirName":"A","ollamaTiers":[{"model":"m"}]})", false, "`maxRamGb`"},
        {R"({"productName":"A","dataDirName":"A","ollamaTiers":[], "colour":"red", "access":{"x":1}})", true, ""},
        {R"({"productName":"A","dataDirName":"A","ollamaTiers":[{"maxRamGb":7.0,"model":"m"}]})", true, ""},
        {R"({"productName":"A","dataDirName":"A","ollamaTiers":[{"maxRamGb":"7","model":"m"}]})", false, "`maxRamGb`"},
        {"not json", false, "JSON"},
        {"", false, "JSON"},
        {R"(["productName"])", false, "objeto"},
    };
    // Each case checks only success or failure, and for a failure that the message contains the
    // given part. The table covers duplicate keys at both levels, missing required keys, a string
    // maxRamGb, unknown keys (which are accepted), and text that is not JSON or not an object.
    for (const auto& c : cases) {
        auto r = parse_app_config(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.text;
        if (!c.ok && !r.ok()) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
        }
    }
    // A whole number 7 reads as 7.0. With no access block, blockBelowGb defaults to 7.
    auto seven = parse_app_config(R"({"productName":"A","dataDirName":"A","ollamaTiers":[{"maxRamGb": 7, "model": "m"}]})");
    ASSERT_TRUE(seven.ok());
    EXPECT_EQ(seven->ollamaTiers[0].maxRamGb, 7.0);
    EXPECT_EQ(seven->access.blockBelowGb, 7);
    // Giving only warnBelowGb leaves blockBelowGb at its default of 7.
    auto only_warn =
        parse_app_config(R"({"productName":"A","dataDirName":"A","ollamaTiers":[],"access":{"warnBelowGb":20}})");
    ASSERT_TRUE(only_warn.ok());
    EXPECT_EQ(only_warn->access.blockBelowGb, 7);
    EXPECT_EQ(only_warn->access.warnBelowGb, 20);
}

TEST(Profile, ChooseByMemoryAndLogLine) {
    orv::test::TempHome home;
    struct Case {
        double gb;
        std::string id;
        std::string log;
    } cases[] = {
        {6.04, "liviano", "perfil Liviano (6.0 GB RAM) modelo=llama3.2:1b extras=[]"},
        {7.0, "estandar", "perfil Estándar (7.0 GB RAM) modelo=llama3.2:3b extras=[]"},
        {13.0, "completo", "perfil Completo (13.0 GB RAM) modelo=llama3.2:3b extras=[]"},
        {24.0, "maximo", "perfil Máximo (24.0 GB RAM) modelo=llama3.1:8b extras=[]"},
        {0, "liviano", "perfil Liviano (0.0 GB RAM) modelo=llama3.2:1b extras=[]"},
    };
    // Each choose_profile call appends exactly one line, so the whole log equals the case lines
    // joined with newlines, in case order.
    std::string expected_log;
    for (const auto& c : cases) {
        // At the boundaries, 7.0 GB already picks Estándar and 13.0 picks Completo, while 0 GB
        // falls to Liviano. The logged figure has one decimal, so 6.04 shows as 6.0.
        EXPECT_EQ(choose_profile(tallyra_run(c.gb)).id, c.id) << c.gb;
        expected_log += c.log + "\n";
    }
    EXPECT_EQ(orv::test::read_text(home.data_dir() / "logs" / "ollama.log"), expected_log);
}

// GTK's start sets the C library's locale from the environment; the figures
// keep their point in a locale that writes a comma.
TEST(Profile, FiguresKeepAPointInACommaLocale) {
    // An empty problem text means a comma locale is available, so the comparisons below really run
    // under one.
    ASSERT_EQ(orv::test::comma_locale_problem(), "");
    orv::test::TempHome home;
    orv::test::InCommaLocale spanish;
    // Figures are rounded to one decimal and always written with a point: 6.04 becomes 6.0 and
    // 31.26 becomes 31.3.
    const std::pair<double, std::string> figures[] = {{6.9, "6.9"}, {6.04, "6.0"}, {0, "0.0"}, {31.26, "31.3"}};
    for (const auto& [gb, text] : figures) EXPECT_EQ(format_gb(gb), text) << gb;
    EXPECT_EQ(blocked_text(6.9),
              "Este equipo no cumple el mínimo. Se midieron 6.9 GB de RAM y se necesitan al menos 8 GB.");
    choose_profile(tallyra_run(6.9));
    EXPECT_EQ(orv::test::read_text(home.data_dir() / "logs" / "ollama.log"),
              "perfil Liviano (6.9 GB RAM) modelo=llama3.2:1b extras=[]\n");
}

// Tests shorten the time-outs through the run's settings; the product's stay.
TEST(ProductSettings, KeepTheProductsTimeOuts) {
    // Every product keeps a 5 s connect, a 10 s total and a 5 s model-list time-out, and a pacing
    // divisor of 1, so its pauses are not shortened the way the fixture's 50 shortens them.
    for (const Product* product : {&tallyra_product(), &pennaro_product(), &chorvin_product()}) {
        const RunSettings s = product_settings(*product);
        EXPECT_EQ(s.backend_connect_timeout, std::chrono::seconds(5)) << product->key;
        EXPECT_EQ(s.backend_total_timeout, std::chrono::seconds(10)) << product->key;
        EXPECT_EQ(s.model_list_timeout, std::chrono::seconds(5)) << product->key;
        EXPECT_EQ(s.pacing.divisor, 1) << product->key;
    }
}

TEST(Profile, AccessLevelTable) {
    CleanOverrides clean;
    struct Case {
        double gb;
        const char* suite;  // nullptr: unset
        const char* product;
        std::string level;
    } cases[] = {
        {6.9, nullptr, nullptr, "block"}, {7.0, nullptr, nullptr, "warn"},  {12.99, nullptr, nullptr, "warn"},
        {13.0, nullptr, nullptr, "ok"},   {0, nullptr, nullptr, "ok"},      {-1, nullptr, nullptr, "ok"},
        {2, " Yes ", nullptr, "ok"},      {2, "\ttrue\n", nullptr, "ok"},   {2, "ON", nullptr, "ok"},
        {2, "1", nullptr, "ok"},          {2, "0", nullptr, "block"},       {2, "no", nullptr, "block"},
        {2, "y", nullptr, "block"},       {2, "", nullptr, "block"},        {2, "no", "TRUE", "ok"},
        {2, nullptr, "yes", "ok"},        {10, nullptr, "nope", "warn"},
    };
    const ProductRun run = tallyra_run();
    // Overrides are trimmed and read without case, and yes, true, on and 1 allow low memory, while
    // empty, y, no and 0 do not. Either override allowing gives ok. Otherwise memory decides, so
    // 10 GB with nope stays warn, and 0 or -1 GB gives ok.
    for (const auto& c : cases) {
        // Each override is either set or unset in every case, so no value carries over from the
        // previous case.
        c.suite ? env_set("ORVANTA_ALLOW_LOW_RAM", c.suite) : env_unset("ORVANTA_ALLOW_LOW_RAM");
        c.product ? env_set("TALLYRA_ALLOW_LOW_RAM", c.product) : env_unset("TALLYRA_ALLOW_LOW_RAM");
        EXPECT_EQ(access_level(run, c.gb), c.level)
            << c.gb << " " << (c.suite ? c.suite : "-") << " " << (c.product ? c.product : "-");
    }
}

// When every maxRamGb is 0 the last tier is taken, and with no id or label it gets id auto and its
// model as the label. An empty list gives the built-in Estándar tier.
TEST(Profile, TierListEdgeCases) {
    std::vector<Tier> all_zero{{0, "a", {}, "", ""}, {0, "b", {}, "", ""}};
    auto last = pick_tier(all_zero, 3);
    EXPECT_EQ(last.model, "b");
    EXPECT_EQ(last.id, "auto");
    EXPECT_EQ(last.label, "b");
    auto builtin = pick_tier({}, 3);
    EXPECT_EQ(builtin.id, "estandar");
    EXPECT_EQ(builtin.label, "Estándar");
    EXPECT_EQ(builtin.model, "llama3.2:3b");
    std::vector<Tier> labelled{{8, "m", {}, "x", "Etiqueta"}};
    EXPECT_EQ(pick_tier(labelled, 8).label, "Etiqueta");  // 8 is not below 8: still the last tier
}

TEST(Profile, ActiveProfileFilesByteExact) {
    CleanOverrides clean;
    orv::test::TempHome home;
    const ProductRun run = tallyra_run(16);
    // Writes two files under ollama/: the model name with a trailing newline, and JSON with keys
    // in alphabetical order, a two-space indent and no final newline.
    write_active_profile(run, choose_profile(run));
    auto dir = home.data_dir() / "ollama";
    EXPECT_EQ(orv::test::read_text(dir / "active_model.txt"), "llama3.2:3b\n");
    EXPECT_EQ(orv::test::read_text(dir / "active_profile.json"),
              "{\n  \"access\": \"ok\",\n  \"extraModels\": [],\n  \"id\": \"completo\",\n  \"label\": \"Completo\",\n"
              "  \"model\": \"llama3.2:3b\",\n  \"ramGb\": 16.0\n}");

    ActiveProfile moon{24, "llama3.2:3b", {"moondream"}, "completo", "Completo"};
    // ramGb is written as given: 7.25 stays 7.25, 16 becomes 16.0, infinity becomes null, and a
    // long value keeps all its digits.
    EXPECT_EQ(active_profile_json(moon, "warn", 7.25),
              "{\n  \"access\": \"warn\",\n  \"extraModels\": [\n    \"moondream\"\n  ],\n  \"id\": \"completo\",\n"
              "  \"label\": \"Completo\",\n  \"model\": \"llama3.2:3b\",\n  \"ramGb\": 7.25\n}");
    EXPECT_NE(active_profile_json(moon, "ok", std::numeric_limits<double>::infinity()).find("\"ramGb\": null\n}"),
              std::string::npos);
    EXPECT_NE(active_profile_json(moon, "ok", 15.999999761581421).find("\"ramGb\": 15.999999761581421\n"),
              std::string::npos);
    // debug_list writes quoted names, separated by a comma and a space, inside brackets.
    EXPECT_EQ(debug_list({"moondream"}), "[\"moondream\"]");
    EXPECT_EQ(debug_list({"a", "b"}), "[\"a\", \"b\"]");
}

TEST(Paths, DataFolderFollowsHome) {
    orv::test::TempHome home;
    const ProductRun run = tallyra_run();
    // The data folder is HOME/Library/Application Support/<product's folder name>, and the runtime
    // and models folders sit under its ollama folder.
    EXPECT_EQ(app_data_dir(run), (home.root / "Library" / "Application Support" / "Tallyra").string());
    EXPECT_EQ(runtime_dir(run), app_data_dir(run) + "/ollama/runtime");
    EXPECT_EQ(models_dir(run), app_data_dir(run) + "/ollama/models");
    EXPECT_EQ(app_data_dir(make_run(chorvin_product())),
              (home.root / "Library" / "Application Support" / "Chorvin").string());
    // Puts HOME back to the temporary root for whatever runs next.
    env_set("HOME", home.root.string());
}

// Without a usable HOME the data folder is under the working folder the run
// started in, as an absolute path: a child started in another folder (the
// engine in its own) still finds it, and so does a later call after the
// working folder changed.
TEST(Paths, DataFolderWithoutAUsableHomeIsAbsoluteUnderTheStartFolder) {
    orv::test::TempHome home;
    // The run is made while the working folder is the temporary root, so its fallback data folder
    // is anchored there. The working folder is then changed back.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(home.root);
    const ProductRun run = tallyra_run();
    std::filesystem::current_path(before);
    const std::string under_start = (home.root / "Library" / "Application Support" / "Tallyra").string();
    struct Case {
        const char* what;
        std::optional<std::string> home;
        std::string home_dir;
        std::string data_dir;
    };
    // An unset, empty, non-UTF-8 or overlong-UTF-8 HOME is unusable: home_dir gives "." and the
    // data folder goes under the start folder. A relative HOME is returned as-is by home_dir, but
    // the data folder resolves it against the start folder.
    const Case cases[] = {
        {"unset", std::nullopt, ".", under_start},
        {"empty", std::string(), ".", under_start},
        {"not UTF-8", std::string("/home/caf\xe9"), ".", under_start},
        {"overlong UTF-8", std::string("/home/\xc0\xaf"), ".", under_start},
        {"relative", std::string("users/ana"), "users/ana",
         (home.root / "users" / "ana" / "Library" / "Application Support" / "Tallyra").string()},
        {"UTF-8 text", std::string("/home/jos\xc3\xa9"), "/home/jos\xc3\xa9",
         "/home/jos\xc3\xa9/Library/Application Support/Tallyra"},
    };
    for (const Case& c : cases) {
        if (c.home) env_set("HOME", *c.home);
        else env_unset("HOME");
        EXPECT_EQ(app_data_dir(run), c.data_dir) << c.what;
        EXPECT_EQ(orv::platform::home_dir(), c.home_dir) << c.what;
    }
    // Restores HOME to the temporary root for later tests.
    env_set("HOME", home.root.string());
}
