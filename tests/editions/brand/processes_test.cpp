// Chorvin's process control and shutdown with real processes: the kill
// commands it runs (seen through a `kill` that records its arguments, first on
// PATH), the listeners of a port, and what shutdown_services stops.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "core/utf8_text.hpp"
#include "platform/process_table.hpp"
#include "shell/sidecar.hpp"
#include "tests/editions/brand/brand_support.hpp"
#include "tests/support/loopback_port.hpp"

namespace {

using namespace orv;
using test::BrandWorld;
using test::TestChild;

// A `kill` that appends its arguments to a file and then runs the real one.
struct RecordingKill {
    std::filesystem::path dir, record;
    // The shim and its record sit under the world's home root, so each test starts with no record.
    // Setting PATH in this process makes kill commands that are looked up through PATH find the
    // shim before /usr/bin.
    explicit RecordingKill(const std::filesystem::path& root) : dir(root / "shims"), record(root / "kill.txt") {
        std::filesystem::create_directories(dir);
        // The script appends "$*" (the arguments joined by spaces) and then execs the real kill
        // with "$@" unchanged. A recorded line such as "-TERM -- -123" is therefore exactly what
        // was passed, and the signal still takes effect.
        platform::replace_file((dir / "kill").string(),
                             "#!/bin/sh\necho \"$*\" >> '" + record.string() + "'\nexec /usr/bin/kill \"$@\"\n");
        ::chmod((dir / "kill").c_str(), 0755);
        platform::env_set("PATH", dir.string() + ":/usr/bin:/bin");
    }
    // One entry per kill invocation, in call order. The empty-list checks rely on a record that
    // was never written reading as no lines.
    std::vector<std::string> calls() const { return test::lines_of(test::read_text(record)); }
    // Removing the record between phases leaves a later comparison with only that phase's calls.
    void clear() const { std::filesystem::remove(record); }
};

bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The fake backend's serve mode listens on the port given in PORT; the tests wait on accepts(port)
// after starting it.
TestChild start_fake_backend(std::uint16_t port) {
    return test::start_program({FAKE_BACKEND_PATH, "serve"}, {{"PORT", std::to_string(port)}});
}

// The fake engine under another name, started with `serve` and never listening.
TestChild start_engine_named(BrandWorld& w, const std::string& name) {
    // The copy gives the fake engine a chosen command name, such as "Ollama" or "ollama", for the
    // name checks below.
    const auto copy = w.home.root / "bin" / name;
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(test::fake_ollama_path(), copy, std::filesystem::copy_options::overwrite_existing);
    // The scenario with listen false is written before the copy starts, so the process has no
    // socket. These tests need only its command name and pid.
    w.scenario({{"listen", false}});
    return test::start_program({copy.string(), "serve"}, {{"OLLAMA_HOST", "127.0.0.1:1"}});
}

TEST(BrandKillPid, SignalsTheGroupThenTheProcessAndNeverALowPid) {
    BrandWorld w;
    RecordingKill kill(w.home.root);
    const platform::Pacing pacing{50};

    // Each of these pids must be refused. For kill, 0 and negative values address process groups,
    // 1 is init, and 4294967295 does not fit a signed 32-bit pid_t. The empty record below shows
    // that no command ran for any of them.
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-5}, std::int64_t{4294967295}})
        brand::kill_pid(pid, pacing);
    // Pid 1 is left out here because it is alive.
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{4294967295}})
        EXPECT_FALSE(brand::process_alive(pid)) << pid;
    EXPECT_TRUE(kill.calls().empty()) << "a command ran for pid 0, 1 or one outside the range";

    // A group leader: the group TERM works, then both KILLs.
    TestChild leader = test::start_program({"sleep", "60"});
    const std::string l = std::to_string(leader.pid);
    brand::kill_pid(leader.pid, pacing);
    // For a leader, the TERM to group -l succeeds, so no single-process TERM follows. Then KILL
    // goes first to the group and then to the process.
    EXPECT_EQ(kill.calls(), (std::vector<std::string>{"-TERM -- -" + l, "-KILL -- -" + l, "-KILL " + l}));
    EXPECT_TRUE(test::wait_until([&] { return leader.ended(); }));

    // Not a group leader (it is in the test's group): the group TERM fails and
    // the process alone gets it; the test's own group is never signalled.
    kill.clear();
    TestChild member = test::start_program({"sleep", "60"}, {}, false);
    const std::string m = std::to_string(member.pid);
    brand::kill_pid(member.pid, pacing);
    // No group has id m, so the group TERM fails and kill_pid falls back to "-TERM m". The two
    // KILLs are still sent both ways.
    EXPECT_EQ(kill.calls(),
              (std::vector<std::string>{"-TERM -- -" + m, "-TERM " + m, "-KILL -- -" + m, "-KILL " + m}));
    EXPECT_TRUE(test::wait_until([&] { return member.ended(); }));
}

TEST(BrandProcessChecks, AliveAndEngineByCommandName) {
    BrandWorld w;
    TestChild capital = start_engine_named(w, "Ollama");
    TestChild other = test::start_program({"sleep", "60"});
    ASSERT_TRUE(test::wait_until([&] { return brand::process_alive(capital.pid); }));

    // The capitalised command name still counts as the engine.
    EXPECT_TRUE(brand::is_ollama_process(capital.pid));
    EXPECT_TRUE(brand::process_alive(other.pid));
    EXPECT_FALSE(brand::is_ollama_process(other.pid));
    EXPECT_FALSE(brand::is_ollama_process(0));

    // Named in owned.pid before it started: another program got the pid.
    const auto now = std::chrono::system_clock::now();
    using brand::EngineCheck;
    // engine_named_at compares the process's start with the time the pid was named. A time one
    // hour before the start means the pid was recorded before this process existed, so it now
    // belongs to another program.
    EXPECT_EQ(brand::engine_named_at(w->run, capital.pid, now), EngineCheck::Engine);
    EXPECT_EQ(brand::engine_named_at(w->run, capital.pid, now - std::chrono::hours(1)), EngineCheck::NotEngine);
    // A live process that is not the engine is NotEngine even with a current time.
    EXPECT_EQ(brand::engine_named_at(w->run, other.pid, now), EngineCheck::NotEngine);
}

TEST(BrandFreePort, StopsOnlyTheBackendsOwnListeners) {
    // The output of lsof as free_port reads it.
    EXPECT_EQ(launcher::parse_listener_pids(utf8_lossy("1234\n\n  5678  \nabc\n0\n\xff\n9")),
              (std::vector<std::int64_t>{1234, 5678, 9}));

    BrandWorld w;
    const std::uint16_t port = test::unused_loopback_port();
    TestChild own = start_fake_backend(port);
    ASSERT_TRUE(test::wait_until([&] { return accepts(port); }));
    test::PortHolder foreign;

    // The foreign listener is the test process itself: signalling it would end the test.
    brand::free_port(w->run, foreign.port, {own.pid});
    EXPECT_TRUE(accepts(foreign.port));
    EXPECT_TRUE(w.log_has("free_port: el proceso " + std::to_string(::getpid()) + " escucha en el puerto " +
                          std::to_string(foreign.port) + " y no es del backend; no se toca"));

    // Without a backend child nobody is ours: nothing is signalled.
    brand::free_port(w->run, port, {});
    EXPECT_TRUE(accepts(port));

    // With own.pid in the set, the fake backend that listens on the port is stopped, and the port
    // then refuses connections.
    brand::free_port(w->run, port, {own.pid});
    EXPECT_TRUE(test::wait_until([&] { return own.ended(); }));
    EXPECT_FALSE(accepts(port));

    // A listener the backend started in a session of its own is a program
    // opened for the user: left running, and said.
    const auto pidfile = w.home.root / "listener.pid";
    TestChild backend = test::start_program({FAKE_BACKEND_PATH, "grandchild"},
                                            {{"PORT", std::to_string(port)}, {"FAKE_BACKEND_PIDFILE", pidfile.string()}});
    pid_t listener = -1;
    // The pid file may be read before the grandchild has written it; atoi of an empty text gives
    // 0. The loop therefore also requires a pid above 1 and an accepting port.
    ASSERT_TRUE(test::wait_until([&] {
        listener = std::atoi(test::read_text(pidfile).c_str());
        return listener > 1 && accepts(port);
    }));
    // The listener is passed as one of the backend's descendants and is still spared, because it
    // is in its own session.
    brand::free_port(w->run, port, platform::process_descendants(backend.pid));
    EXPECT_TRUE(accepts(port));
    EXPECT_TRUE(w.log_has("free_port: el proceso " + std::to_string(listener) + " escucha en el puerto " +
                          std::to_string(port) + " en una sesión propia; no se toca"));
    ::kill(listener, SIGKILL);
}

TEST(BrandShutdown, NothingToStopGivesTheTwoLinesOnly) {
    BrandWorld w;
    RecordingKill kill(w.home.root);
    // Nothing listens on this registered port and no backend or engine is held, so shutdown has
    // nothing to stop.
    w->backend_port.register_port(test::unused_loopback_port());
    brand::shutdown_services(w.app());
    // The second call adds no lines; the log below holds each line once.
    brand::shutdown_services(w.app());
    EXPECT_EQ(w.log(), (std::vector<std::string>{"shutdown_services: cerrando sidecar y Ollama propio",
                                                 "shutdown_services: listo"}));
    EXPECT_TRUE(kill.calls().empty());
}

TEST(BrandShutdown, StopsTheBackendAndItsEngineThenRemovesTheOwnershipFile) {
    BrandWorld w;
    const std::uint16_t port = test::unused_loopback_port();
    // The sidecar command is built for the name "backend" in the fake backend's folder. Its
    // program and environment are then replaced so the spawned child serves on port.
    auto command = shell::sidecar_command("backend", std::filesystem::path(FAKE_BACKEND_PATH).parent_path().string());
    ASSERT_TRUE(command);
    command->program = FAKE_BACKEND_PATH;
    command->env = {{"PORT", std::to_string(port)}, {"FAKE_BACKEND_MODE", "serve"}};
    auto backend = shell::spawn_sidecar(command.value());
    ASSERT_TRUE(backend);
    const pid_t backend_pid = backend->child->pid();
    ASSERT_TRUE(test::wait_until([&] { return accepts(port); }));
    w->backend_port.register_port(port);
    {
        std::lock_guard g(w->backend.lock);
        // The child is moved into w->backend under its lock. This is where shutdown_services looks
        // for the sidecar to stop.
        w->backend.value = std::move(backend->child);
    }

    TestChild engine = start_engine_named(w, "ollama");
    const pid_t engine_pid = engine.pid;
    engine.pid = -1;  // the run reaps it now
    std::filesystem::create_directories(w.ollama_dir());
    // The ownership file has the pid followed by a line feed.
    platform::replace_file(w.owned_pid().string(), std::to_string(engine_pid) + "\n");
    {
        std::lock_guard g(w->ollama.lock);
        // Kind::Child marks an engine the run started itself. Shutdown stops it and removes
        // owned.pid.
        w->ollama.value = brand::OwnedOllama{brand::OwnedOllama::Kind::Child, engine_pid};
    }

    brand::shutdown_services(w.app());
    const std::string b = std::to_string(backend_pid), e = std::to_string(engine_pid);
    EXPECT_EQ(w.log(), (std::vector<std::string>{"shutdown_services: cerrando sidecar y Ollama propio",
                                                 "Deteniendo sidecar backend (PID " + b + ").",
                                                 "Deteniendo Ollama propio (PID " + e + ").",
                                                 "shutdown_services: listo"}));
    EXPECT_FALSE(platform::pid_exists(backend_pid));
    EXPECT_FALSE(platform::pid_exists(engine_pid));
    EXPECT_FALSE(accepts(port));
    EXPECT_FALSE(std::filesystem::exists(w.owned_pid()));
    // The in-memory ownership record is cleared along with the file.
    EXPECT_FALSE(w.owned());
}

TEST(BrandShutdown, AnAdoptedPidNowOfAnotherProgramIsNeverSignalled) {
    BrandWorld w;
    TestChild shell_like = test::start_program({"sleep", "60"});
    TestChild late_engine = start_engine_named(w, "ollama");
    ASSERT_TRUE(test::wait_until([&] { return brand::process_alive(late_engine.pid); }));
    std::filesystem::create_directories(w.ollama_dir());
    // owned.pid names shell_like, which is not an engine at all.
    platform::replace_file(w.owned_pid().string(), std::to_string(shell_like.pid) + "\n");
    // One hour in the past is before both processes started. Even late_engine, an engine by name,
    // cannot be the one that was adopted.
    const auto adopted_at = std::chrono::system_clock::now() - std::chrono::hours(1);

    for (pid_t pid : {shell_like.pid, late_engine.pid}) {
        {
            std::lock_guard g(w->ollama.lock);
            w->ollama.value = brand::OwnedOllama{brand::OwnedOllama::Kind::Adopted, pid, adopted_at};
        }
        // The flag is reset so that each pass runs the whole shutdown; without the reset,
        // shutdown_services runs only once per world.
        w->shutdown = false;
        brand::shutdown_services(w.app());
        // Alive after the wait: not signalled, and the wait says so.
        EXPECT_TRUE(brand::process_alive(pid)) << pid;
        EXPECT_TRUE(w.log_has("WARNING: el proceso " + std::to_string(pid) + " sigue vivo tras esperar el cierre"));
    }
    // The ownership file is removed even though neither pid was signalled.
    EXPECT_FALSE(std::filesystem::exists(w.owned_pid()));
}

}  // namespace
