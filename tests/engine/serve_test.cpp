// Starting the engine: the fake `ollama` program runs as a real child on the
// engine's fixed port.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/detect.hpp"
#include "engine/portable.hpp"
#include "engine/serve.hpp"
#include "engine_support.hpp"
#include "launcher/shutdown.hpp"
#include "platform/system_info.hpp"
#include "tests/support/loopback_server.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using test::contains_line;
using test::EngineWorld;
using test::json;

// Missing variables read as "<unset>", so tests can compare absent and present variables as plain
// strings.
std::string env_of(const json& report, const std::string& name) {
    return report["env"].contains(name) ? report["env"][name].get<std::string>() : std::string("<unset>");
}

TEST(EnsureOllama, RuntimeCopyInBinStartsWithRuntimeThenBinOnPath) {
    EngineWorld w;
    // The engine's fixed port is 11434; a listener already there would change every outcome below.
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    // An empty scenario: no overrides for the fake program.
    w.scenario({});
    std::string copy = w.install_copy("bin/ollama");
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);  // made executable again on the way
    const std::string runtime = launcher::runtime_dir(w.app->run);

    ensure_ollama(w.app, {});

    auto pid = w.engine_pid();
    ASSERT_TRUE(pid);
    json r = w.report();
    EXPECT_EQ(r["pid"], *pid);
    EXPECT_EQ(r["pgid"], *pid);  // leads a process group of its own
    EXPECT_EQ(r["argv"], json({copy, "serve"}));
    // runtime and runtime/bin go ahead of the launcher's own PATH, /usr/bin:/bin.
    const std::string path = runtime + ":" + runtime + "/bin:/usr/bin:/bin";
    EXPECT_EQ(env_of(r, "PATH"), path);
    EXPECT_EQ(env_of(r, "OLLAMA_HOST"), "127.0.0.1:11434");
    EXPECT_EQ(env_of(r, "OLLAMA_MODELS"), launcher::models_dir(w.app->run));
    // The launcher's own environment keeps the changes for later children;
    // its own commands keep the PATH it started with.
    EXPECT_EQ(platform::service_path(), path);
    EXPECT_EQ(platform::env_get("PATH"), "/usr/bin:/bin");
    EXPECT_EQ(platform::env_get("OLLAMA_HOST"), "127.0.0.1:11434");
    EXPECT_EQ(platform::env_get("OLLAMA_MODELS"), launcher::models_dir(w.app->run));
    EXPECT_TRUE(fs::is_directory(launcher::models_dir(w.app->run)));
    EXPECT_TRUE(ollama_api_ok({}));

    auto log = w.log();
    // Exactly these three lines in this order: start, ownership, readiness.
    std::vector<std::string> expected = {
        "Arrancando Ollama portable existente: " + copy,
        "Ollama iniciado por Tallyra (pid " + std::to_string(*pid) + "); se detendra al cerrar la app",
        "Ollama HTTP API lista en 127.0.0.1:11434",
    };
    EXPECT_EQ(log, expected);
    auto st = w.statuses();
    // A single status covers the whole start.
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0]["phase"], "ollama");
    EXPECT_EQ(st[0]["message"], "Iniciando Ollama portable...");
    EXPECT_EQ(st[0]["percent"], -1);

    // The engine this run started is stopped at exit.
    launcher::shutdown_app(w.app, "test");
    EXPECT_FALSE(w.engine_pid());
    EXPECT_FALSE(platform::pid_exists(*pid));
    EXPECT_FALSE(ollama_api_ok({}));
}

// The engine's folders inside the data folder come first on the engine's
// PATH; a `kill` or `tar` placed there must never run for the launcher.
TEST(StartOllamaServe, ToolsInTheEngineFolderAreNeverTheLaunchersOwn) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.scenario({});
    std::string copy = w.install_copy("bin/ollama");
    const std::string runtime = launcher::runtime_dir(w.app->run);
    // Every planted tool appends its own path and arguments here, so the file existing at the end
    // means one of them ran.
    const fs::path used = w.file("planted-tools-used.txt");
    // Planted in both folders that the engine's PATH puts first.
    for (const std::string& dir : {runtime, runtime + "/bin"}) {
        for (const char* tool : {"kill", "lsof", "tar", "zstd", "sh"}) {
            fs::path p = fs::path(dir) / tool;
            std::ofstream(p) << "#!/bin/sh\necho \"$0 $*\" >> '" << used.string() << "'\n";
            fs::permissions(p, fs::perms::owner_all);
        }
    }

    ASSERT_TRUE(start_ollama_serve(w.app, {}, copy, "Iniciando el servicio de IA..."));
    auto pid = w.engine_pid();
    ASSERT_TRUE(pid);
    // The engine still gets its folders first.
    EXPECT_EQ(env_of(w.report(), "PATH"), runtime + ":" + runtime + "/bin:/usr/bin:/bin");

    // The launcher's own commands, and what a shell of theirs looks up.
    EXPECT_TRUE(run_extractor({"sh", "-c", "tar --version && zstd --version"}));
    // lsof is another tool the launcher runs for itself.
    auto listeners = platform::run_command({"lsof", "-v"});
    ASSERT_TRUE(listeners.ok()) << listeners.error();
    launcher::shutdown_app(w.app, "test");
    EXPECT_FALSE(platform::pid_exists(*pid));

    // The file's text names whichever planted tool ran.
    EXPECT_FALSE(fs::exists(used)) << test::read_text(used);
}

TEST(StartOllamaServe, FolderNamedBinInCapitalsPutsOnlyItselfFirst) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.scenario({});
    std::string copy = w.install_copy("Bin/ollama");
    // With Bin in capitals only runtime/Bin is added, whereas with bin the runtime folder itself
    // also goes first.
    EXPECT_TRUE(start_ollama_serve(w.app, {}, copy, "Iniciando el servicio de IA..."));
    json r = w.report();
    EXPECT_EQ(env_of(r, "PATH"), launcher::runtime_dir(w.app->run) + "/Bin:/usr/bin:/bin");
    EXPECT_EQ(r["cwd"], fs::current_path().string());  // the working folder is not changed
}

TEST(EnsureOllama, SearchPathEngineGetsTheVariablesOnlyForItself) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.scenario({});
    // An engine found on the search path: no runtime copy is installed.
    const std::string path = EngineWorld::fake_dir() + ":/usr/bin:/bin";
    platform::env_set("PATH", path);

    ensure_ollama(w.app, {});

    ASSERT_TRUE(w.engine_pid());
    json r = w.report();
    // The engine receives this PATH and both engine variables, yet neither engine variable is
    // written into the launcher's environment.
    EXPECT_EQ(env_of(r, "PATH"), path);
    EXPECT_EQ(env_of(r, "OLLAMA_HOST"), "127.0.0.1:11434");
    EXPECT_EQ(env_of(r, "OLLAMA_MODELS"), launcher::models_dir(w.app->run));
    EXPECT_EQ(platform::env_get("PATH"), path);
    EXPECT_FALSE(platform::env_get("OLLAMA_HOST"));
    EXPECT_FALSE(platform::env_get("OLLAMA_MODELS"));
    auto log = w.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Arrancando Ollama del PATH (la app lo detendra al cerrar)");
    EXPECT_EQ(w.statuses().at(0)["message"], "Iniciando el servicio de IA...");
}

TEST(EnsureOllama, RuntimeCopyThatDoesNotRunIsPassedOverSilently) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    std::string copy = w.install_copy("ollama");
    // The scenario makes the version check of this copy, keyed by its canonical path, exit with 1.
    w.scenario({{"version_exit_for", {{fs::canonical(copy).string(), 1}}}});
    platform::env_set("PATH", EngineWorld::fake_dir() + ":/usr/bin:/bin");

    ensure_ollama(w.app, {});

    ASSERT_TRUE(w.engine_pid());
    // argv[0] is the bare name, so the copy was found on the search path.
    EXPECT_EQ(w.report()["argv"][0], "ollama");  // the search path's copy runs
    auto log = w.log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "Arrancando Ollama del PATH (la app lo detendra al cerrar)");
    // No line about the portable copy is logged when it is passed over.
    EXPECT_FALSE(test::any_line_starts_with(log, "Arrancando Ollama portable"));
}

TEST(EnsureOllama, EngineAlreadyAnsweringIsUsedAndNeverStopped) {
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    httplib::Server other;
    // Answers /api/tags like an engine with no models, so the check finds a running engine.
    other.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"models":[]})", "application/json");
    });
    test::reuse_address(other);
    // Holding 11434 makes ensure_ollama use this server instead of starting the installed copy.
    ASSERT_TRUE(other.bind_to_port("127.0.0.1", 11434));
    std::thread t([&] { other.listen_after_bind(); });
    while (!other.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        EngineWorld w;
        w.install_copy("bin/ollama");  // would be started if nothing answered
        ensure_ollama(w.app, {});
        // A foreign engine is never recorded, so shutdown has nothing of it to stop.
        EXPECT_FALSE(w.engine_pid());
        EXPECT_EQ(w.log(), std::vector<std::string>{"Ollama del sistema ya responde en :11434 (no se detendra al cerrar)"});
        auto st = w.statuses();
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0]["phase"], "ollama");
        EXPECT_EQ(st[0]["message"], "Usando Ollama del sistema (ya en ejecucion).");
        EXPECT_EQ(st[0]["percent"], -1);

        launcher::shutdown_app(w.app, "test");
        // The other engine still answers after shutdown.
        EXPECT_TRUE(ollama_api_ok({}));
        EXPECT_FALSE(test::any_line_starts_with(w.log(), "kill_ollama_child"));
    }
    other.stop();
    t.join();
}

TEST(StartOllamaServe, EngineThatNeverAnswersStaysRecordedUntilShutdown) {
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    // The port answers 503 throughout, so every probe of the wait is counted.
    std::atomic<int> probes{0};
    httplib::Server port;
    // Counts every probe and answers each with 503.
    port.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
        ++probes;
        res.status = 503;
    });
    test::reuse_address(port);
    ASSERT_TRUE(port.bind_to_port("127.0.0.1", 11434));
    std::thread t([&] { port.listen_after_bind(); });
    while (!port.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        EngineWorld w;
        w.app.settings.pacing.divisor = 50;  // 40 probes that all fail
        // The fake program runs but never listens, so only the 503 server answers.
        w.scenario({{"listen", false}});
        std::string copy = w.install_copy("ollama");

        EXPECT_FALSE(start_ollama_serve(w.app, {}, copy, "Iniciando el servicio de IA..."));

        // Every probe of the wait reached the counting server.
        EXPECT_EQ(probes.load(), 40);
        auto pid = w.engine_pid();
        ASSERT_TRUE(pid);
        // A failed wait leaves the child running and recorded.
        EXPECT_TRUE(platform::pid_exists(*pid));
        EXPECT_EQ(w.log().back(), "Ollama arranco pero /api/tags no respondio a tiempo");

        launcher::shutdown_app(w.app, "test");
        EXPECT_FALSE(platform::pid_exists(*pid));
        // Shutdown still stops the recorded child.
        EXPECT_TRUE(contains_line(w.log(), "kill_ollama_child: OK"));
    }
    port.stop();
    t.join();
}

// Another program holds the engine port: it takes connections and never
// answers. Our engine cannot listen and ends at once; the wait must end with
// it instead of probing the other program 40 times.
TEST(StartOllamaServe, EngineThatEndsDuringTheWaitEndsIt) {
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    // SOCK_CLOEXEC keeps the listener out of the descriptors the engine child inherits.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(11434);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Connections complete and wait to be accepted; none ever gets a reply.
    ASSERT_EQ(::listen(listener, 64), 0);
    std::atomic<int> probes{0};
    std::atomic<bool> stop{false};
    // Polls every 50 ms, accepts and holds each connection open, counting it as a probe, until
    // stop is set; then closes them all.
    std::thread taker([&] {
        std::vector<int> held;
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                int c = ::accept(listener, nullptr, nullptr);
                if (c >= 0) held.push_back(c), ++probes;
            }
        }
        for (int c : held) ::close(c);
    });
    {
        EngineWorld w;
        // Same pacing as the previous test, where the wait makes 40 probes.
        w.app.settings.pacing.divisor = 50;
        w.scenario({});
        std::string copy = w.install_copy("ollama");

        EXPECT_FALSE(start_ollama_serve(w.app, {}, copy, "Iniciando el servicio de IA..."));

        // The engine's exit cut the wait short after a few probes at most.
        EXPECT_LE(probes.load(), 3);
        EXPECT_FALSE(w.engine_pid());  // ended and reaped: nothing left to stop
        // The ended child's exit status is reported.
        EXPECT_EQ(w.log().back(), "No se pudo iniciar ollama serve: salio con exit status: 1");
        launcher::shutdown_app(w.app, "test");
        // Nothing recorded means nothing to stop.
        EXPECT_FALSE(test::any_line_starts_with(w.log(), "kill_ollama_child"));
    }
    stop = true;
    taker.join();
    ::close(listener);
}

TEST(StartOllamaServe, SlowEngineIsWaitedFor) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    // The scenario delays the fake program's start by 1500 ms, and the default wait outlasts it.
    w.scenario({{"start_delay_ms", 1500}});
    std::string copy = w.install_copy("ollama");

    EXPECT_TRUE(start_ollama_serve(w.app, {}, copy, "Iniciando el servicio de IA..."));
    EXPECT_EQ(w.log().back(), "Ollama HTTP API lista en 127.0.0.1:11434");
    EXPECT_TRUE(ollama_api_ok({}));
}

TEST(StartOllamaServe, ProgramThatCannotStartIsLogged) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    // A path inside the temporary home that does not exist.
    const std::string missing = (w.home.root / "nowhere" / "ollama").string();
    EXPECT_FALSE(start_ollama_serve(w.app, {}, missing, "Iniciando el servicio de IA..."));
    EXPECT_FALSE(w.engine_pid());
    auto log = w.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("No se pudo iniciar ollama serve: ", 0), 0u) << log[0];
    // The starting status is published before the launch fails.
    EXPECT_EQ(w.statuses().back()["message"], "Iniciando el servicio de IA...");
}

TEST(StartOllamaServe, EngineStartedAfterShutdownBeganIsStoppedAtOnce) {
    EngineWorld w;
    ASSERT_TRUE(test::engine_port_quiet()) << "something already answers on 11434";
    w.scenario({});
    std::string copy = w.install_copy("ollama");
    // Shutdown has already emptied the slot; nobody else would stop this engine.
    launcher::shutdown_app(w.app, "test");

    // A start after shutdown returns false and stops the new engine itself.
    EXPECT_FALSE(start_ollama_serve(w.app, {}, copy, "Iniciando el servicio de IA..."));

    EXPECT_FALSE(w.engine_pid());
    // The engine may be stopped before it could write its report: its pid is in the log.
    auto log = w.log();
    ASSERT_GE(log.size(), 1u);
    const std::string started = "Ollama iniciado por Tallyra (pid ";
    auto at = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(started, 0) == 0; });
    ASSERT_NE(at, log.end());
    // stoi reads the digits and stops at the ')' after them, so "(pid 4321); ..." gives 4321.
    pid_t pid = std::stoi(at->substr(started.size()));
    EXPECT_FALSE(platform::pid_exists(pid));
    // The stop is logged as a shutdown logs it.
    EXPECT_TRUE(contains_line(log, "kill_ollama_child: OK"));
}

}  // namespace
}  // namespace orv::engine
