// The Tallyra and Pennaro splash page in a real WebKitGTK window: the embedded
// mode against a stub of the shell's global object, the backend mode against a
// loopback server playing the backend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/page_harness.hpp"

namespace {

using orv::test::Browser;
using orv::test::json;
using orv::test::SplashServer;
using orv::test::StubOptions;

// The fixed texts the page shows: kLoading while waiting or in place of a technical message,
// kOpening once it sends navigate_to_backend, kBlocked for a blocked record without a message,
// kStarting before it has found the global object.
const std::string kLoading = "Cargando la aplicación...";
const std::string kOpening = "Abriendo la aplicación...";
const std::string kBlocked = "Este equipo no cumple el mínimo de 8 GB de RAM.";
const std::string kStarting = "Iniciando servicios...";

// The display as the checks read it.
const char* kDisplay =
    "({status: document.getElementById('status').textContent,"
    "  indeterminate: document.getElementById('track').classList.contains('indeterminate'),"
    "  fill: document.getElementById('fill').style.width,"
    "  pct: document.getElementById('pct').textContent})";

// Parameterised by product; Chorvin is left out of the instantiation at the end.
class SplashPage : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { ASSERT_TRUE(orv::test::init_gtk()) << "no display: run under xvfb-run"; }
    std::string assets() const { return std::string(ORV_UI_BUILD_DIR) + "/" + GetParam(); }

    // Embedded mode: the page as the launcher's own asset, under a host that is not 127.0.0.1.
    std::string embedded_url(const SplashServer& server) const {
        return "http://localhost:" + std::to_string(server.port) + "/index.html";
    }
    void open_embedded(Browser& b, SplashServer& server) {
        ASSERT_TRUE(b.load(embedded_url(server)));
        // One subscription means the page found window.__ORVANTA__ and listens for status events.
        ASSERT_TRUE(b.wait_for("__stub.listenCalls === 1")) << "the page never subscribed";
    }
};

// One case of the rendering table: the record sent and the status text, indeterminate class,
// inline fill width and percentage text expected afterwards.
struct Row {
    const char* label;
    json record;
    std::string status;
    bool indeterminate;
    std::string fill;
    std::string pct;
};

TEST_P(SplashPage, RendersEachRecordOfTheTable) {
    SplashServer server(assets());
    Browser b;
    open_embedded(b, server);
    // Every row starts from this display, so "unchanged" is visible.
    const json base = {{"phase", "downloading"}, {"message", "Base"}, {"percent", 7}};
    // From the rows: only a number of 0 or more is shown as a percentage, without rounding or
    // clamping; blocked records always show a 0 % fill and no percentage; technical messages and
    // technical backend errors show kLoading instead.
    const std::vector<Row> rows = {
        {"ordinary", {{"phase", "downloading"}, {"message", "Descargando modelo"}, {"percent", 40}},
         "Descargando modelo", false, "40%", "40%"},
        {"percent -1", {{"message", "m"}, {"percent", -1}}, "m", true, "7%", ""},
        {"percent missing", {{"message", "m"}}, "m", true, "7%", ""},
        {"percent null", {{"message", "m"}, {"percent", nullptr}}, "m", true, "7%", ""},
        {"percent as text", {{"message", "m"}, {"percent", "50"}}, "m", true, "7%", ""},
        {"percent 0", {{"message", "m"}, {"percent", 0}}, "m", false, "0%", "0%"},
        {"percent 100", {{"message", "m"}, {"percent", 100}}, "m", false, "100%", "100%"},
        {"no rounding", {{"message", "m"}, {"percent", 12.5}}, "m", false, "12.5%", "12.5%"},
        {"no upper clamp", {{"message", "m"}, {"percent", 150}}, "m", false, "150%", "150%"},
        {"blocked with message and both flags",
         {{"phase", "blocked"}, {"message", "Memoria insuficiente"}, {"percent", 55}, {"ollamaDone", true},
          {"canContinue", true}},
         "Memoria insuficiente", false, "0%", ""},
        {"blocked, technical message shown as it is",
         {{"phase", "blocked"}, {"message", "GET /api/health status 503"}}, "GET /api/health status 503", false,
         "0%", ""},
        {"blocked, empty message", {{"phase", "blocked"}, {"message", ""}, {"percent", 3}}, kBlocked, false, "0%", ""},
        {"blocked, no message", {{"phase", "blocked"}}, kBlocked, false, "0%", ""},
        {"waiting for the interface",
         {{"message", "Listo"}, {"percent", 80}, {"ollamaDone", true}, {"canContinue", false}}, kLoading, true, "7%",
         ""},
        {"waiting, snake-case keys",
         {{"message", "Listo"}, {"percent", 80}, {"ollama_done", true}, {"can_continue", false}}, kLoading, true,
         "7%", ""},
        {"lower-camel false wins over snake-case true",
         {{"message", "Listo"}, {"percent", 80}, {"ollamaDone", true}, {"canContinue", false},
          {"can_continue", true}},
         kLoading, true, "7%", ""},
        {"probe diagnostic, other letter case", {{"message", "get /API/HEALTH status 503"}, {"percent", 30}},
         kLoading, false, "30%", "30%"},
        {"os error", {{"message", "Connection refused (os error 111)"}}, kLoading, true, "7%", ""},
        {"connection failed", {{"message", "error: connection failed"}}, kLoading, true, "7%", ""},
        {"use entrar", {{"message", "Use Entrar para continuar"}}, kLoading, true, "7%", ""},
        {"backend.exe", {{"message", "C:\\app\\BACKEND.EXE no responde"}}, kLoading, true, "7%", ""},
        {"build-backend", {{"message", "falta build-backend"}}, kLoading, true, "7%", ""},
        {"GET and a slash", {{"message", "GET / 404"}}, kLoading, true, "7%", ""},
        {"not technical: no literal point", {{"message", "backendXexe"}}, "backendXexe", true, "7%", ""},
        {"not technical: GET without blank", {{"message", "GET/algo"}}, "GET/algo", true, "7%", ""},
        {"technical backendError", {{"message", "Todo bien"}, {"backendError", "os error 61"}}, kLoading, true,
         "7%", ""},
        {"technical backend_error", {{"message", "Todo bien"}, {"backend_error", "Connection Failed"}}, kLoading,
         true, "7%", ""},
        {"null backendError falls back to backend_error",
         {{"message", "Todo bien"}, {"backendError", nullptr}, {"backend_error", "build-backend"}}, kLoading, true,
         "7%", ""},
        {"plain backendError", {{"message", "Todo bien"}, {"backendError", "lento"}}, "Todo bien", true, "7%", ""},
        {"empty message keeps the line", {{"message", ""}, {"percent", 9}}, "Base", false, "9%", "9%"},
        {"missing message keeps the line", {{"percent", 9}}, "Base", false, "9%", "9%"},
        {"null record ignored", nullptr, "Base", false, "7%", "7%"},
        {"false record ignored", false, "Base", false, "7%", "7%"},
    };
    // Both records are delivered in one script, so nothing can render between them.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        ASSERT_TRUE(b.run("__stub.deliver(" + orv::test::js(base) + "); __stub.deliver(" + orv::test::js(row.record) +
                          ");"));
        json d = b.eval(kDisplay);
        ASSERT_TRUE(d.is_object());
        EXPECT_EQ(d["status"], row.status);
        EXPECT_EQ(d["indeterminate"], row.indeterminate);
        EXPECT_EQ(d["fill"], row.fill);
        EXPECT_EQ(d["pct"], row.pct);
    }
    // None of these records may start leaving; blocked ones never do.
    EXPECT_EQ(b.eval("__stub.count('navigate_to_backend')"), 0);

    // Nothing of a block is remembered: the next record is rendered normally.
    ASSERT_TRUE(b.run("__stub.deliver({phase: 'blocked', message: ''});"
                      "__stub.deliver({phase: 'downloading', message: 'Otra vez', percent: 20});"));
    json d = b.eval(kDisplay);
    EXPECT_EQ(d["status"], "Otra vez");
    EXPECT_EQ(d["pct"], "20%");
}

// Loaded without open_embedded so that the first display can be read right after the subscription.
TEST_P(SplashPage, LoadsIndeterminateAndPollsTheLauncher) {
    SplashServer server(assets());
    Browser b;
    ASSERT_TRUE(b.load(embedded_url(server)));
    ASSERT_TRUE(b.wait_for("__stub.listenCalls === 1"));
    json d = b.eval(kDisplay);
    EXPECT_EQ(d["indeterminate"], true);
    EXPECT_EQ(d["pct"], "");
    // The first command sent is current_status, and exactly one 2000 ms polling interval was
    // started.
    EXPECT_EQ(b.eval("__stub.commands[0]"), "current_status");
    EXPECT_EQ(b.eval("__stub.intervals.filter(function (ms) { return ms === 2000; }).length"), 1);

    // Rejections are ignored; the 2000 ms poll goes on and renders the next answer.
    ASSERT_TRUE(b.run("__stub.statusQueue.push({reject: 'fallo'});"
                      "__stub.statusQueue.push({value: {message: 'Desde el sondeo', percent: 20}});"));
    ASSERT_TRUE(b.wait_for("document.getElementById('status').textContent === 'Desde el sondeo'", 15000));
    EXPECT_EQ(b.eval("document.getElementById('pct').textContent"), "20%");
    // At least the first call plus the rejected and the answered poll.
    EXPECT_GE(b.eval("__stub.count('current_status')").get<int>(), 3);
    // Polling never subscribes again.
    EXPECT_EQ(b.eval("__stub.listenCalls"), 1);
}

TEST_P(SplashPage, LeavesOncePerAttemptAndAgainAfterARejection) {
    SplashServer server(assets());
    Browser b;
    open_embedded(b, server);
    // A record with both flags set, as written in lower camel case.
    const std::string ready = "{ollamaDone: true, canContinue: true, message: 'Listo', percent: 100}";

    // Two records in a row: one command, sent at once with the opening text.
    ASSERT_TRUE(b.run("__stub.navigateAnswers.push('reject');"
                      "__stub.deliver(" + ready + "); __stub.shown = document.getElementById('status').textContent;"
                      "__stub.deliver(" + ready + ");"));
    EXPECT_EQ(b.eval("__stub.count('navigate_to_backend')"), 1);
    EXPECT_EQ(b.eval("__stub.shown"), kOpening);
    // The rejection brings the page back with the loading text.
    ASSERT_TRUE(b.wait_for("document.getElementById('status').textContent === '" + kLoading + "'"));

    // The next record with both flags sends it again; this time it is taken on.
    ASSERT_TRUE(b.run("__stub.deliver(" + ready + ")"));
    EXPECT_EQ(b.eval("__stub.count('navigate_to_backend')"), 2);
    // Gives the accepted navigation time to settle; the page still shows kOpening.
    b.pump(300);
    EXPECT_EQ(b.eval("document.getElementById('status').textContent"), kOpening);
    // Once a navigation has been taken on, further ready records send no new command.
    ASSERT_TRUE(b.run("__stub.deliver(" + ready + "); __stub.deliver(" + ready + ");"));
    EXPECT_EQ(b.eval("__stub.count('navigate_to_backend')"), 2);
    // Records still update the display while leaving.
    ASSERT_TRUE(b.run("__stub.deliver({message: 'Sigue', percent: 50})"));
    EXPECT_EQ(b.eval("document.getElementById('pct').textContent"), "50%");
}

TEST_P(SplashPage, SnakeCaseFlagsAloneAreEnoughToLeave) {
    SplashServer server(assets());
    Browser b;
    open_embedded(b, server);
    // can_continue is the number 1 here, and the page accepts it as true.
    ASSERT_TRUE(b.run("__stub.deliver({ollama_done: true, can_continue: 1, message: 'Listo', percent: 100})"));
    EXPECT_EQ(b.eval("__stub.count('navigate_to_backend')"), 1);
    EXPECT_EQ(b.eval("document.getElementById('status').textContent"), kOpening);
}

TEST_P(SplashPage, LeavingWithoutTheCommandPartFallsBack) {
    SplashServer server(assets());
    Browser b;
    open_embedded(b, server);
    const std::string ready = "{ollamaDone: true, canContinue: true, message: 'Listo', percent: 100}";
    // With core removed, invoke cannot be reached; the ready record then leaves the page on
    // kLoading with no command sent.
    ASSERT_TRUE(b.run("__stub.savedCore = __stub.api.core; delete __stub.api.core;"));
    ASSERT_TRUE(b.run("__stub.deliver(" + ready + ")"));
    EXPECT_EQ(b.eval("document.getElementById('status').textContent"), kLoading);
    EXPECT_EQ(b.eval("__stub.count('navigate_to_backend')"), 0);
    // Restoring core and sending the same record once more sends the command, so the failed
    // attempt was not remembered.
    ASSERT_TRUE(b.run("__stub.api.core = __stub.savedCore; __stub.deliver(" + ready + ")"));
    EXPECT_EQ(b.eval("__stub.count('navigate_to_backend')"), 1);
}

TEST_P(SplashPage, GlobalObjectAppearingAtThreeSecondsIsFound) {
    SplashServer server(assets());
    // The global object appears 3 s after load, while the page is still retrying.
    Browser b(StubOptions{true, 3000, false});
    ASSERT_TRUE(b.load(embedded_url(server)));
    EXPECT_EQ(b.eval("document.getElementById('status').textContent"), kStarting);
    ASSERT_TRUE(b.wait_for("__stub.installed", 15000));
    ASSERT_TRUE(b.wait_for("__stub.listenCalls === 1 && __stub.count('current_status') >= 1", 15000));
    b.pump(300);
    EXPECT_EQ(b.eval("__stub.listenCalls"), 1);
    EXPECT_EQ(b.eval("__stub.intervals.filter(function (ms) { return ms === 2000; }).length"), 1);
    // The page stopped its 100 ms retry timer once it found the object.
    EXPECT_EQ(b.eval("__stub.retryCleared"), true);
    ASSERT_TRUE(b.run("__stub.deliver({message: 'Tarde pero llega', percent: 5})"));
    EXPECT_EQ(b.eval("document.getElementById('status').textContent"), "Tarde pero llega");
}

TEST_P(SplashPage, GlobalObjectAppearingAfterTheRetriesIsNeverUsed) {
    SplashServer server(assets());
    // With after_retries_end the object appears at 6 s or later, only once the page has stopped
    // its retries, so it is never found.
    Browser b(StubOptions{true, 6000, true});
    ASSERT_TRUE(b.load(embedded_url(server)));
    ASSERT_TRUE(b.wait_for("__stub.installed", 30000));
    b.pump(500);
    // One attempt at load and 51 retries, each looking for the object once.
    EXPECT_EQ(b.eval("__stub.reads"), 52);
    // Never found: no subscription, no command, and the display stays as loaded.
    EXPECT_EQ(b.eval("__stub.listenCalls"), 0);
    EXPECT_EQ(b.eval("__stub.commands.length"), 0);
    json d = b.eval(kDisplay);
    EXPECT_EQ(d["status"], kStarting);
    EXPECT_EQ(d["indeterminate"], true);
}

TEST_P(SplashPage, AccentSheetWinsOverTheTheme) {
    SplashServer server(assets());
    // Served under the exact path the embedded page requests as /accent.css.
    server.override_file("/accent.css", ":root { --hvn-accent: #123456; }\n");
    Browser b;
    open_embedded(b, server);
    // Waits until at least three style sheets are loaded, the overriding accent sheet among them.
    ASSERT_TRUE(b.wait_for("document.styleSheets.length >= 3"));
    // 0x12, 0x34 and 0x56 are 18, 52 and 86, so both the brand accent and the percentage use the
    // overriding colour.
    EXPECT_EQ(b.eval("getComputedStyle(document.querySelector('.brand .accent')).color"), "rgb(18, 52, 86)");
    EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('pct')).color"), "rgb(18, 52, 86)");
}

// ---------------------------------------------------------------------------
// Backend mode: the same page served by the backend at /__splash/ on 127.0.0.1.

TEST_P(SplashPage, BackendModePollsTheBackendAndNeverTheShell) {
    // The page in backend mode reads this body from /api/desktop-status.
    SplashServer server(assets());
    server.set_status_body(R"({"phase":"downloading","message":"Desde el backend","percent":40})");
    Browser b;  // the global object is there, and must still be left alone
    ASSERT_TRUE(b.load(server.origin() + "/__splash/"));
    ASSERT_TRUE(b.wait_for("document.getElementById('status').textContent === 'Desde el backend'"));
    EXPECT_EQ(b.eval("document.getElementById('pct').textContent"), "40%");
    // Its relative references resolve under /__splash/.
    EXPECT_GE(server.hits("/__splash/accent.css"), 1);

    // A body that is not JSON is ignored; polling goes on.
    server.set_status_body("<html>no</html>");
    // Waits for three more polls of the non-JSON body, then checks that the display kept the last
    // good record.
    int before = server.hits("/api/desktop-status");
    ASSERT_TRUE(Browser::wait_until([&] { return server.hits("/api/desktop-status") >= before + 3; }));
    EXPECT_EQ(b.eval("document.getElementById('status').textContent"), "Desde el backend");
    // percent -1 makes the track indeterminate in backend mode as well.
    server.set_status_body(R"({"message":"Segundo","percent":-1})");
    ASSERT_TRUE(b.wait_for("document.getElementById('status').textContent === 'Segundo'"));
    EXPECT_EQ(b.eval("document.getElementById('track').classList.contains('indeterminate')"), true);

    // In backend mode the page neither sends shell commands nor subscribes, and without both flags
    // it makes no health check.
    EXPECT_EQ(b.eval("__stub.commands.length"), 0);
    EXPECT_EQ(b.eval("__stub.listenCalls"), 0);
    EXPECT_EQ(server.hits("/api/health"), 0);
}

// The health code 503 repeats until it is changed; the status body has both flags, so the page
// waits on health.
TEST_P(SplashPage, BackendModeWaitsForHealthThenReplacesItselfWithTheStartPage) {
    SplashServer server(assets());
    server.set_health({503});
    server.set_status_body(R"({"message":"Listo","percent":100,"ollamaDone":true,"canContinue":true})");
    Browser b;
    ASSERT_TRUE(b.load(server.origin() + "/__splash/"));
    ASSERT_TRUE(b.wait_for("document.getElementById('status').textContent === '" + kLoading + "'"));
    // It keeps polling and checking while the backend says 503.
    int checks = server.hits("/api/health");
    // Two more health checks with no load of the start page in between.
    ASSERT_TRUE(Browser::wait_until([&] { return server.hits("/api/health") >= checks + 2; }));
    EXPECT_EQ(server.hits("/"), 0);
    EXPECT_EQ(b.eval("location.pathname"), "/__splash/");

    // From now on health answers 200; the wait bounds the replacement, and the ASSERT that follows
    // checks it.
    server.set_health({200});
    Browser::wait_until([&] { return b.uri() == server.origin() + "/"; });
    ASSERT_EQ(b.uri(), server.origin() + "/");
    EXPECT_GE(server.hits("/api/health"), checks + 1);
    // The start page's body from the server contains "backend /".
    ASSERT_TRUE(b.wait_for("document.body && document.body.textContent.indexOf('backend /') >= 0"));
    // Replaced, not pushed: no way back to the splash.
    EXPECT_EQ(b.eval("history.length"), 1);
    // Only a successful health check replaces the location (checks may overlap
    // on a slow machine, so there can be more than one).
    EXPECT_GE(server.hits("/"), 1);
    // Each load of "/" is matched by at least one 2xx health answer.
    EXPECT_LE(server.hits("/"), server.healthy_answers());
}

TEST_P(SplashPage, ModeDependsOnHostAndPathExactly) {
    SplashServer server(assets());
    server.set_status_body(R"({"message":"Por HTTP","percent":10})");
    {
        // "/__splash" with no final slash is answered with index.html and runs in backend mode.
        SCOPED_TRACE("/__splash without the final slash on 127.0.0.1: backend mode");
        Browser b;
        ASSERT_TRUE(b.load(server.origin() + "/__splash"));
        ASSERT_TRUE(b.wait_for("document.getElementById('status').textContent === 'Por HTTP'"));
        EXPECT_EQ(b.eval("__stub.commands.length"), 0);
    }
    // Polls so far; neither case below may add any.
    int polls = server.hits("/api/desktop-status");
    {
        // Same path under localhost: embedded mode. current_status answers null from an empty
        // queue, so the status stays kStarting.
        SCOPED_TRACE("the same path under localhost: embedded mode");
        Browser b;
        ASSERT_TRUE(b.load("http://localhost:" + std::to_string(server.port) + "/__splash/"));
        ASSERT_TRUE(b.wait_for("__stub.listenCalls === 1 && __stub.count('current_status') >= 1"));
        b.pump(1000);
        EXPECT_EQ(server.hits("/api/desktop-status"), polls);
        EXPECT_EQ(b.eval("document.getElementById('status').textContent"), kStarting);
    }
    {
        // The server answers "/__splashy.html" with index.html, yet the page treats this path as
        // embedded.
        SCOPED_TRACE("a path that only starts with /__splash: embedded mode");
        Browser b;
        ASSERT_TRUE(b.load(server.origin() + "/__splashy.html"));
        ASSERT_TRUE(b.wait_for("__stub.listenCalls === 1"));
        EXPECT_EQ(server.hits("/api/desktop-status"), polls);
    }
}

// Chorvin is covered by the look tests only.
INSTANTIATE_TEST_SUITE_P(Products, SplashPage, ::testing::Values("tallyra", "pennaro"),
                         [](const auto& info) { return info.param; });

}  // namespace
