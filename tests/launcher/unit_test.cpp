// Pure pieces of the lifecycle: text decoding, the listener query's parsing,
// the port notation, the early-close guard, the register of stops and the
// guardian's news in each product's words.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <new>
#include <vector>

#include "core/utf8_text.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/run.hpp"
#include "launcher/run_events.hpp"
#include "launcher/run_guard.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/test_app.hpp"

namespace orv::launcher {
namespace {

TEST(Utf8Lossy, ReplacesEachIllFormedSequence) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"cut \xc3", "cut \xEF\xBF\xBD"},                   // truncated at the end
        {"\xe2\x82" "x", "\xEF\xBF\xBD" "x"},               // maximal subpart: one replacement
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},           // four-byte emoji
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
    }
    EXPECT_FALSE(is_valid_utf8("a\xff"));
}

TEST(Utf8Head, CutsBetweenCharacters) {
    std::string three_hundred;
    for (int i = 0; i < 300; ++i) three_hundred += "\xc3\xb1";  // ñ, two bytes each
    std::string head = utf8_head(three_hundred, 120);
    EXPECT_EQ(head.size(), 240u);
    EXPECT_TRUE(is_valid_utf8(head));
    EXPECT_EQ(utf8_head("", 120), "");
    EXPECT_EQ(utf8_head("short", 120), "short");
    EXPECT_EQ(utf8_head("a\xf0\x9f\x98\x80z", 2), "a\xf0\x9f\x98\x80");
}

TEST(ListenerQuery, OnlyPositiveDecimalPidsThatFit) {
    EXPECT_EQ(parse_listener_pids("\n0\n 4321 \ntext\n"), (std::vector<std::int64_t>{4321}));
    EXPECT_EQ(parse_listener_pids("12\n\t34\r\n4294967295\n4294967296\n-5\n+6\n7x\n"),
              (std::vector<std::int64_t>{12, 34, 4294967295LL}));
    EXPECT_TRUE(parse_listener_pids("").empty());
}

TEST(StopLogNotation, PortIsSomeOrNone) {
    EXPECT_EQ(format_port(7860), "Some(7860)");
    EXPECT_EQ(format_port(std::nullopt), "None");
}

TEST(EarlyCloseGuard, CountsWholeSeconds) {
    using namespace std::chrono;
    auto t0 = steady_clock::now();
    EXPECT_TRUE(early_close_refused(false, t0, t0));
    EXPECT_TRUE(early_close_refused(false, t0, t0 + milliseconds(1999)));
    EXPECT_FALSE(early_close_refused(false, t0, t0 + seconds(2)));
    EXPECT_FALSE(early_close_refused(false, t0, t0 + seconds(30)));
    EXPECT_FALSE(early_close_refused(true, t0, t0));
}

TEST(PendingStops, NameAndPidIdentifyAnEntry) {
    shell::HeadlessShell s;
    test::LazyApp lazy(s);
    App& app = *lazy;
    add_pending_stop(app, {kBackendStopName, 100, 7860});
    add_pending_stop(app, {kBackendStopName, 100, std::nullopt});  // same name and pid: ignored
    add_pending_stop(app, {kEngineStopName, 100, 11434});          // other name: kept
    ASSERT_EQ(app.pending_stops.value.size(), 2u);
    EXPECT_EQ(app.pending_stops.value[0].port, std::optional<std::uint16_t>(7860));
    remove_pending_stop(app, {kBackendStopName, 100, 1});  // the port is not compared
    ASSERT_EQ(app.pending_stops.value.size(), 1u);
    EXPECT_EQ(app.pending_stops.value[0].name, kEngineStopName);
}

// Memory that held something else before (a freed block, an old stack frame)
// must not show through the managed flags: the early-close guard and the
// health watcher read them before anything writes them.
// How the guardian ended, in each spelling, from the status waitpid gives:
// killed by a signal, or exited with a code; nothing more when it could not
// be waited for.
TEST(GuardianNews, SaysHowTheGuardianEndedInPlainWords) {
    using Kind = platform::GuardianNews::Kind;
    const int killed = SIGKILL, exited_1 = 1 << 8, unknown_signal = 60;
    struct Case {
        platform::GuardianNews news;
        const char* plain;
        const char* accented;
    } cases[] = {
        {{Kind::Ended, 812, killed, ""},
         "El guardian de procesos (PID 812) termino por la senal 9 (SIGKILL).",
         "El guardián de procesos (PID 812) terminó por la señal 9 (SIGKILL)."},
        {{Kind::Ended, 812, exited_1, ""},
         "El guardian de procesos (PID 812) termino con el codigo 1.",
         "El guardián de procesos (PID 812) terminó con el código 1."},
        {{Kind::Ended, 812, unknown_signal, ""},
         "El guardian de procesos (PID 812) termino por la senal 60.",
         "El guardián de procesos (PID 812) terminó por la señal 60."},
        {{Kind::Ended, 812, -1, ""}, "El guardian de procesos (PID 812) termino.",
         "El guardián de procesos (PID 812) terminó."},
        {{Kind::Replaced, 900, 0, ""}, "Nuevo guardian de procesos en marcha (PID 900).",
         "Nuevo guardián de procesos en marcha (PID 900)."},
    };
    ASSERT_TRUE(WIFSIGNALED(killed) && WIFSIGNALED(unknown_signal) && WIFEXITED(exited_1));
    for (const auto& c : cases) {
        EXPECT_EQ(guardian_news_line(tallyra_product(), c.news), c.plain);
        EXPECT_EQ(guardian_news_line(pennaro_product(), c.news), c.plain);
        EXPECT_EQ(guardian_news_line(chorvin_product(), c.news), c.accented);
    }
}

TEST(ManagedState, StartsFromZeroWhateverTheMemoryHeld) {
    shell::HeadlessShell s;
    alignas(App) unsigned char storage[sizeof(App)];
    std::memset(storage, 0xF0, sizeof storage);
    App* app = new (storage) App(s, make_run(tallyra_product()), {});
    auto bytes_of = [](const auto& value) {
        std::vector<unsigned char> raw(sizeof value);
        std::memcpy(raw.data(), &value, sizeof value);
        return raw;
    };
    const std::vector<unsigned char> zero(sizeof(bool), 0);
    EXPECT_EQ(bytes_of(app->navigated.value), zero);
    EXPECT_EQ(bytes_of(app->health_seen.value), zero);
    app->~App();
    std::memset(storage, 0xF0, sizeof storage);
    auto* counter = new (storage) Managed<std::uint64_t>;
    EXPECT_EQ(bytes_of(counter->value), std::vector<unsigned char>(sizeof(std::uint64_t), 0));
    counter->~Managed();
}

}  // namespace
}  // namespace orv::launcher
