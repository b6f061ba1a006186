// Pennaro's engine bootstrap with the fake engine on the engine's ports: a
// downloaded engine started on a spare port, recorded as owned and stopped on
// that port; an engine found answering, used and never stopped; a copy from
// an earlier run that never answers; the wait for the engine's API; and a
// shutdown that begins while the engine starts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "editions/expenses/bootstrap.hpp"
#include "editions/expenses/engine_start.hpp"
#include "engine/detect.hpp"
#include "engine/unfinished.hpp"
#include "launcher/config.hpp"
#include "launcher/engine_endpoint.hpp"
#include "platform/local_ports.hpp"
#include "tests/editions/expenses/pennaro_support.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/staging_folders.hpp"

namespace orv::expenses {
namespace {

namespace fs = std::filesystem;
using test::json;

// Tests the engine side of Pennaro's bootstrap with the fake engine on fixed loopback ports. Some
// tests run `bootstrap_thread` to completion on the test thread, then inspect statuses, the log,
// the owned pid file and the fake engine's report, and finally call `shutdown_app` to check what
// is stopped. Others call `spawn_ollama_serve`, `register_owned_ollama` and `wait_ollama_api`
// directly to check one step. The fixture filters the stop-related log lines. `PlantedOwnFiles`
// repeats a bootstrap with links, FIFOs or folders planted where Pennaro writes its files.
// `CutShort` starts later runs on new headless shells in the same data folder and shuts them down
// when the test ends.
class Engine : public test::PennaroTest {
protected:
    std::uint16_t backend_port = test::free_port();  // no backend: the finish step waits for the UI

    // The lines of the log that concern stopping processes, in order.
    std::vector<std::string> stop_lines() const {
        // Keeps lines that start with either prefix; `rfind(prefix, 0)` only matches at position
        // 0.
        std::vector<std::string> out;
        for (const auto& l : log())
            if (l.rfind("shutdown_app", 0) == 0 || l.rfind("kill_ollama_child", 0) == 0) out.push_back(l);
        return out;
    }
    std::string stop_wait_line(pid_t pid, std::uint16_t port) const {
        const std::string p = std::to_string(pid);
        for (const auto& l : log())
            if (l.rfind("kill_ollama_child: pid=" + p, 0) == 0) return l;
        return "";
    }
};

TEST_F(Engine, ADownloadedEngineRunsOnTheSparePortAsThisRunsOwnUntilShutdown) {
    auto release = release_server();
    release->publish(launcher::engine_archive_name(), test::engine_archive());
    scenario(json::object());
    // The app learns the spare engine port before `bootstrap_thread` receives the same number.
    app->engine_port.register_port(11435);  // as the setup hook does when 11434 is held

    // Runs on the test thread and returns before the checks, so every status and file below is
    // final.
    bootstrap_thread(*app, 11435, backend_port, false);

    auto pid = recorded_engine();
    ASSERT_TRUE(pid) << test::read_text(data_dir() / "logs" / "ollama.log");
    const std::string n = std::to_string(*pid);
    // An exact match, so the file may hold no newline or other text.
    EXPECT_EQ(test::read_text(owned_pid()), n) << "the pid's digits only";
    json report = engine_report();
    EXPECT_EQ(report["pid"], *pid);
    // The engine runs in a process group of its own, with the group id equal to its pid.
    EXPECT_EQ(report["pgid"], *pid) << "a process group of its own";
    EXPECT_EQ(report["cwd"], (ollama_dir() / "bin").string());
    EXPECT_EQ(report["argv"][1], "serve");
    // The engine is told to listen on the spare port 11435, not on 11434.
    EXPECT_EQ(report["env"]["OLLAMA_HOST"], "127.0.0.1:11435");
    EXPECT_EQ(report["env"]["OLLAMA_MODELS"], (ollama_dir() / "models").string());

    const std::vector<std::string> shown{
        "ollama|-1|Verificando el motor de IA (Ollama)...",
        "download|-1|Descargando Ollama (copia portable)...",
        "download|-1|Descargando Ollama con curl...",
        "extract|0|Extrayendo Ollama...",
        "extract|-1|Extrayendo Ollama (1 archivos)...",
        "extract|100|Extrayendo Ollama — 100%",
        "start|-1|Iniciando el servicio de IA...",
        "downloading|-1|Preparando el modelo llama3.2:3b (pulling manifest)...",
        "downloading|50|Descargando el modelo llama3.2:3b — 50%",
        "downloading|-1|Preparando el modelo llama3.2:3b (success)...",
        "downloading|-1|Preparando el modelo moondream (pulling manifest)...",
        "downloading|50|Descargando el modelo moondream — 50%",
        "downloading|-1|Preparando el modelo moondream (success)...",
        "downloading|100|Componente moondream listo.",
        "loading-ui|-1|Cargando la aplicación...",
    };
    // The trail is compared whole, so an extra, missing or reordered status fails the test.
    EXPECT_EQ(status_trail(), shown);
    auto last = statuses().back();
    EXPECT_EQ(last["ollamaDone"], true);
    EXPECT_EQ(last.contains("backendError"), false);
    for (const char* line : {"Ollama portable listo en http://127.0.0.1:11435",
                             "Modelo llama3.2:3b listo (perfil Completo); chat debe usar este si el agente pide otro",
                             "Modelo adicional 'moondream' listo.",
                             "extra_models terminado; entrando a finish_ollama_bootstrap",
                             "== finish_ollama_bootstrap (post extra_models)",
                             "ollama_done=true; splash espera can_continue y luego location.replace('/')"})
        EXPECT_TRUE(log_has(line)) << line;
    EXPECT_TRUE(log_has("Ollama portable iniciado por esta instancia (pid=" + n + ")"));
    EXPECT_EQ(test::read_text(ollama_dir() / "active_model.txt"), "llama3.2:3b");

    launcher::shutdown_app(*app, "prueba");
    const std::string waited = stop_wait_line(*pid, 11435);
    // Either outcome is accepted. The engine may end after the wait and leave the port free to
    // bind, or be found already dead.
    EXPECT_TRUE(waited == "kill_ollama_child: pid=" + n + " terminado; puerto Some(11435) sin listener y enlazable" ||
                waited == "kill_ollama_child: pid=" + n + " muerto; se cierra sin esperar el puerto Some(11435)")
        << waited;
    // Only the stop-related lines are compared, in this exact order from the shutdown reason to
    // the final summary.
    EXPECT_EQ(stop_lines(), (std::vector<std::string>{
                                "shutdown_app: prueba",
                                "kill_ollama_child: terminando Ollama iniciado por esta app (pid=" + n + ")",
                                waited,
                                "kill_ollama_child: OK",
                                "shutdown_app: procesos propios terminados y puertos liberados",
                            }));
    EXPECT_FALSE(platform::pid_exists(*pid));
    EXPECT_FALSE(fs::exists(owned_pid()));
    EXPECT_FALSE(recorded_engine());
}

TEST_F(Engine, AnEngineAlreadyAnsweringIsUsedAndNeverStopped) {
    const fs::path pulls = home.root / "pulls.log";
    scenario({{"pull_log", pulls.string()}});
    // The foreign engine is started by the test, not by the app, so the app has no record of it.
    test::OwnedChild foreign;
    {
        platform::SpawnOptions o;
        o.argv = {test::fake_engine_path(), "serve"};
        o.extra_env = {{"OLLAMA_HOST", "127.0.0.1:11434"}};
        o.null_stdio = true;
        auto child = platform::spawn_process(o);
        ASSERT_TRUE(child) << child.error();
        foreign.pid = child->pid;
    }
    // Bootstrap starts only once this engine answers its API on 11434.
    ASSERT_TRUE(test::wait_until([] { return engine::ollama_api_ok(launcher::EngineEndpoint{11434}); }));
    // An earlier run's file: this run neither reads nor removes it.
    fs::create_directories(ollama_dir());
    std::ofstream(owned_pid()) << "4321";
    app->engine_port.register_port(11434);

    bootstrap_thread(*app, 11434, backend_port, true);
    EXPECT_TRUE(log_has("Usando Ollama ya en marcha en http://127.0.0.1:11434 (no se registra PID propio)"));
    // No `start` status at all: an engine that already answers is used without starting one.
    for (const auto& s : statuses()) EXPECT_NE(s["phase"], "start");
    EXPECT_FALSE(recorded_engine());
    EXPECT_EQ(test::lines_of(test::read_text(pulls)).size(), 2u) << "the main model and moondream";
    EXPECT_EQ(statuses().back()["ollamaDone"], true);

    launcher::shutdown_app(*app, "prueba");
    // No `kill_ollama_child` line, and the foreign process still runs: shutdown stops only what
    // this run recorded.
    EXPECT_FALSE(log_has_prefix("kill_ollama_child"));
    EXPECT_TRUE(platform::pid_exists(foreign.pid));
    EXPECT_EQ(test::read_text(owned_pid()), "4321");
}

TEST_F(Engine, ACopyFromAnEarlierRunThatNeverAnswersEndsInAWarningAndStaysOwned) {
    // Every `/api/tags` request gets a 503, so the started engine never counts as ready.
    scenario({{"tags_status", 503}});
    fs::create_directories(ollama_dir());
    fs::copy_file(test::fake_engine_path(), ollama_dir() / "ollama");  // the macOS layout
    app->engine_port.register_port(11435);

    bootstrap_thread(*app, 11435, backend_port, false);
    // The existing copy is started as it is, without any download.
    for (const auto& s : statuses()) EXPECT_NE(s["phase"], "download") << "nothing is downloaded";
    auto trail = status_trail();
    ASSERT_GE(trail.size(), 3u);
    EXPECT_EQ(trail[1], "start|-1|Iniciando el servicio de IA...");
    auto last = statuses().back();
    EXPECT_EQ(last["phase"], "warning");
    EXPECT_EQ(last["percent"], -1);
    EXPECT_EQ(last["message"], "Ollama no respondio a tiempo. Revise logs/ollama.log.");
    EXPECT_EQ(last["backendError"], "Ollama no respondio a tiempo. Revise logs/ollama.log.");
    EXPECT_EQ(last["ollamaDone"], false);
    EXPECT_TRUE(log_has("Ollama portable no respondio a /api/tags"));
    EXPECT_TRUE(log_has("ollama_done=false; el fallo no se publica como 100%"));

    // It keeps running and recorded until shutdown stops it.
    auto pid = recorded_engine();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(platform::pid_exists(*pid));
    EXPECT_EQ(test::read_text(owned_pid()), std::to_string(*pid));
    launcher::shutdown_app(*app, "prueba");
    EXPECT_FALSE(platform::pid_exists(*pid));
    EXPECT_FALSE(fs::exists(owned_pid()));
}

// Links, FIFOs or folders where Pennaro keeps its own files: the user's files
// stay as they were, nothing blocks, the engine is started, recorded and
// stopped at exit as usual.
class PlantedOwnFiles : public Engine, public ::testing::WithParamInterface<test::Planted> {};

TEST_P(PlantedOwnFiles, NeitherBlockNorAreWrittenThroughAndTheEngineIsStillStoppedAtExit) {
    const test::Planted what = GetParam();
    test::PlantedFiles planted(home.root / "user");
    // Each file Pennaro writes gets the planted object in its place, under a user folder that must
    // stay unchanged.
    for (const auto& own : {owned_pid(), ollama_dir() / "active_model.txt", ollama_dir() / "active_profile.json",
                            data_dir() / "desktop_status.json", log_file()})
        planted.plant(own, what);
    scenario(json::object());
    fs::copy_file(test::fake_engine_path(), ollama_dir() / "ollama");
    app->engine_port.register_port(11435);

    // Writes the active profile before bootstrap, so `active_profile.json` is written through its
    // planted path too.
    launcher::write_active_profile(app->run, launcher::choose_profile(app->run), false);
    bootstrap_thread(*app, 11435, backend_port, false);

    auto pid = recorded_engine();
    ASSERT_TRUE(pid);
    EXPECT_EQ(statuses().back()["ollamaDone"], true);
    // A planted folder can't be read as text, so the content checks run only for the other kinds.
    if (what != test::Planted::Folder) {
        EXPECT_EQ(test::read_text(owned_pid()), std::to_string(*pid));
        EXPECT_EQ(test::read_text(ollama_dir() / "active_model.txt"), "llama3.2:3b");
        EXPECT_TRUE(test::is_regular_file_here(ollama_dir() / "active_profile.json"));
        EXPECT_EQ(json::parse(test::read_text(data_dir() / "desktop_status.json")), statuses().back());
    }
    launcher::shutdown_app(*app, "prueba");
    EXPECT_FALSE(platform::pid_exists(*pid));
    // `symlink_status` inspects the link itself, not its target. After shutdown, something is left
    // at `owned_pid()` only in the folder case.
    EXPECT_EQ(fs::exists(fs::symlink_status(owned_pid())), what == test::Planted::Folder);
    EXPECT_TRUE(planted.user_files_unchanged());
}

// `planted_id` turns each planted kind into the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Pennaro, PlantedOwnFiles, ::testing::ValuesIn(test::kAllPlanted),
                         [](const ::testing::TestParamInfo<test::Planted>& info) {
                             return test::planted_id(info.param);
                         });

TEST_F(Engine, AnOwnedPidFileThatCannotBeWrittenIsLoggedAndTheEngineStaysOwned) {
    scenario(json::object());
    // A folder where the pid file goes, so writing the pid file fails.
    fs::create_directories(owned_pid());
    auto child = spawn_ollama_serve(test::fake_engine_path(), 11435, (ollama_dir() / "models").string());
    ASSERT_TRUE(child) << child.error();

    EXPECT_TRUE(register_owned_ollama(*app, child->pid, 11435));
    EXPECT_TRUE(log_has("no se pudo escribir " + owned_pid().string() + ": es una carpeta"));
    EXPECT_EQ(recorded_engine(), child->pid);
    launcher::shutdown_app(*app, "prueba");
    EXPECT_FALSE(platform::pid_exists(child->pid));
}

TEST_F(Engine, TheWaitForTheApiEndsAtTheFirstAnswer) {
    const fs::path tags = home.root / "tags.log";
    // The fake engine answers `/api/tags` successfully from its third request on and logs each
    // request to `tags.log`.
    scenario({{"tags_ok_from", 3}, {"tags_log", tags.string()}});
    auto child = spawn_ollama_serve(test::fake_engine_path(), 11435, (ollama_dir() / "models").string());
    ASSERT_TRUE(child) << child.error();
    test::OwnedChild engine{child->pid};
    // Waits until the port accepts connections, so every probe reaches the engine itself.
    ASSERT_TRUE(test::wait_until([] { return !platform::loopback_connection_refused(11435); }));
    EXPECT_TRUE(wait_ollama_api(*app, child->pid, 11435));
    // Three logged requests show the wait stopped at the first successful one, without probing
    // again.
    EXPECT_EQ(test::lines_of(test::read_text(tags)).size(), 3u);
    EXPECT_TRUE(fs::is_directory(ollama_dir() / "models"));
}

TEST_F(Engine, AnEngineStartedOnceShutdownHasBegunIsStoppedAndNeverRecorded) {
    scenario(json::object());
    auto child = spawn_ollama_serve(test::fake_engine_path(), 11435, (ollama_dir() / "models").string());
    ASSERT_TRUE(child) << child.error();
    // Shutdown happens before registration, so registration must refuse the child.
    launcher::shutdown_app(*app, "prueba");

    // The refused child is stopped, recorded nowhere and never announced as started.
    EXPECT_FALSE(register_owned_ollama(*app, child->pid, 11435));
    EXPECT_FALSE(platform::pid_exists(child->pid));
    EXPECT_FALSE(recorded_engine());
    EXPECT_FALSE(fs::exists(owned_pid()));
    const std::string n = std::to_string(child->pid);
    EXPECT_TRUE(log_has("kill_ollama_child: terminando Ollama iniciado por esta app (pid=" + n + ")"));
    EXPECT_TRUE(log_has("kill_ollama_child: OK"));
    EXPECT_FALSE(log_has_prefix("Ollama portable iniciado por esta instancia"));
}

// An engine that cannot take its port (a foreign program holds it and never
// answers) ends at once: the wait ends with it instead of probing the foreign
// program for half a minute, and nothing is left recorded.
TEST_F(Engine, TheWaitEndsWhenTheStartedEngineHasEnded) {
    // `SOCK_CLOEXEC` keeps the spawned engine from inheriting this socket. The engine's own bind
    // on 11435 then fails while this listener, which never accepts, holds the port.
    int foreign = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(11435);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(foreign, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "11435 in use outside the test";
    ASSERT_EQ(::listen(foreign, 16), 0);
    scenario(json::object());
    auto child = spawn_ollama_serve(test::fake_engine_path(), 11435, (ollama_dir() / "models").string());
    ASSERT_TRUE(child) << child.error();
    // The engine is registered and has a pid file before the wait, so the checks after it show the
    // wait's own cleanup.
    ASSERT_TRUE(register_owned_ollama(*app, child->pid, 11435));
    ASSERT_TRUE(fs::exists(owned_pid()));

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_ollama_api(*app, child->pid, 11435));
    // Twenty seconds allows well below the full probing time, so passing shows the wait ended with
    // the engine's exit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20)) << "the wait probed on";
    EXPECT_FALSE(recorded_engine());
    EXPECT_FALSE(fs::exists(owned_pid()));
    EXPECT_FALSE(platform::pid_exists(child->pid));
    // The fake engine exits with status 1 when it can't take its port.
    EXPECT_TRUE(log_has("Ollama portable termino por su cuenta: exit status: 1"));
    ::close(foreign);
}

}  // namespace
}  // namespace orv::expenses

namespace orv::expenses {
namespace {

// The engine first, then ten libraries: an unpacking cut short after the
// engine leaves a copy whose engine starts and answers all the same.
std::string engine_then_libraries() {
    // The engine entry comes first, so an unpacking cut short after it still leaves a runnable
    // `bin/ollama`.
    std::vector<test::ArchiveEntry> entries{test::dir_entry("bin/"),
                                            test::file_entry("bin/ollama", test::fake_engine_bytes(), 0755)};
    for (int i = 0; i < 10; ++i)
        entries.push_back(test::file_entry("lib/ollama/lib" + std::to_string(i) + ".so",
                                           std::string(64 * 1024, static_cast<char>('a' + i))));
    // A gzip tar, unlike the zstd one that `engine_archive()` provides elsewhere.
    return test::build_archive(entries, test::ArchiveFormat::TarGz);
}

class CutShort : public Engine {
protected:
    // Later runs in the same data folder, each on a shell of its own.
    std::vector<std::unique_ptr<test::LazyApp>> later;
    shell::HeadlessShell* later_shell = nullptr;

    // Shuts down each later run and waits up to 60000 ms for its tasks to finish, so none outlives
    // the fixture.
    ~CutShort() override {
        for (auto& run : later) {
            launcher::shutdown_app(**run, "fin de la prueba");
            test::wait_until([&] { return (*run)->tasks_running.load() == 0; }, 60000);
        }
    }

    // A new app on a new headless shell, with the first app's settings but only the given download
    // source.
    launcher::App& relaunch(const launcher::DownloadSource& source) {
        later_shell = test::keep_until_exit(new shell::HeadlessShell());
        auto run = std::make_unique<test::LazyApp>(*later_shell, pennaro_composition(), launcher::pennaro_product());
        run->keep_alive = true;
        run->settings = app.settings;
        run->settings.download_sources = {source};
        later.push_back(std::move(run));
        return **later.back();
    }
};

// An unpacking that never finished, then the next run: it must not start
// what the first left, but download again, unpack whole and finish.
TEST_F(CutShort, TheNextRunClearsTheCopyDownloadsAgainAndFinishes) {
    auto release = release_server();
    const std::string name = launcher::engine_archive_name();
    const std::string good = engine_then_libraries();
    scenario(json::object());
    struct Row {
        std::string what;
        std::function<void()> first_run;
        bool copy_left;  // the first run left a copy behind, apart
    };
    const std::vector<Row> rows{
        {"launcher killed while unpacking",
         [&] {
             // The archive as the download left it, and the unpacking killed at its 8th entry.
             fs::create_directories(download_dir());
             (void)platform::replace_file((download_dir() / name).string(), good);
             auto probe = platform::run_command({PENNARO_UNPACK_PROBE, (download_dir() / name).string(),
                                                 ollama_dir().string()},
                                                {.bound = test::kProgramStepLimit});
             ASSERT_TRUE(probe);
             // `exit_code` -1 with the probe's stderr shown: the probe ended by a signal, not by a
             // normal exit.
             ASSERT_EQ(probe->exit_code, -1) << "ended by its signal: " << probe->err;
         },
         true},
        {"truncated archive",
         [&] {
             // Half the archive, so the first run's download or unpacking fails.
             release->publish(name, good.substr(0, good.size() / 2));
             app->engine_port.register_port(11435);
             bootstrap_thread(*app, 11435, backend_port, false);
             // The first run's failure is published with this message.
             EXPECT_EQ(statuses().back()["message"], "No se pudo descargar Ollama. Revise logs/ollama.log.");
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from an empty data folder, so nothing from the previous row remains.
        fs::remove_all(data_dir());
        row.first_run();
        // Neither first run leaves an installed `bin` folder.
        EXPECT_FALSE(fs::exists(ollama_dir() / "bin"));
        // Only the killed unpacking leaves a staging copy apart from the install folder.
        EXPECT_EQ(!test::staging_folders(ollama_dir()).empty(), row.copy_left);
        EXPECT_FALSE(recorded_engine());

        const int hits_before = release->hits(test::TlsRelease::kFolder + name);
        // The whole archive again, for the next run to download.
        release->publish(name, good);
        launcher::App& next = relaunch(release->source(name));
        // A port of its own, 11436, separate from the 11435 used by the first run's bootstrap.
        next.engine_port.register_port(11436);
        bootstrap_thread(next, 11436, backend_port, false);

        EXPECT_EQ(release->hits(test::TlsRelease::kFolder + name), hits_before + 1) << "downloaded again";
        // The cleanup message is logged only when a staging copy was left to remove.
        EXPECT_EQ(test::log_has(log_file(), "Extraccion de Ollama sin terminar; copia incompleta eliminada"),
                  row.copy_left);
        // Every library arrives whole, at 65536 bytes each.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(fs::file_size(ollama_dir() / "lib" / "ollama" / ("lib" + std::to_string(i) + ".so")),
                      64u * 1024u);
        // No staging folder remains after the finished run.
        EXPECT_EQ(test::staging_folders(ollama_dir()), std::set<std::string>{});
        EXPECT_TRUE(log_has("Ollama portable listo en http://127.0.0.1:11436"));
        EXPECT_TRUE(log_has("ollama_done=true; splash espera can_continue y luego location.replace('/')"));
        EXPECT_EQ(test::emitted_statuses(*later_shell).back()["ollamaDone"], true);
        // Stops this row's run before the next row removes the data folder.
        launcher::shutdown_app(next, "siguiente caso");
    }
}

}  // namespace
}  // namespace orv::expenses
