// Chorvin's engine bootstrap with the fake engine on the engine's port: the
// ownership file, the adoption rows, the start attempts with their
// environments, the models and the memory gate.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "editions/brand/bootstrap.hpp"
#include "editions/brand/serve.hpp"
#include "engine/unfinished.hpp"
#include "tests/editions/brand/brand_support.hpp"
#include "tests/engine/archive_builder.hpp"
#include "tests/support/file_server.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/sha256_hex.hpp"
#include "tests/support/staging_folders.hpp"
#include "tests/support/planted_files.hpp"

namespace {

using namespace orv;
using test::BrandWorld;
using test::json;

// Each test gets a fresh BrandWorld and a loopback backend whose /api/health answers 200, and
// first waits until nothing serves the engine port 11434. leftovers is declared last, so its
// handles are destroyed before backend and w.
class BrandBootstrap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(test::wait_until(test::engine_port_quiet, 60000)) << "something serves 11434"; }

    BrandWorld w;
    // The backend as far as the engine bootstrap cares: /api/health answers 200.
    test::LoopbackServer backend{[](httplib::Server& s) {
        s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    }};

    // The fake engine as an earlier run left it: detached, on the engine port.
    pid_t leftover_engine(json scenario) {
        // The scenario is written before the engine starts, so the engine runs with it. The
        // Detached handle is kept in leftovers for the fixture's life.
        w.scenario(scenario);
        pid_t pid = test::start_detached({test::fake_ollama_path(), "serve"});
        leftovers.push_back(std::make_unique<test::Detached>(pid));
        return pid;
    }
    // Writes the text as given, after creating the engine folder. With an age, both access and
    // modification times are set that far back, so the file looks older than a process started
    // just now.
    void write_owned_pid(const std::string& text, std::optional<std::chrono::hours> age = std::nullopt) {
        std::filesystem::create_directories(w.ollama_dir());
        platform::replace_file(w.owned_pid().string(), text);
        if (age) {
            const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - *age);
            utimbuf times{t, t};
            ::utime(w.owned_pid().c_str(), &times);
        }
    }
    // Runs the whole bootstrap on the calling thread; the tests read the log and statuses after it
    // returns.
    void run_bootstrap() { brand::bootstrap_thread(w.app(), backend.port); }

    std::vector<std::unique_ptr<test::Detached>> leftovers;
};

// Makes the fake engine's model list name llama3.2:3b, so no pull is needed.
const json kModelListed = {{"tags_body", R"({"models":[{"name":"llama3.2:3b","model":"llama3.2:3b"}]})"}};

// Accepted: surrounding spaces, tabs, CR and LF, one leading '+', and the full 32-bit range from 0
// to 4294967295. Refused: a minus sign, trailing or inner characters, empty or blank text,
// 4294967296 (one past the range), a lone or doubled '+', and a non-ASCII byte. The "\xff" "42"
// pair is split because "\xff42" would be read as one hex escape.
TEST(OwnedPidFile, Parsing) {
    struct Row {
        std::string text;
        std::optional<std::uint32_t> pid;
    } rows[] = {
        {"4242\n", 4242},       {"  4242  ", 4242},     {"+4242", 4242},       {"\t4242\r\n", 4242},
        {"4294967295", 4294967295u},                    {"0", 0u},             {"-4242", std::nullopt},
        {"4242x", std::nullopt}, {"", std::nullopt},    {"  \n", std::nullopt}, {"4294967296", std::nullopt},
        {"+", std::nullopt},     {"42 42", std::nullopt}, {"++42", std::nullopt}, {"\xff" "42", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(brand::parse_owned_pid(r.text), r.pid) << "[" << r.text << "]";
}

TEST_F(BrandBootstrap, ForeignEngineAnsweringIsUsedAndNeverOwned) {
    w.scenario(kModelListed);
    // The engine is the test's own child, started before the bootstrap, so the bootstrap finds it
    // already answering and must not take it over.
    test::TestChild foreign = test::start_program({test::fake_ollama_path(), "serve"});
    ASSERT_TRUE(test::wait_until([] { return !test::engine_port_quiet(); }));

    run_bootstrap();
    auto log = w.log();
    const std::vector<std::string> want = {
        "== Chorvin: preparando el motor de IA (Ollama portable) ==",
        "Ollama de sistema ya escuchaba en 11434; no se detendrá al salir.",
        "Servicio Ollama disponible (API HTTP).",
    };
    // The three lines must follow one another exactly from the heading on; earlier log lines are
    // ignored.
    auto from = std::find(log.begin(), log.end(), want[0]);
    ASSERT_NE(from, log.end());
    EXPECT_EQ(std::vector<std::string>(from, from + 3), want);
    EXPECT_TRUE(w.log_has("Modelo 'llama3.2:3b' ya estaba descargado."));
    EXPECT_FALSE(w.owned());
    EXPECT_FALSE(std::filesystem::exists(w.owned_pid()));
    // The backend was marked ready by the final step, before the engine was
    // done: the model's message stays.
    json last = w.last_status();
    EXPECT_EQ(last["phase"], "ready");
    EXPECT_EQ(last["message"], "Modelo llama3.2:3b listo.");
    EXPECT_EQ(last["percent"], 100);
    EXPECT_EQ(last["backend_url"], "http://127.0.0.1:" + std::to_string(backend.port) + "/ui/");
    EXPECT_EQ(last["ollama_done"], true);

    brand::shutdown_services(w.app());
    // Shutdown must leave the foreign engine running.
    EXPECT_FALSE(foreign.ended());
}

TEST_F(BrandBootstrap, OwnedEngineAliveAndAnsweringIsAdoptedAndStoppedAtExit) {
    // An empty scenario lists no models, so the adopted engine must pull the model.
    pid_t pid = leftover_engine(json::object());
    ASSERT_TRUE(test::wait_until([] { return !test::engine_port_quiet(); }));
    // Spaces around the pid are accepted, and the file is later rewritten as the bare pid and a
    // newline.
    write_owned_pid("  " + std::to_string(pid) + "  ");

    run_bootstrap();
    const std::string p = std::to_string(pid);
    EXPECT_TRUE(w.log_has("Reutilizando Ollama portable ya en ejecución (PID " + p + ")."));
    EXPECT_TRUE(w.log_has("Ollama propio registrado (PID " + p + ")."));
    EXPECT_EQ(test::read_text(w.owned_pid()), p + "\n");
    ASSERT_TRUE(w.owned());
    EXPECT_EQ(w.owned()->kind, brand::OwnedOllama::Kind::Adopted);
    EXPECT_EQ(w.owned()->pid, pid);
    // Its list was empty: the model is pulled, with its progress.
    for (const char* line : {"Preparando el modelo llama3.2:3b (pulling manifest)…",
                             "Descargando el modelo llama3.2:3b — 50%", "Modelo 'llama3.2:3b' listo."})
        EXPECT_TRUE(w.log_has(line)) << line;

    brand::shutdown_services(w.app());
    EXPECT_TRUE(w.log_has("Deteniendo Ollama propio (PID " + p + ")."));
    // Not the test's child: the system reaps it in its own time.
    EXPECT_TRUE(test::wait_until([&] { return !brand::process_alive(pid); }));
    EXPECT_FALSE(std::filesystem::exists(w.owned_pid()));
}

TEST_F(BrandBootstrap, OwnedEngineAliveButSilentIsRestarted) {
    // With listen false the process stays alive without serving the port. The test waits until it
    // shows as an ollama process, so the file names a live engine that does not answer.
    pid_t pid = leftover_engine({{"listen", false}});
    ASSERT_TRUE(test::wait_until([&] { return brand::is_ollama_process(pid); }));
    write_owned_pid(std::to_string(pid) + "\n");

    run_bootstrap();
    EXPECT_TRUE(w.log_has("PID propio " + std::to_string(pid) + " sigue vivo pero la API no responde; se reinicia."));
    // The silent engine is killed and its file removed. With no other engine and no source, the
    // start then fails with the warning below.
    EXPECT_TRUE(test::wait_until([&] { return !brand::process_alive(pid); }));
    EXPECT_FALSE(std::filesystem::exists(w.owned_pid()));
    // No engine anywhere and no source: the warning, then the final step.
    EXPECT_TRUE(w.log_has("No se pudo obtener Ollama portable: no se encontró un archivo portable de Ollama"));
    json last = w.last_status();
    EXPECT_EQ(last["ollama_done"], true);
    EXPECT_EQ(last["message"],
              "No se pudo preparar Ollama (no se encontró un archivo portable de Ollama). La app abrirá; la IA quedará "
              "desconectada.");
}

TEST_F(BrandBootstrap, AStalePidIsNeverTouched) {
    // Answering, and owned.pid names it, but the file is older than the
    // process: the pid was given to this one after the file's engine ended.
    w.scenario(kModelListed);
    test::TestChild answering = test::start_program({test::fake_ollama_path(), "serve"});
    ASSERT_TRUE(test::wait_until([] { return !test::engine_port_quiet(); }));
    // The file is aged an hour, older than the process just started, so its pid cannot be the one
    // it recorded.
    write_owned_pid(std::to_string(answering.pid) + "\n", std::chrono::hours(1));
    run_bootstrap();
    // The stale file is removed, but nothing is owned and the engine survives shutdown.
    EXPECT_TRUE(w.log_has("Ollama de sistema ya escuchaba en 11434; no se tomará posesión."));
    EXPECT_FALSE(std::filesystem::exists(w.owned_pid()));
    EXPECT_FALSE(w.owned());
    brand::shutdown_services(w.app());
    EXPECT_FALSE(answering.ended());
}

TEST_F(BrandBootstrap, AStaleSilentPidIsNeverKilled) {
    // Not answering; owned.pid names an ollama that started after it was
    // written, and another program entirely.
    pid_t late = leftover_engine({{"listen", false}});
    test::TestChild other = test::start_program({"sleep", "60"});
    ASSERT_TRUE(test::wait_until([&] { return brand::is_ollama_process(late); }));
    // The silent engine and an unrelated sleep are named in turn, each in a file an hour old.
    // Neither is killed, and the file is removed each round.
    for (pid_t pid : {late, other.pid}) {
        write_owned_pid(std::to_string(pid) + "\n", std::chrono::hours(1));
        run_bootstrap();
        EXPECT_FALSE(w.log_has("PID propio " + std::to_string(pid) + " sigue vivo pero la API no responde; se reinicia."));
        EXPECT_FALSE(std::filesystem::exists(w.owned_pid()));
        EXPECT_TRUE(brand::process_alive(pid));
    }
}

TEST_F(BrandBootstrap, AFileWithoutAPidStaysAndCountsAsNone) {
    w.scenario(kModelListed);
    test::TestChild foreign = test::start_program({test::fake_ollama_path(), "serve"});
    ASSERT_TRUE(test::wait_until([] { return !test::engine_port_quiet(); }));
    // "-12" does not parse as a pid, so ownership is treated as absent, but the file's text is
    // left untouched.
    write_owned_pid("-12\n");
    run_bootstrap();
    EXPECT_TRUE(w.log_has("Ollama de sistema ya escuchaba en 11434; no se detendrá al salir."));
    EXPECT_EQ(test::read_text(w.owned_pid()), "-12\n");
}

// The fake engine on PATH is started as a non-portable engine, and its report tells how it was
// launched.
TEST_F(BrandBootstrap, EngineOnTheSearchPathStartsWithOnlyItsHost) {
    w.scenario(json::object());
    platform::env_set("PATH", test::fake_ollama_dir() + ":/usr/bin:/bin");
    run_bootstrap();
    EXPECT_TRUE(w.log_has("Ollama está en PATH; se arranca sin instalador MSI."));
    EXPECT_TRUE(w.log_has("Iniciando 'ollama' serve en 127.0.0.1:11434 (portable=false)"));
    json report = w.report();
    ASSERT_TRUE(report.is_object());
    const pid_t pid = report["pid"].get<pid_t>();
    // The process group id equals the pid, so the engine runs in a group of its own.
    EXPECT_EQ(report["pgid"], pid);
    EXPECT_EQ(report["env"]["OLLAMA_HOST"], "127.0.0.1:11434");
    // Only OLLAMA_HOST is set; OLLAMA_MODELS is left out, and the working folder is the test's
    // own.
    EXPECT_FALSE(report["env"].contains("OLLAMA_MODELS"));
    EXPECT_EQ(report["cwd"], std::filesystem::current_path().string());
    EXPECT_TRUE(w.log_has("Ollama propio registrado (PID " + std::to_string(pid) + ")."));
    EXPECT_EQ(test::read_text(w.owned_pid()), std::to_string(pid) + "\n");
    ASSERT_TRUE(w.owned());
    EXPECT_EQ(w.owned()->kind, brand::OwnedOllama::Kind::Child);
    EXPECT_EQ(w.last_status()["phase"], "ready");

    brand::shutdown_services(w.app());
    // A started child is killed at shutdown and its file removed.
    EXPECT_FALSE(platform::pid_exists(pid));
    EXPECT_FALSE(std::filesystem::exists(w.owned_pid()));
}

class PlantedOwnFiles : public BrandBootstrap, public ::testing::WithParamInterface<test::Planted> {};

// Links, FIFOs or folders where Chorvin keeps its own files: the user's files
// stay as they were, nothing blocks, the engine is started and stopped at exit
// as usual.
TEST_P(PlantedOwnFiles, NeitherBlockNorAreWrittenThroughAndTheEngineIsStillStoppedAtExit) {
    // The same planted shape goes at the owned pid file, the active model file, the profile file
    // and the log. The user's files sit in a folder of their own to be compared afterwards.
    const test::Planted what = GetParam();
    test::PlantedFiles planted(w.file("user"));
    for (const auto& own : {w.owned_pid(), w.ollama_dir() / "active_model.txt", w.ollama_dir() / "active_profile.json",
                            w.log_file()})
        planted.plant(own, what);
    w.scenario(json::object());
    platform::env_set("PATH", test::fake_ollama_dir() + ":/usr/bin:/bin");

    run_bootstrap();
    ASSERT_TRUE(w.owned());
    const auto pid = static_cast<pid_t>(w.owned()->pid);
    EXPECT_EQ(w.owned()->kind, brand::OwnedOllama::Kind::Child);
    EXPECT_EQ(w.last_status()["phase"], "ready");
    // A folder cannot be replaced by a file, so only the other shapes are checked as rewritten
    // with the expected contents.
    if (what != test::Planted::Folder) {
        EXPECT_EQ(test::read_text(w.owned_pid()), std::to_string(pid) + "\n");
        EXPECT_EQ(test::read_text(w.ollama_dir() / "active_model.txt"), "llama3.2:3b\n");
        EXPECT_TRUE(test::is_regular_file_here(w.ollama_dir() / "active_profile.json"));
    }

    brand::shutdown_services(w.app());
    EXPECT_FALSE(platform::pid_exists(pid));
    // After shutdown the owned pid file is gone, unless a folder stood there.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(w.owned_pid())), what == test::Planted::Folder);
    EXPECT_TRUE(planted.user_files_unchanged());
}

// Test names come from planted_id, one per planted shape.
INSTANTIATE_TEST_SUITE_P(Chorvin, PlantedOwnFiles, ::testing::ValuesIn(test::kAllPlanted),
                         [](const ::testing::TestParamInfo<test::Planted>& info) {
                             return test::planted_id(info.param);
                         });

TEST_F(BrandBootstrap, AnOwnedPidFileThatCannotBeWrittenIsLogged) {
    w.scenario(json::object());
    platform::env_set("PATH", test::fake_ollama_dir() + ":/usr/bin:/bin");
    // A folder where the pid file goes makes the write fail. The failure is logged, and the engine
    // is still owned and stopped.
    std::filesystem::create_directories(w.owned_pid());
    run_bootstrap();
    EXPECT_TRUE(w.log_has("no se pudo escribir " + w.owned_pid().string() + ": es una carpeta"));
    ASSERT_TRUE(w.owned());
    const auto pid = static_cast<pid_t>(w.owned()->pid);
    brand::shutdown_services(w.app());
    EXPECT_FALSE(platform::pid_exists(pid));
}

TEST_F(BrandBootstrap, PortableCopyGetsItsFoldersAndNoEmptySearchPathComponent) {
    w.scenario(json::object());
    // A portable copy goes in the engine folder's bin, with a lib folder next to it. The fake
    // engine is copied there, so its report comes from that path.
    const auto bin = w.ollama_dir() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(w.ollama_dir() / "lib");
    std::filesystem::copy_file(test::fake_ollama_path(), bin / "ollama");
    // An empty component in the launcher's own PATH would name the working folder.
    platform::env_set("PATH", "/usr/bin::/bin:");
    platform::env_unset("LD_LIBRARY_PATH");

    run_bootstrap();
    EXPECT_TRUE(w.log_has("Iniciando '" + (bin / "ollama").string() + "' serve en 127.0.0.1:11434 (portable=true)"));
    json report = w.report();
    ASSERT_TRUE(report.is_object());
    // The child's PATH puts bin, then the engine folder, before the launcher's own, whose empty
    // components are dropped: "/usr/bin::/bin:" gives "/usr/bin:/bin".
    EXPECT_EQ(report["env"]["PATH"], bin.string() + ":" + w.ollama_dir().string() + ":/usr/bin:/bin");
    // With LD_LIBRARY_PATH unset, only the lib folder is given. The models folder is set and
    // created, and the copy runs from bin.
    EXPECT_EQ(report["env"]["LD_LIBRARY_PATH"], (w.ollama_dir() / "lib").string());
    EXPECT_EQ(report["env"]["OLLAMA_MODELS"], (w.ollama_dir() / "models").string());
    EXPECT_EQ(report["env"]["OLLAMA_HOST"], "127.0.0.1:11434");
    EXPECT_EQ(report["cwd"], bin.string());
    EXPECT_TRUE(std::filesystem::is_directory(w.ollama_dir() / "models"));
    // The launcher's own environment is not changed.
    EXPECT_EQ(platform::env_get("PATH"), "/usr/bin::/bin:");
    EXPECT_FALSE(platform::env_get("OLLAMA_HOST"));
}

// engine_launch builds the environment and the working folder without starting anything, so each
// case is read straight from its result.
TEST(BrandEngineLaunch, SearchPathsAndFolders) {
    BrandWorld w;
    const auto run = launcher::make_run(launcher::chorvin_product(), w.settings);
    const std::string top = w.ollama_dir().string();
    std::filesystem::create_directories(w.ollama_dir() / "lib");
    platform::env_set("PATH", "/usr/bin:/bin");
    platform::env_set("LD_LIBRARY_PATH", "/opt/lib:");

    auto env_of = [](const brand::EngineLaunch& l) {
        std::map<std::string, std::string> m(l.env.begin(), l.env.end());
        return m;
    };
    auto in_bin = brand::engine_launch(run, top + "/bin/ollama", true);
    // The engine's folder and its parent go first. The lib folder is put before the existing
    // LD_LIBRARY_PATH, whose trailing empty component is dropped.
    EXPECT_EQ(env_of(in_bin)["PATH"], top + "/bin:" + top + ":/usr/bin:/bin");
    EXPECT_EQ(env_of(in_bin)["LD_LIBRARY_PATH"], top + "/lib:/opt/lib");
    EXPECT_EQ(in_bin.cwd, top + "/bin");

    // At the top of the folder: its parent has no lib folder.
    auto at_top = brand::engine_launch(run, top + "/ollama", true);
    // With the engine at the top, its parent is the data folder, which has no lib, so no
    // LD_LIBRARY_PATH is set.
    EXPECT_EQ(env_of(at_top)["PATH"], top + ":" + w.data_dir().string() + ":/usr/bin:/bin");
    EXPECT_FALSE(env_of(at_top).count("LD_LIBRARY_PATH"));

    // With PATH unset, only the two engine folders remain.
    platform::env_unset("PATH");
    EXPECT_EQ(env_of(brand::engine_launch(run, top + "/bin/ollama", true))["PATH"], top + "/bin:" + top);

    // A non-portable engine gets only OLLAMA_HOST and no working folder.
    auto system = brand::engine_launch(run, "ollama", false);
    EXPECT_EQ(system.env, (platform::EnvPairs{{"OLLAMA_HOST", "127.0.0.1:11434"}}));
    EXPECT_TRUE(system.cwd.empty());
    // The launcher's environment is put back for the tests that follow.
    platform::env_unset("LD_LIBRARY_PATH");
    platform::env_set("PATH", "/usr/bin:/bin");
}

TEST_F(BrandBootstrap, ASecondStartStopsTheFirstAndTheFileNamesTheNewest) {
    w.scenario(json::object());
    // A portable copy that never listens, then the engine of the search path.
    const auto silent = w.ollama_dir() / "ollama";
    std::filesystem::create_directories(w.ollama_dir());
    // The portable script only sleeps, so it never answers. The bootstrap gives up on it and
    // starts the engine on PATH, which the report describes.
    platform::replace_file(silent.string(), "#!/bin/sh\nexec sleep 600\n");
    platform::env_set("PATH", test::fake_ollama_dir() + ":/usr/bin:/bin");

    run_bootstrap();
    EXPECT_TRUE(w.log_has("Ollama arrancó pero la API HTTP no respondió a tiempo."));
    json report = w.report();
    ASSERT_TRUE(report.is_object());
    const pid_t second = report["pid"].get<pid_t>();
    ASSERT_TRUE(w.owned());
    EXPECT_EQ(w.owned()->pid, second);
    EXPECT_EQ(test::read_text(w.owned_pid()), std::to_string(second) + "\n");
    // The first was stopped before the second started.
    std::vector<std::string> registered;
    for (const auto& l : w.log())
        if (l.rfind("Ollama propio registrado (PID ", 0) == 0) registered.push_back(l);
    ASSERT_EQ(registered.size(), 2u);
    // "Ollama propio registrado (PID " is 30 characters and ")." is two, so substr(30, size - 32)
    // keeps the pid: "Ollama propio registrado (PID 4242)." of 36 characters gives "4242".
    const std::string first = registered[0].substr(30, registered[0].size() - 32);
    EXPECT_TRUE(w.log_has("Deteniendo Ollama propio (PID " + first + ")."));
    // The first engine is gone once the second is owned.
    EXPECT_FALSE(platform::pid_exists(std::stoi(first)));
}

TEST_F(BrandBootstrap, NothingIsStartedOrKeptOnceShutdownHasBegun) {
    // Shutdown comes first, so a later start returns false without logging an attempt.
    brand::shutdown_services(w.app());
    EXPECT_FALSE(brand::start_ollama_serve(w.app(), test::fake_ollama_path(), false));
    EXPECT_FALSE(test::any_of_log(w, "Iniciando '"));

    // An engine whose start raced the shutdown is stopped at once.
    test::TestChild late = test::start_program({"sleep", "60"});
    const pid_t pid = late.pid;
    late.pid = -1;  // the run reaps it
    // Registering a child once shutdown has begun fails; the child is killed and no file is
    // written.
    EXPECT_FALSE(brand::register_owned_ollama(w.app(), brand::OwnedOllama{brand::OwnedOllama::Kind::Child, pid}));
    EXPECT_FALSE(platform::pid_exists(pid));
    EXPECT_FALSE(std::filesystem::exists(w.owned_pid()));
    EXPECT_FALSE(w.owned());
}

TEST_F(BrandBootstrap, BlockedMachineDoesNoEngineWork) {
    // 6.9 times 2^30 bytes is logged as "6.9 GB", below the 8 GB minimum.
    w.settings.memory_bytes = 6.9 * 1073741824.0;
    platform::env_set("PATH", test::fake_ollama_dir() + ":/usr/bin:/bin");
    run_bootstrap();
    const std::string text = "Este equipo no cumple el mínimo. Se midieron 6.9 GB de RAM y se necesitan al menos 8 GB.";
    EXPECT_TRUE(w.log_has(text));
    EXPECT_FALSE(test::any_of_log(w, "== Chorvin"));
    auto all = w.statuses();
    // A blocked machine emits exactly one status, with percent -1, no backend URL and ollama_done
    // false. The profile file is still written.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], json::parse(R"({"phase":"blocked","message":")" + text +
                                  R"(","percent":-1,"backend_url":null,"can_continue":false,"ollama_done":false})"));
    EXPECT_TRUE(std::filesystem::exists(w.ollama_dir() / "active_profile.json"));
}

// The rows show a name matching with a suffix after ':' or '-', or through its "model" field, but
// not a longer name such as "mx" for "m" or a different tag. Entries that are not objects with
// string names are skipped, and the list must be an array inside an object.
TEST(BrandModels, TagsListMatching) {
    struct Row {
        std::string body;
        const char* model;
        bool present;
    } rows[] = {
        {R"({"models":[{"name":"llama3.1:8b-instruct-q4_0"}]})", "llama3.1:8b", true},
        {R"({"models":[{"name":"moondream:latest"}]})", "moondream", true},
        {R"({"models":[{"name":"llama3.2:3b"}]})", "llama3.2:1b", false},
        {R"({"models":[{"name":"other","model":"m"}]})", "m", true},
        {R"({"models":[{"name":"mx"}]})", "m", false},
        {R"({"models":["m", 3, {"name":7}]})", "m", false},
        {R"({"models":{"name":"m"}})", "m", false},
        {R"([{"name":"m"}])", "m", false},
        {"not json", "m", false},
        // Listed, but nested far deeper than any model list: refused unread.
        {R"({"models":[{"name":"m"}],"x":)" + std::string(100, '[') + std::string(100, ']') + "}", "m", false},
    };
    for (const auto& r : rows) EXPECT_EQ(brand::tags_list_model(r.body, r.model), r.present) << r.body << " " << r.model;
}

TEST_F(BrandBootstrap, ModelWithoutAnEngineFailsWithItsWarning) {
    // Nothing serves the engine port here, so the model list cannot be read and the pull fails.
    // The result is one progress status, then a warning with percent -1, and one log line.
    brand::ensure_model(w.app(), brand::ollama_http_agent(), "llama3.2:1b");
    auto all = w.statuses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["message"], "Descargando el modelo llama3.2:1b (solo la primera vez)…");
    EXPECT_EQ(all[1]["phase"], "warning");
    EXPECT_EQ(all[1]["message"], "No se pudo descargar llama3.2:1b automáticamente; podrás reintentar desde la app.");
    EXPECT_EQ(all[1]["percent"], -1);
    EXPECT_EQ(w.log(), (std::vector<std::string>{"No se pudo descargar 'llama3.2:1b' automáticamente."}));
}

// Whatever listens on the engine's port may send ten MiB of '[' as its model
// list: that reads as an unreadable list (the model is pulled) at once,
// without building a value per bracket.
TEST_F(BrandBootstrap, BracketFloodAsModelListReadsAsNoList) {
    httplib::Server flood;
    flood.Get("/api/tags", [](const httplib::Request&, httplib::Response& r) {
        // The body is 10485760 opening brackets and no closing one.
        r.set_content(std::string(10 * 1024 * 1024, '['), "application/json");
    });
    test::reuse_address(flood);
    ASSERT_TRUE(flood.bind_to_port("127.0.0.1", 11434));
    std::thread serving([&] { flood.listen_after_bind(); });
    while (!flood.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The loop above spins until the server runs, so the tags request reaches it. The outcome is
    // the same warning as with no engine at all.
    brand::ensure_model(w.app(), brand::ollama_http_agent(), "m");
    flood.stop();
    serving.join();
    auto all = w.statuses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["message"], "Descargando el modelo m (solo la primera vez)…");
    EXPECT_EQ(all[1]["phase"], "warning");
    EXPECT_EQ(all[1]["message"], "No se pudo descargar m automáticamente; podrás reintentar desde la app.");
}

TEST_F(BrandBootstrap, PullThatEndsWithoutSuccessFails) {
    // One progress line at 5 of 10 and no success line: the log shows 50%, then the failure.
    w.scenario({{"pulls", {{"default", {{"lines", {R"({"status":"pulling abc","total":10,"completed":5})"}}}}}}});
    test::TestChild engine = test::start_program({test::fake_ollama_path(), "serve"});
    ASSERT_TRUE(test::wait_until([] { return !test::engine_port_quiet(); }));
    brand::ensure_model(w.app(), brand::ollama_http_agent(), "m");
    EXPECT_EQ(w.log(), (std::vector<std::string>{"Descargando el modelo m — 50%",
                                                 "No se pudo descargar 'm' automáticamente."}));
    EXPECT_EQ(w.last_status()["phase"], "warning");
}

}  // namespace

namespace {

// The engine first, then a library: an unpacking cut short after the engine
// leaves a copy whose engine starts and answers all the same.
std::string engine_then_library() {
    // The library is 300 KiB of 'g', which the final check compares whole.
    return test::build_archive({test::dir_entry("bin/"),
                                test::file_entry("bin/ollama", test::read_text(test::fake_ollama_path()), 0755),
                                test::file_entry("lib/ollama/libggml.so", std::string(300 * 1024, 'g'))},
                               test::ArchiveFormat::TarZstd);
}

// An unpacking that failed or never finished, then the next run: it must not
// start what the first left, but download again, unpack whole and reach
// "ready". A failure the launcher sees leaves nothing of its unpacking; a
// crash leaves its staging folder, which the next run removes.
TEST_F(BrandBootstrap, AnUnpackingCutShortIsClearedAndTheNextRunDownloadsAgain) {
    const std::string good = engine_then_library();
    const auto tools = w.file("tools");
    std::filesystem::create_directories(tools);
    // A tar killed while it writes the library: the engine is whole, the
    // library cut. The zstd pipe's tar dies alike.
    (void)platform::replace_file((tools / "tar").string(), "#!/bin/sh\n/usr/bin/tar \"$@\"\n"
                                                   "truncate -s 1000 \"$6/lib/ollama/libggml.so\"\nkill -9 $$\n");
    ::chmod((tools / "tar").c_str(), 0755);
    // The tools/tar above runs the real tar, cuts the library to 1000 bytes in the folder given as
    // its sixth argument, and kills itself with SIGKILL. It is found only in the row that puts
    // tools first on PATH.
    test::FileServer release;
    // The checksum is computed over whatever bytes are published, so a truncated archive still
    // passes it and fails only when unpacked.
    auto publish = [&](const std::string& bytes) {
        release.serve("/ollama-test.tar.zst", bytes);
        release.serve("/sha256sum.txt", test::sha256_hex(bytes) + "  ollama-test.tar.zst\n");
    };
    const launcher::DownloadSource source{release.url("/ollama-test.tar.zst"), "ollama-test.tar.zst",
                                          release.url("/sha256sum.txt")};
    w.settings.download_sources = {source};
    w.scenario(json::object());
    struct Row {
        std::string what;
        std::string first_archive;
        std::string first_path;
        bool crashed;  // the first run ended while tar wrote: its staging folder is left
    };
    const std::vector<Row> rows{
        {"tar killed half way", good, tools.string() + ":/usr/bin:/bin", false},
        {"truncated archive", good.substr(0, good.size() * 2 / 3), "/usr/bin:/bin", false},
        {"the launcher killed while tar wrote", good, "/usr/bin:/bin", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(test::wait_until(test::engine_port_quiet, 60000)) << "something serves 11434";
        // Each row starts from an empty data folder, so no row sees what the one before left.
        std::filesystem::remove_all(w.data_dir());
        // downloads counts "Probando" lines: 2 when a first run really happens (its download plus
        // the next run's), 1 when the crash is only imitated.
        std::size_t downloads = 2;

        if (row.crashed) {
            // What the crash left: the copy as far as tar got, apart.
            const auto left = w.ollama_dir() / ".unpacking-Xy12Zw";
            test::write_text(left / "bin" / "ollama", test::read_text(test::fake_ollama_path()));
            ::chmod((left / "bin" / "ollama").c_str(), 0755);
            test::write_text(left / "lib" / "ollama" / "libggml.so", std::string(1000, 'g'));
            downloads = 1;
        } else {
            // The first run, each on a handle and shell of its own.
            publish(row.first_archive);
            // The first run gets the row's PATH, which holds the tar wrapper only in the first
            // row, and PATH is reset right after.
            platform::env_set("PATH", row.first_path);
            auto* first_shell = test::keep_until_exit(new shell::HeadlessShell());
            auto* first = test::keep_until_exit(
                new brand::BrandApp(*first_shell, launcher::make_run(launcher::chorvin_product(), w.settings)));
            brand::bootstrap_thread(*first, backend.port);
            platform::env_set("PATH", "/usr/bin:/bin");
            // Even a failed unpacking ends the engine part and leaves neither a bin folder nor a
            // staging folder.
            EXPECT_EQ(test::emitted_statuses(*first_shell).back()["ollama_done"], true);
            EXPECT_FALSE(std::filesystem::exists(w.ollama_dir() / "bin"));
            EXPECT_EQ(test::staging_folders(w.ollama_dir()), std::set<std::string>{}) << "nothing of it is left";
            brand::shutdown_services(*first);
        }

        // The next run always gets the whole archive on the default PATH.
        publish(good);
        auto* shell = test::keep_until_exit(new shell::HeadlessShell());
        auto* next = test::keep_until_exit(
            new brand::BrandApp(*shell, launcher::make_run(launcher::chorvin_product(), w.settings)));
        brand::bootstrap_thread(*next, backend.port);

        const std::string archive = (w.ollama_dir() / "cache" / "ollama-test.tar.zst").string();
        EXPECT_EQ(w.log_count("Probando archivo portable " + source.url), downloads) << "the next run downloaded again";
        EXPECT_EQ(w.log_count("Extrayendo " + archive + " en " + w.ollama_dir().string()), downloads);
        // Only the crash row leaves a copy to clear, so only it logs the clearing line.
        EXPECT_EQ(w.log_has("Extracción de Ollama sin terminar; copia incompleta eliminada."), row.crashed);
        EXPECT_EQ(test::staging_folders(w.ollama_dir()), std::set<std::string>{});
        // The library is whole again, all 300 KiB.
        EXPECT_EQ(test::read_text(w.ollama_dir() / "lib" / "ollama" / "libggml.so"), std::string(300 * 1024, 'g'));
        EXPECT_TRUE(w.log_has("Binario portable listo: " + (w.ollama_dir() / "bin" / "ollama").string()));
        const json last = test::emitted_statuses(*shell).back();
        EXPECT_EQ(last["phase"], "ready");
        EXPECT_EQ(last["ollama_done"], true);
        brand::shutdown_services(*next);
        // Waits for the run's tasks to end before the next row removes the data folder.
        test::wait_until([&] { return next->tasks_running.load() == 0; }, 60000);
    }
}

}  // namespace
