// The three programs in a Spanish locale, where the C library writes numbers
// with a decimal comma once GTK has set the locale from the environment. The
// memory figures they log, publish and save keep a point. The machine is made
// to report 6.9 GiB (below the block threshold) through a preloaded sysinfo().
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/comma_locale.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"

using namespace std::chrono_literals;

namespace {

using namespace orv::test;

const std::string kBlocked = "Este equipo no cumple el mínimo. Se midieron 6.9 GB de RAM y se necesitan al menos 8 GB.";

struct LocaleCase {
    std::string product;
    std::string program;
    bool status_file;  // Tallyra and Pennaro publish through desktop_status.json
    bool blocked_logged;  // Pennaro and Chorvin also log the blocked text
};

void PrintTo(const LocaleCase& c, std::ostream* out) { *out << c.product; }

class SpanishLocale : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(SpanishLocale, MemoryFiguresKeepADecimalPoint) {
    ASSERT_EQ(comma_locale_problem(), "");
    ASSERT_TRUE(wait_until([] { return port_free(7860); }, 90s)) << "something else serves 7860";
    const LocaleCase& c = GetParam();
    ProgramRun run{c.product};
    // A sanitized program accepts a preloaded library only when told to.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    run.start(c.program, {{"PATH", "/usr/bin:/bin"},
                          {"LANG", kCommaLocale},
                          {"LC_ALL", kCommaLocale},
                          {"LD_PRELOAD", ORV_FAKE_MEMORY_LIB},
                          {"FAKE_TOTAL_RAM_BYTES", std::to_string(static_cast<long long>(6.9 * 1073741824.0))},
                          {"ASAN_OPTIONS", asan_options}});

    auto status_message = [&] {
        auto status = nlohmann::json::parse(read_text(run.data / "desktop_status.json"), nullptr, false);
        return status.is_object() ? status.value("message", "") : std::string();
    };
    auto blocked_shown = [&] {
        return (!c.status_file || status_message() == kBlocked) &&
               (!c.blocked_logged || run.log_text().find(kBlocked + "\n") != std::string::npos);
    };
    ASSERT_TRUE(wait_until(blocked_shown, 90s)) << status_message() << "\n" << run.log_text();

    const std::string text = run.log_text();
    EXPECT_NE(text.find(" (6.9 GB RAM) modelo="), std::string::npos) << text;
    EXPECT_EQ(text.find("6,9"), std::string::npos) << text;
    auto profile = nlohmann::json::parse(read_text(run.data / "ollama" / "active_profile.json"), nullptr, false);
    ASSERT_TRUE(profile.is_object() && profile["ramGb"].is_number()) << profile.dump();
    EXPECT_NEAR(profile["ramGb"].get<double>(), 6.9, 0.001);
    EXPECT_EQ(read_text(run.data / "ollama" / "active_profile.json").find("6,9"), std::string::npos);

    run.kill_outright();
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, 30s))
        << "processes of the run are left";
}

INSTANTIATE_TEST_SUITE_P(Products, SpanishLocale,
                         ::testing::Values(LocaleCase{"Tallyra", ORV_TALLYRA_EXE, true, false},
                                           LocaleCase{"Pennaro", ORV_PENNARO_EXE, true, true},
                                           LocaleCase{"Chorvin", ORV_CHORVIN_EXE, false, true}),
                         [](const auto& info) { return info.param.product; });

}  // namespace
