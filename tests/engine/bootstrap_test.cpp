// The bootstrap thread from the memory gate to the final status, with the fake
// engine as a real child on the engine's port and a loopback backend.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "engine/bootstrap.hpp"
#include "engine/digest.hpp"
#include "engine/detect.hpp"
#include "engine/serve.hpp"
#include "engine_support.hpp"
#include "launcher/probes.hpp"
#include "launcher/product.hpp"
#include "launcher/shutdown.hpp"
#include "platform/system_info.hpp"
#include "tests/engine/archive_builder.hpp"
#include "tests/support/file_server.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/planted_files.hpp"

namespace orv::engine {
namespace {

using test::contains_line;
using test::EngineWorld;
using test::json;
using Loopback = test::LoopbackServer;

// Bytes in one GiB, held as a double so fractional sizes can be written; 6.04 * GiB is about
// 6.49e9 bytes, which the expected messages show as "6.0 GB".
constexpr double GiB = 1073741824.0;

// The body served at /api/desktop-ui; the full-sequence test expects it verbatim in the log after
// the "/api/desktop-ui: " prefix, so both uses must share this one string.
const char* kDesktopUi = R"({"indexExists":true})";

// Routes a backend that counts as ready: health answers "ok", desktop-ui answers kDesktopUi, and
// the root answers an HTML page; the full-sequence test expects the log line "health 200 + HTML en
// /" with a backend set up this way.
void ready_backend(httplib::Server& s) {
    s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    s.Get("/api/desktop-ui", [](const httplib::Request&, httplib::Response& r) { r.set_content(kDesktopUi, "application/json"); });
    s.Get("/", [](const httplib::Request&, httplib::Response& r) { r.set_content("<!DOCTYPE html><html></html>", "text/html"); });
}

// The download step pointed at a loopback server that has no archive.
struct NoDownload {
    // The server the download sources point at; it lives as long as the NoDownload, so its URLs
    // stay reachable for the whole bootstrap_thread call.
    Loopback files;
    // `on_request`, when given, runs on every request before the 404 is sent, which lets a test
    // act at the moment the download is under way.
    NoDownload(EngineWorld& w, std::function<void()> on_request = {})
        : files([on_request](httplib::Server& s) {
              // The ".*" pattern matches every path, so the archive and the checksum list both get
              // 404.
              s.Get(".*", [on_request](const httplib::Request&, httplib::Response& r) {
                  if (on_request) on_request();
                  r.status = 404;
              });
          }) {
        // A single source whose archive URL, file name and checksum URL are all served by `files`.
        w.app.settings.download_sources = {
            {files.url("/ollama-linux-amd64.tar.zst"), "ollama-linux-amd64.tar.zst", files.url("/sha256sum.txt")}};
    }
};

// A published status cut down to what the splash shows; the defaulted == compares phase, message
// and percent only, so backendUrl and the two flags are left to other checks.
struct Shown {
    std::string phase, message;
    // -1 where no progress figure is shown, 100 once a model is ready, otherwise the pull's
    // percent.
    int percent;
    bool operator==(const Shown&) const = default;
};
// Lets gtest print a Shown in failure output, e.g. "{downloading, Modelo llama3.2:1b listo.,
// 100}".
std::ostream& operator<<(std::ostream& o, const Shown& s) {
    return o << "{" << s.phase << ", " << s.message << ", " << s.percent << "}";
}
// Every published status, in publication order, mapped to a Shown; the json fields convert to
// string and int on construction.
std::vector<Shown> shown(EngineWorld& w) {
    std::vector<Shown> out;
    for (const auto& s : w.statuses()) out.push_back({s["phase"], s["message"], s["percent"]});
    return out;
}

// 6.04 GiB is under the 8 GB minimum, so the run must stop at the memory gate: a single "blocked"
// status, no engine process and nothing answering on the engine API.
TEST(Bootstrap, LowMemoryBlocksBeforeAnyEngineWork) {
    EngineWorld w;
    // Each engine test needs 11434 quiet: a process already listening there would answer the API
    // checks in the engine's place.
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.app.settings.memory_bytes = 6.04 * GiB;
    // The fake engine is first on PATH so it would be found if the gate let the run through;
    // engine_pid staying empty then shows the gate came before any engine step.
    platform::env_set("PATH", EngineWorld::fake_dir() + ":/usr/bin:/bin");  // would be started if looked for
    w.scenario({});

    bootstrap_thread(w.app, 7860);

    auto st = w.statuses();
    ASSERT_EQ(st.size(), 1u);
    const std::string text = "Este equipo no cumple el mínimo. Se midieron 6.0 GB de RAM y se necesitan al menos 8 GB.";
    EXPECT_EQ(st[0].dump(), json({{"phase", "blocked"}, {"message", text}, {"percent", -1}, {"backendUrl", nullptr},
                                  {"canContinue", false}, {"ollamaDone", false}}).dump());
    // The profile is chosen and logged before the gate: at 6.0 GB the light profile picks
    // llama3.2:1b with no extras, and active_model.txt is still written with that name and a
    // newline.
    EXPECT_EQ(w.log(), (std::vector<std::string>{"perfil Liviano (6.0 GB RAM) modelo=llama3.2:1b extras=[]", text}));
    EXPECT_EQ(test::read_text(w.data_dir() / "ollama" / "active_model.txt"), "llama3.2:1b\n");
    EXPECT_FALSE(w.engine_pid());
    EXPECT_FALSE(ollama_api_ok({}));
}

// The same 6.04 GiB machine, but TALLYRA_ALLOW_LOW_RAM lets the run past the gate, so the whole
// sequence runs: engine from PATH, the pull of llama3.2:1b, the backend probe and the final
// "ready".
TEST(Bootstrap, OverrideRunsTheWholeSequenceToReady) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.app.settings.memory_bytes = 6.04 * GiB;
    platform::env_set("TALLYRA_ALLOW_LOW_RAM", "yes");
    platform::env_set("PATH", EngineWorld::fake_dir() + ":/usr/bin:/bin");
    const std::string pulls = w.file("pulls.log").string();
    // The check near the end expects pulls.log to hold one line per pull request: the content
    // type, a tab, then the JSON body.
    w.scenario({{"pull_log", pulls}});
    Loopback backend(ready_backend);
    const auto port = static_cast<std::uint16_t>(backend.port);

    bootstrap_thread(w.app, port);

    const std::string m = "llama3.2:1b";
    // Each pull output line becomes one status: "pulling manifest" and "success" as "Preparando
    // ..." with -1, a progress line as its percent (50 here); the "listo" status is expected
    // twice, the second one just before "ready".
    std::vector<Shown> expected = {
        {"ollama", "Verificando el motor de IA (Ollama)...", -1},
        {"ollama", "Iniciando el servicio de IA...", -1},
        {"downloading", "Descargando el modelo " + m + " (solo la primera vez)...", -1},
        {"downloading", "Preparando el modelo " + m + " (pulling manifest)...", -1},
        {"downloading", "Descargando el modelo " + m + " - 50%", 50},
        {"downloading", "Preparando el modelo " + m + " (success)...", -1},
        {"downloading", "Modelo " + m + " listo.", 100},
        {"downloading", "Modelo " + m + " listo.", 100},  // the backend marked ready
        {"ready", "Abriendo la aplicación...", 100},
    };
    EXPECT_EQ(shown(w), expected);
    // The backendUrl the final status must carry: the loopback address, the backend's port and a
    // trailing slash.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    // The status file on disk must equal the last published status in all six fields, flags
    // included.
    json last = json::parse(test::read_text(w.data_dir() / "desktop_status.json"));
    EXPECT_EQ(last, json({{"phase", "ready"}, {"message", "Abriendo la aplicación..."}, {"percent", 100},
                          {"backendUrl", url}, {"canContinue", true}, {"ollamaDone", true}}));
    EXPECT_EQ(w.statuses().back(), last);

    // The bootstrap started this engine, so its pid is recorded; shutdown_app at the end must end
    // that process.
    auto pid = w.engine_pid();
    ASSERT_TRUE(pid);
    const std::string profile = "perfil Liviano (6.0 GB RAM) modelo=" + m + " extras=[]";
    // The whole log in order; the profile line is expected twice, once before the engine step and
    // again before the pull.
    std::vector<std::string> log = {
        profile,
        "== Tallyra: bootstrap Ollama portable (sin MSI, sin reinicio) ==",
        "Arrancando Ollama del PATH (la app lo detendra al cerrar)",
        "Ollama iniciado por Tallyra (pid " + std::to_string(*pid) + "); se detendra al cerrar la app",
        "Ollama HTTP API lista en 127.0.0.1:11434",
        profile,
        "Preparando el modelo " + m + " (pulling manifest)...",
        "Descargando el modelo " + m + " - 50%",
        "Preparando el modelo " + m + " (success)...",
        "Modelo " + m + " listo en /api/tags; chat debe usar este si el agente pide otro",
        "Modelo activo (RAM): " + m + " extras=[]",
        "bootstrap Ollama terminado; la app continua sin reiniciar",
        "== finish_ollama_bootstrap (post extra_models del perfil)",
        std::string("/api/desktop-ui: ") + kDesktopUi,
        "probe try_mark_backend_ready: health 200 + HTML en /",
        "ollama_done=true; splash espera can_continue y luego location.replace('/')",
    };
    EXPECT_EQ(w.log(), log);
    // Exactly one pull was made, and its body names the 1b model.
    EXPECT_EQ(test::read_text(pulls), "application/json\t{\"name\":\"" + m + "\"}\n");

    launcher::shutdown_app(w.app, "test");
    EXPECT_FALSE(platform::pid_exists(*pid));
}

// Links, FIFOs or folders where Tallyra keeps its own files: the user's files
// stay as they were, nothing blocks, and the run still ends ready.
TEST(Bootstrap, PlantedOwnFilesNeitherBlockNorAreWrittenThrough) {
    // One run per planted kind; SCOPED_TRACE adds the kind's name to any failure, so the loop's
    // cases can be told apart.
    for (test::Planted what : test::kAllPlanted) {
        SCOPED_TRACE(test::planted_name(what));
        EngineWorld w;
        ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
        platform::env_set("PATH", EngineWorld::fake_dir() + ":/usr/bin:/bin");
        w.scenario({});
        test::PlantedFiles planted(w.file("user"));
        const auto ollama = w.data_dir() / "ollama";
        // The four paths the bootstrap itself writes: the active model and profile, the status
        // file and the engine log.
        for (const auto& own : {ollama / "active_model.txt", ollama / "active_profile.json",
                                w.data_dir() / "desktop_status.json", w.data_dir() / "logs" / "ollama.log"})
            planted.plant(own, what);
        Loopback backend(ready_backend);

        bootstrap_thread(w.app, static_cast<std::uint16_t>(backend.port));

        json last = w.statuses().back();
        EXPECT_EQ(last["phase"], "ready");
        EXPECT_EQ(last["ollamaDone"], true);
        EXPECT_TRUE(planted.user_files_unchanged());
        // A planted folder is only checked for leaving user files alone; for the other kinds each
        // own path must end up as the app's regular file with the expected content, showing the
        // planted object was replaced, not written through.
        if (what != test::Planted::Folder) {
            EXPECT_EQ(test::read_text(ollama / "active_model.txt"), "llama3.2:3b\n");
            EXPECT_TRUE(test::is_regular_file_here(ollama / "active_profile.json"));
            EXPECT_EQ(json::parse(test::read_text(w.data_dir() / "desktop_status.json")), last);
        }
        // Each iteration stops its engine so the next one finds 11434 quiet again.
        launcher::shutdown_app(w.app, "test");
    }
}

// Folders at both profile file paths make both writes fail; each failure must be logged with its
// path and "es una carpeta", and the run still goes on to the gate, which blocks at 6.04 GiB.
TEST(Bootstrap, ProfileFileThatCannotBeWrittenIsLogged) {
    EngineWorld w;
    w.app.settings.memory_bytes = 6.04 * GiB;
    const auto ollama = w.data_dir() / "ollama";
    std::filesystem::create_directories(ollama / "active_model.txt");
    std::filesystem::create_directories(ollama / "active_profile.json");

    bootstrap_thread(w.app, 7860);

    auto log = w.log();
    EXPECT_TRUE(contains_line(log, "no se pudo escribir " + (ollama / "active_model.txt").string() + ": es una carpeta"));
    EXPECT_TRUE(contains_line(log, "no se pudo escribir " + (ollama / "active_profile.json").string() + ": es una carpeta"));
    EXPECT_EQ(w.statuses().back()["phase"], "blocked");
}

// PATH is not pointed at the fake engine here, so the engine comes from the served archive: a
// tar.zst holding bin/ollama, plus a sha256sum.txt in "digest  name" form; 16 GiB selects
// llama3.2:3b.
TEST(Bootstrap, DownloadedEngineIsStartedAndServesThePull) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.app.settings.memory_bytes = 16 * GiB;
    const std::string pulls = w.file("pulls.log").string();
    w.scenario({{"pull_log", pulls}});

    const std::string name = "ollama-linux-amd64.tar.zst";
    std::string archive = test::build_archive(
        {test::dir_entry("bin/"), test::file_entry("bin/ollama", test::read_text(test::fake_ollama_path()), 0644)},
        test::ArchiveFormat::TarZstd);
    // The archive goes to disk only so sha256_file can hash it; that digest is what the checksum
    // list serves.
    platform::replace_file(w.file("archive").string(), archive);
    auto digest = sha256_file(w.file("archive").string());
    ASSERT_TRUE(digest.ok());
    test::FileServer files;
    files.serve("/" + name, archive);
    files.serve("/sha256sum.txt", digest.value() + "  " + name + "\n");
    w.app.settings.download_sources = {{files.url("/" + name), name, files.url("/sha256sum.txt")}};
    Loopback backend(ready_backend);

    bootstrap_thread(w.app, static_cast<std::uint16_t>(backend.port));

    auto pid = w.engine_pid();
    ASSERT_TRUE(pid);
    const std::string runtime = launcher::runtime_dir(w.app->run);
    json r = w.report();
    // The engine must run from the unpacked runtime folder, with PATH putting that folder and its
    // bin ahead of the system folders.
    EXPECT_EQ(r["argv"][0], runtime + "/bin/ollama");
    EXPECT_EQ(r["env"]["PATH"], runtime + ":" + runtime + "/bin:/usr/bin:/bin");
    EXPECT_EQ(test::read_text(pulls), "application/json\t{\"name\":\"llama3.2:3b\"}\n");
    auto log = w.log();
    EXPECT_TRUE(contains_line(log, "Ollama portable listo: " + runtime + "/bin/ollama"));
    EXPECT_TRUE(contains_line(log, "Modelo llama3.2:3b listo en /api/tags; chat debe usar este si el agente pide otro"));
    EXPECT_EQ(w.statuses().back()["phase"], "ready");
    EXPECT_EQ(w.statuses().back()["ollamaDone"], true);

    launcher::shutdown_app(w.app, "test");
    EXPECT_FALSE(platform::pid_exists(*pid));
}

// No engine on PATH, a download that 404s and a backend port nothing listens on: install fails,
// the pull is skipped, the UI probe fails, and the run still ends with ollamaDone true but at
// "loading-ui" without a backendUrl.
TEST(Bootstrap, WithoutAnyEngineTheAppOpensWithoutAi) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.app.settings.memory_bytes = 16 * GiB;
    NoDownload none(w);

    bootstrap_thread(w.app, orv::test::unused_loopback_port());

    auto log = w.log();
    EXPECT_TRUE(test::any_line_starts_with(log, "No se pudo instalar Ollama portable: "));
    EXPECT_TRUE(contains_line(log, "Omitiendo pull: API Ollama no disponible"));
    EXPECT_TRUE(test::any_line_starts_with(log, "UI aun no lista (se sigue esperando, sin mostrar el error): GET /api/health error: "));
    EXPECT_EQ(log.back(), "ollama_done=true; splash espera can_continue y luego location.replace('/')");
    // No status may mention a model, since no pull was attempted.
    for (const auto& s : shown(w)) EXPECT_EQ(s.message.find("el modelo"), std::string::npos) << s;
    auto st = shown(w);
    ASSERT_GE(st.size(), 2u);
    // The warning must be the status just before the final "loading-ui" one.
    EXPECT_EQ(st[st.size() - 2], (Shown{"warning", "No se pudo descargar Ollama. La app abrira sin IA.", -1}));
    json last = w.statuses().back();
    EXPECT_EQ(last, json({{"phase", "loading-ui"}, {"message", "Cargando la aplicación..."}, {"percent", -1},
                          {"backendUrl", nullptr}, {"canContinue", false}, {"ollamaDone", true}}));
    EXPECT_FALSE(w.engine_pid());
}

TEST(Bootstrap, EngineThatNeverAnswersSkipsPullsAndIsStoppedAtExit) {
    EngineWorld w;
    w.app.settings.pacing.divisor = 50;  // 40 probes that all fail
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.app.settings.memory_bytes = 16 * GiB;
    platform::env_set("PATH", EngineWorld::fake_dir() + ":/usr/bin:/bin");
    // With "listen" false the engine process starts but the API wait times out; the process must
    // still be alive after the bootstrap and end only at shutdown.
    w.scenario({{"listen", false}});
    Loopback backend(ready_backend);

    bootstrap_thread(w.app, static_cast<std::uint16_t>(backend.port));

    auto log = w.log();
    auto at = std::find(log.begin(), log.end(), "Ollama arranco pero /api/tags no respondio a tiempo");
    ASSERT_NE(at, log.end());
    // The skip line must come directly after the timeout line.
    EXPECT_EQ(*(at + 1), "Omitiendo pull: API Ollama no disponible");
    for (const auto& s : shown(w)) EXPECT_NE(s.phase, "downloading") << s;
    EXPECT_EQ(w.statuses().back()["ollamaDone"], true);
    EXPECT_EQ(w.statuses().back()["phase"], "ready");

    auto pid = w.engine_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(platform::pid_exists(*pid));
    launcher::shutdown_app(w.app, "test");
    EXPECT_FALSE(platform::pid_exists(*pid));
}

// The shutdown flag is raised from inside the 404 handler, so it goes up while the download is
// under way.
TEST(Bootstrap, ShutdownDuringEnsurePublishesNothingMore) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.app.settings.memory_bytes = 16 * GiB;
    // Shutdown begins while the download is under way.
    NoDownload none(w, [&] { w.app->shutdown.store(true); });

    bootstrap_thread(w.app, orv::test::unused_loopback_port());

    // The failure is logged, but not shown: the splash keeps what it showed.
    EXPECT_EQ(shown(w).back(), (Shown{"downloading", "Descargando Ollama (motor de IA portatil)...", -1}));
    // rfind(prefix, 0) == 0 holds only when the last log line starts with the prefix.
    EXPECT_EQ(w.log().back().rfind("No se pudo instalar Ollama portable: ", 0), 0u) << w.log().back();
}

// SIGTERM while a model arrives: shutdown stops the engine, the pull breaks,
// and nothing may then claim that the start-up finished.
TEST(Bootstrap, ShutdownDuringAPullPublishesNothingMore) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.app.settings.memory_bytes = 16 * GiB;
    platform::env_set("PATH", EngineWorld::fake_dir() + ":/usr/bin:/bin");
    // 100 progress lines (completed 1 to 100 of 100) at 100 ms each, then success: about ten
    // seconds of pulling, enough for the test to shut down in the middle.
    json lines = json::array();
    for (int i = 1; i <= 100; ++i)
        lines.push_back(json{{"status", "pulling"}, {"total", 100}, {"completed", i}}.dump());
    lines.push_back(R"({"status":"success"})");
    w.scenario({{"pulls", {{"default", {{"lines", lines}, {"line_delay_ms", 100}}}}}});
    Loopback backend(ready_backend);  // ready all along: nothing else would hold "ready" back

    // The bootstrap runs on its own thread so this one can watch the status and shut down while
    // the pull is running.
    std::thread boot([&] { bootstrap_thread(w.app, static_cast<std::uint16_t>(backend.port)); });
    // Waits up to 60000 ms for a 3b progress message, so the pull is known to be in progress
    // before shutdown.
    ASSERT_TRUE(test::wait_until([&] {
        return launcher::current_status_copy(w.app).message.rfind("Descargando el modelo llama3.2:3b - ", 0) == 0;
    }, 60000));
    launcher::shutdown_app(w.app, "SIGTERM");
    // The count at shutdown; after the join not one more status may have been published.
    const std::size_t published_by_then = w.statuses().size();
    boot.join();

    EXPECT_EQ(w.statuses().size(), published_by_then);
    auto last = w.statuses().back();
    EXPECT_EQ(last["phase"], "downloading");
    EXPECT_EQ(last["ollamaDone"], false);
    auto file = json::parse(test::read_text(w.data_dir() / "desktop_status.json"));
    EXPECT_EQ(file, last);
    auto log = w.log();
    EXPECT_FALSE(test::any_line_starts_with(log, "bootstrap Ollama terminado"));
    EXPECT_FALSE(test::any_line_starts_with(log, "ollama_done=true"));
}

// Shutdown raised before the call: no status and no log line at all.
TEST(Bootstrap, ShutdownBeforeStartDoesNothing) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.app->shutdown.store(true);
    bootstrap_thread(w.app, 7860);
    EXPECT_TRUE(w.statuses().empty());
    EXPECT_TRUE(w.log().empty());
}

// The main pull sends one progress line then an error; moondream's output uses CRLF with an empty
// line and a non-JSON line before success, and both must be passed over without a status.
TEST(Bootstrap, ExtraModelIsPulledAlsoWhenTheMainPullFails) {
    // Only the expenses product's configuration has a tier with an extra model.
    EngineWorld w(launcher::pennaro_product());
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.app.settings.memory_bytes = 16 * GiB;
    platform::env_set("PATH", EngineWorld::fake_dir() + ":/usr/bin:/bin");
    const std::string pulls = w.file("pulls.log").string();
    w.scenario({{"pull_log", pulls},
                {"pulls",
                 {{"llama3.2:3b", {{"lines", {R"({"status":"pulling","total":10,"completed":1})", R"({"error":"no space"})"}}}},
                  {"moondream", {{"crlf", true}, {"lines", {"", "not json", R"({"status":"success"})"}}}}}}});

    bootstrap_thread(w.app, orv::test::unused_loopback_port());

    auto st = shown(w);
    auto from = std::find(st.begin(), st.end(),
                          Shown{"downloading", "Descargando el modelo llama3.2:3b (solo la primera vez)...", -1});
    ASSERT_NE(from, st.end());
    // Drops the "Descargando el modelo" start status and the final status, leaving what the two
    // pulls showed.
    std::vector<Shown> tail(from + 1, st.end() - 1);
    std::vector<Shown> expected = {
        {"downloading", "Descargando el modelo llama3.2:3b - 10%", 10},
        {"downloading", "Descargando componente de IA moondream...", -1},
        {"downloading", "Preparando el modelo moondream (success)...", -1},
        {"downloading", "Componente moondream listo.", 100},
    };
    EXPECT_EQ(tail, expected);
    auto log = w.log();
    // The failed main model gets no "listo" line, yet the active-model line lists moondream, and
    // the extra's ready line comes after it.
    EXPECT_FALSE(test::any_line_starts_with(log, "Modelo llama3.2:3b listo"));
    auto active = std::find(log.begin(), log.end(), "Modelo activo (RAM): llama3.2:3b extras=[\"moondream\"]");
    ASSERT_NE(active, log.end());
    EXPECT_TRUE(std::find(active, log.end(), "Modelo adicional 'moondream' listo.") != log.end());
    // Both pulls were made, the main model first.
    EXPECT_EQ(test::lines_of(test::read_text(pulls)),
              (std::vector<std::string>{"application/json\t{\"name\":\"llama3.2:3b\"}",
                                        "application/json\t{\"name\":\"moondream\"}"}));
}

TEST(FinishOllamaBootstrap, CombinesTheRecordWithTheBackendProbe) {
    // One start state: `before` edits the status, `expected` is the status finish_ollama_bootstrap
    // must leave last; `backend_ready` is not read by the loop.
    struct Case {
        std::string name;
        std::function<void(launcher::DesktopStatus&)> before;
        bool backend_ready;
        json expected;
        };
    // A backendUrl set beforehand that nothing listens on; the second case expects it kept as is.
    const std::string set_url = "http://127.0.0.1:9/";
    std::vector<Case> cases = {
        {"blocked stays blocked, nothing probed",
         [](launcher::DesktopStatus& s) {
             // Blocked: canContinue set true is expected to come out false, the phase stays
             // blocked, nothing is logged and exactly one status is added.
             s.phase = "blocked";
             s.message = "b";
             s.canContinue = true;
         },
         true,
         {{"phase", "blocked"}, {"message", "b"}, {"percent", -1}, {"backendUrl", nullptr}, {"canContinue", false}, {"ollamaDone", false}}},
        {"marked ready earlier keeps its address",
         [&](launcher::DesktopStatus& s) {
             // An address and canContinue set earlier win over the failing probe: the result is
             // "ready" with that URL, and backendError does not appear in it.
             s.phase = "warning";
             s.backendUrl = set_url;
             s.canContinue = true;
             s.backendError = "x";
         },
         false,
         {{"phase", "ready"}, {"message", "Abriendo la aplicación..."}, {"percent", 100}, {"backendUrl", set_url},
          {"canContinue", true}, {"ollamaDone", true}}},
        {"not ready waits with the neutral text",
         [](launcher::DesktopStatus& s) {
             // Neither address nor canContinue set: the probe fails, the status becomes
             // "loading-ui" with the neutral text, and the error is only logged.
             s.phase = "warning";
             s.backendError = "x";
         },
         false,
         {{"phase", "loading-ui"}, {"message", "Cargando la aplicación..."}, {"percent", -1}, {"backendUrl", nullptr},
          {"canContinue", false}, {"ollamaDone", true}}},
    };
    for (const auto& c : cases) {
        EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
        std::uint16_t port = orv::test::unused_loopback_port();
        // change_status applies `before` and publishes it, so the count taken next is the
        // baseline.
        launcher::change_status(w.app, c.before);
        auto before_count = w.statuses().size();
        launcher::finish_ollama_bootstrap(w.app, port);
        auto st = w.statuses();
        ASSERT_GT(st.size(), before_count) << c.name;
        EXPECT_EQ(st.back(), c.expected) << c.name;
        auto log = w.log();
        // The log checks are picked by the case name's prefix, so renaming a case changes which
        // checks run.
        if (c.name.rfind("blocked", 0) == 0) {
            EXPECT_TRUE(log.empty());
            EXPECT_EQ(st.size(), before_count + 1);
        } else if (c.name.rfind("not ready", 0) == 0) {
            EXPECT_TRUE(test::any_line_starts_with(
                log, "UI aun no lista (se sigue esperando, sin mostrar el error): GET /api/health error: "));
        } else {
            EXPECT_FALSE(test::any_line_starts_with(log, "UI aun no lista"));
        }
    }
}

}  // namespace
}  // namespace orv::engine
