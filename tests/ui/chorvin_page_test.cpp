// Chorvin's splash page in a real WebKitGTK window, against a stub of the
// shell's global object; the backend URL it leaves for is a loopback server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/page_harness.hpp"

namespace {

using orv::test::Browser;
using orv::test::json;
using orv::test::SplashServer;
using orv::test::StubOptions;

// Status text the page shows for a blocked record whose message is empty or missing; the table
// rows "blocked without message" and "blocked hides it" expect it.
const std::string kBlocked = "Este equipo no cumple el mínimo de 8 GB de RAM.";
// Status text the page shows before any record has arrived; the two tests where the global object
// appears late, or too late, check for it.
const std::string kStarting = "Iniciando servicios...";

// The parentheses make the JavaScript expression evaluate to an object literal rather than a
// block, so b.eval gets back one JSON object holding all six display values.
const char* kDisplay =
    "({status: document.getElementById('status').textContent,"
    "  phase: document.getElementById('phase').textContent,"
    "  shown: document.getElementById('enter').classList.contains('show'),"
    "  indeterminate: document.getElementById('track').classList.contains('indeterminate'),"
    "  fill: document.getElementById('fill').style.width,"
    "  pct: document.getElementById('pct').textContent})";

// Each test gets its own SplashServer serving the built chorvin folder, and its own Browser whose
// shell global object is a stub that records calls and lets the test push records.
class ChorvinPage : public ::testing::Test {
protected:
    // Serves the generated page and its assets from the build tree, and also answers the app URL
    // so the tests can count navigations with hits().
    SplashServer server{std::string(ORV_UI_BUILD_DIR) + "/chorvin"};

    // With no display, GTK cannot start, so every test stops here with a hint instead of failing
    // later in an unclear way.
    void SetUp() override { ASSERT_TRUE(orv::test::init_gtk()) << "no display: run under xvfb-run"; }
    // The page is the launcher's own asset; where it is loaded from does not matter to it.
    std::string page_url() const { return "http://localhost:" + std::to_string(server.port) + "/index.html"; }
    // The page navigates to this URL when it leaves; left() compares the browser's URI with it
    // exactly.
    std::string app_url() const { return server.origin() + "/app"; }
    // Waiting for exactly one listen call means __stub.deliver has a subscriber before any test
    // delivers records, and it also catches a page that subscribes twice.
    void open(Browser& b) {
        ASSERT_TRUE(b.load(page_url()));
        ASSERT_TRUE(b.wait_for("__stub.listenCalls === 1")) << "the page never subscribed";
    }
    // Returns false if the URI never becomes the app URL within the wait, and every caller asserts
    // on that.
    bool left(Browser& b) {
        return Browser::wait_until([&] { return b.uri() == app_url(); });
    }
    // Counts timeouts of exactly 600 ms in the stub's log, which is the delay the page arms before
    // leaving on its own.
    static int timers_of_600(Browser& b) {
        return b.eval("__stub.timeouts.filter(function (ms) { return ms === 600; }).length").get<int>();
    }
};

// One table case: the record to deliver after the base record, then the six values kDisplay must
// read back.
struct Row {
    const char* label;
    json record;
    std::string status;
    std::string phase;
    bool shown;
    bool indeterminate;
    std::string fill;
    std::string pct;
};

// All rows run in one page, so state the page keeps between records, such as the enter button,
// carries from row to row and the order of the rows matters.
TEST_F(ChorvinPage, RendersEachRecordOfTheTable) {
    Browser b;
    open(b);
    const json base = {{"phase", "start"}, {"message", "Base"}, {"percent", 7}};
    const std::vector<Row> rows = {
        {"download-engine", {{"phase", "download-engine"}, {"message", "m"}, {"percent", 10}}, "m",
         "Descargando Ollama", false, false, "10%", "10%"},
        {"extract", {{"phase", "extract"}}, "Base", "Extrayendo Ollama", false, true, "7%", ""},
        {"start", {{"phase", "start"}}, "Base", "Iniciando Ollama", false, true, "7%", ""},
        {"downloading", {{"phase", "downloading"}, {"percent", 40}}, "Base", "Descargando modelo", false, false,
         "40%", "40%"},
        {"ollama", {{"phase", "ollama"}}, "Base", "Preparando IA", false, true, "7%", ""},
        {"warning", {{"phase", "warning"}, {"message", "Poca memoria"}}, "Poca memoria", "Aviso", false, true, "7%",
         ""},
        {"phase not in the table", {{"phase", "starting"}, {"percent", 1}}, "Base", "", false, false, "1%", "1%"},
        {"phase missing", {{"percent", 1}}, "Base", "", false, false, "1%", "1%"},
        {"phase named like an object property", {{"phase", "constructor"}, {"percent", 1}}, "Base", "", false,
         false, "1%", "1%"},
        {"percent -1", {{"phase", "start"}, {"percent", -1}}, "Base", "Iniciando Ollama", false, true, "7%", ""},
        {"percent as text", {{"phase", "start"}, {"percent", "30"}}, "Base", "Iniciando Ollama", false, true, "7%",
         ""},
        {"percent 0", {{"phase", "start"}, {"percent", 0}}, "Base", "Iniciando Ollama", false, false, "0%", "0%"},
        {"percent 100", {{"phase", "start"}, {"percent", 100}}, "Base", "Iniciando Ollama", false, false, "100%",
         "100%"},
        {"technical text is shown as it is", {{"phase", "start"}, {"message", "GET /api/health status 503"}},
         "GET /api/health status 503", "Iniciando Ollama", false, true, "7%", ""},
        {"blocked with message", {{"phase", "blocked"}, {"message", "Memoria insuficiente"}, {"percent", 50}},
         "Memoria insuficiente", "", false, false, "0%", ""},
        {"blocked without message", {{"phase", "blocked"}, {"message", ""}}, kBlocked, "", false, false, "0%", ""},
        {"null record ignored", nullptr, "Base", "Iniciando Ollama", false, false, "7%", "7%"},
        {"lower-camel keys are not read",
         {{"phase", "ready"}, {"ollamaDone", true}, {"canContinue", true}, {"backendUrl", "http://127.0.0.1:1/"}},
         "Base", "Listo", false, true, "7%", ""},
        // From here on the button stays shown until a blocked record.
        {"ollama_done shows the button", {{"phase", "ready"}, {"message", "Listo"}, {"ollama_done", true}},
         "Listo", "Listo", true, true, "7%", ""},
        {"the button stays", {{"phase", "start"}, {"ollama_done", false}}, "Base", "Iniciando Ollama", true, true,
         "7%", ""},
        {"blocked hides it", {{"phase", "blocked"}}, kBlocked, "", false, false, "0%", ""},
        {"the next ollama_done shows it again", {{"phase", "ollama"}, {"ollama_done", 1}}, "Base", "Preparando IA",
         true, true, "7%", ""},
    };
    // As an example, the "extract" row has no message or percent, so the status stays "Base", the
    // fill keeps 7% from the base record, and the bar turns indeterminate with an empty percentage
    // label.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The base record is delivered first each time, so fields the row leaves out fall back to
        // known values: status "Base" and 7%.
        ASSERT_TRUE(b.run("__stub.deliver(" + orv::test::js(base) + "); __stub.deliver(" + orv::test::js(row.record) +
                          ");"));
        // kDisplay is read only after both records have been delivered; the is_object check stops
        // the row if the evaluation failed.
        json d = b.eval(kDisplay);
        ASSERT_TRUE(d.is_object());
        EXPECT_EQ(d["status"], row.status);
        EXPECT_EQ(d["phase"], row.phase);
        EXPECT_EQ(d["shown"], row.shown);
        EXPECT_EQ(d["indeterminate"], row.indeterminate);
        EXPECT_EQ(d["fill"], row.fill);
        EXPECT_EQ(d["pct"], row.pct);
    }
    // No record carried a backend_url: no timer, no leaving.
    EXPECT_EQ(timers_of_600(b), 0);
    // The page must still be on its own URL after the whole table has run.
    EXPECT_EQ(b.uri(), page_url());
    // The label is stored in mixed case and shown upper-case.
    EXPECT_EQ(b.eval("getComputedStyle(document.getElementById('phase')).textTransform"), "uppercase");
}

// The first record sets ollama_done but gives no backend URL. The second record omits ollama_done
// yet still arms the timer, so the earlier flag has been kept.
TEST_F(ChorvinPage, ButtonWithoutUrlDoesNothingThenTheUrlLeavesAfterTheTimer) {
    Browser b;
    open(b);
    ASSERT_TRUE(b.run("__stub.deliver({phase: 'ready', ollama_done: true, can_continue: false})"));
    ASSERT_TRUE(b.run("document.getElementById('enter').click()"));
    // Pumping 800 ms runs longer than the 600 ms timer, so a leave that had been armed would
    // already have happened.
    Browser::pump(800);
    EXPECT_EQ(b.uri(), page_url());
    EXPECT_EQ(server.hits("/app"), 0);

    // This record adds the URL and can_continue; with ollama_done already seen, exactly one 600 ms
    // timer is armed.
    ASSERT_TRUE(b.run("__stub.deliver({phase: 'ready', backend_url: '" + app_url() + "', can_continue: true})"));
    EXPECT_EQ(timers_of_600(b), 1);
    ASSERT_TRUE(left(b));
    EXPECT_EQ(server.hits("/app"), 1);
}

// A true can_continue stays set after a later false, and a stored backend URL survives a later
// empty one; the leave then waits only for ollama_done.
TEST_F(ChorvinPage, FlagsAreRememberedOnceSeen) {
    Browser b;
    open(b);
    ASSERT_TRUE(b.run("__stub.deliver({phase: 'start', can_continue: true});"
                      "__stub.deliver({phase: 'start', can_continue: false});"
                      "__stub.deliver({phase: 'ollama', backend_url: '" + app_url() + "'});"
                      "__stub.deliver({phase: 'ollama', backend_url: ''});"));
    // No timer yet, because ollama_done has not been seen.
    EXPECT_EQ(timers_of_600(b), 0);
    ASSERT_TRUE(b.run("__stub.deliver({phase: 'ready', ollama_done: true})"));
    EXPECT_EQ(timers_of_600(b), 1);
    ASSERT_TRUE(left(b));
}

// Without can_continue no timer is armed, but the button is shown, and clicking it navigates at
// once.
TEST_F(ChorvinPage, ClickLeavesAtOnceWithoutCanContinue) {
    Browser b;
    open(b);
    ASSERT_TRUE(b.run("__stub.deliver({phase: 'ready', ollama_done: true, backend_url: '" + app_url() + "'})"));
    EXPECT_EQ(timers_of_600(b), 0);
    EXPECT_EQ(b.eval("document.getElementById('enter').classList.contains('show')"), true);
    ASSERT_TRUE(b.run("document.getElementById('enter').click()"));
    ASSERT_TRUE(left(b));
    EXPECT_EQ(server.hits("/app"), 1);
}

// Three ready records, with a blocked one between them, must arm a single timer and cause a single
// navigation.
TEST_F(ChorvinPage, RecordsInARowArmOneTimerAndLeaveOnce) {
    Browser b;
    open(b);
    const std::string ready =
        "{phase: 'ready', message: 'Listo', percent: 100, ollama_done: true, can_continue: true, backend_url: '" +
        app_url() + "'}";
    // A blocked record in between does not stop an armed timer.
    ASSERT_TRUE(b.run("__stub.deliver(" + ready + "); __stub.deliver(" + ready + ");"
                      "__stub.deliver({phase: 'blocked'}); __stub.deliver(" + ready + ");"));
    EXPECT_EQ(timers_of_600(b), 1);
    // Right after delivery the timer has not fired yet.
    EXPECT_EQ(b.uri(), page_url());
    ASSERT_TRUE(left(b));
    // The extra second lets any second navigation show up as another hit on /app.
    Browser::pump(1000);
    EXPECT_EQ(server.hits("/app"), 1);
    // A history length of 1 on the app page means the leave replaced the splash page's history
    // entry instead of adding a new one.
    EXPECT_EQ(b.eval("history.length"), 1);
}

// The first queued poll answer rejects; the test passes only if polling continues and renders the
// second answer.
TEST_F(ChorvinPage, PollsTheLauncherEvery800Ms) {
    Browser b;
    open(b);
    EXPECT_EQ(b.eval("__stub.commands[0]"), "current_status");
    EXPECT_EQ(b.eval("__stub.intervals.filter(function (ms) { return ms === 800; }).length"), 1);
    ASSERT_TRUE(b.run("__stub.statusQueue.push({reject: 'fallo'});"
                      "__stub.statusQueue.push({value: {phase: 'extract', message: 'Desde el sondeo', percent: 60}});"));
    // Status, phase label and percentage come from the polled record, just as they would from an
    // event.
    ASSERT_TRUE(b.wait_for("document.getElementById('status').textContent === 'Desde el sondeo'"));
    json d = b.eval(kDisplay);
    EXPECT_EQ(d["phase"], "Extrayendo Ollama");
    EXPECT_EQ(d["pct"], "60%");
    // A polled record leaves like an event does.
    ASSERT_TRUE(b.run("__stub.statusQueue.push({value: {ollama_done: true, can_continue: true, backend_url: '" +
                      app_url() + "'}});"));
    ASSERT_TRUE(left(b));
    // No command at all but current_status.
    EXPECT_EQ(server.hits("/api/desktop-status"), 0);
}

// As the test name says, the stub's global object appears after three seconds; until then the page
// must show kStarting, and once it is found it must subscribe once and start one 800 ms poll.
TEST_F(ChorvinPage, GlobalObjectAppearingAtThreeSecondsIsFound) {
    Browser b(StubOptions{true, 3000, false});
    ASSERT_TRUE(b.load(page_url()));
    EXPECT_EQ(b.eval("document.getElementById('status').textContent"), kStarting);
    ASSERT_TRUE(b.wait_for("__stub.listenCalls === 1 && __stub.count('current_status') >= 1", 15000));
    // The extra 300 ms would reveal a second subscription or interval left over from the retries.
    Browser::pump(300);
    EXPECT_EQ(b.eval("__stub.listenCalls"), 1);
    EXPECT_EQ(b.eval("__stub.intervals.filter(function (ms) { return ms === 800; }).length"), 1);
}

// As the test name says, the global object appears only after the page has stopped retrying; the
// page must never subscribe or send a command, and the display stays in its starting state.
TEST_F(ChorvinPage, GlobalObjectAppearingAfterTheRetriesIsNeverUsed) {
    Browser b(StubOptions{true, 6000, true});
    ASSERT_TRUE(b.load(page_url()));
    // The stub sets __stub.installed once its object has appeared, so the rest of the test sees
    // the page after that moment.
    ASSERT_TRUE(b.wait_for("__stub.installed", 30000));
    // Another second allows any late read or subscription to be counted.
    Browser::pump(1000);
    // The stub counted this many reads of the global object, so the page made no further reads
    // after its retries ended.
    EXPECT_EQ(b.eval("__stub.reads"), 52);
    EXPECT_EQ(b.eval("__stub.listenCalls"), 0);
    EXPECT_EQ(b.eval("__stub.commands.length"), 0);
    json d = b.eval(kDisplay);
    EXPECT_EQ(d["status"], kStarting);
    EXPECT_EQ(d["shown"], false);
    EXPECT_EQ(d["indeterminate"], true);
}

}  // namespace
