// Stopping the backend: group signals, the listener query limited to the
// backend's own processes, the waits and the register of stops.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "launcher/process_stops.hpp"
#include "launcher/run_guard.hpp"
#include "launcher/shutdown.hpp"
#include "platform/local_ports.hpp"
#include "tests/launcher/lifecycle_fixture.hpp"

namespace orv::launcher {
namespace {

using test::LauncherFixture;

class StopsTest : public ::testing::Test, public LauncherFixture {
protected:
    std::optional<std::string> saved_path = platform::env_get("PATH");
    ~StopsTest() override {
        if (saved_path) platform::env_set("PATH", *saved_path);
    }
    // The lines of the stops, without the backend's own output.
    std::vector<std::string> stop_lines() const {
        std::vector<std::string> out;
        for (const auto& l : log_lines())
            if (l.rfind("shutdown_app", 0) == 0 || l.rfind("kill_", 0) == 0 || l.rfind("WARNING", 0) == 0 ||
                l.rfind("sidecar backend:", 0) == 0)
                out.push_back(l);
        return out;
    }
    // A folder on PATH whose `kill` and `lsof` only record their arguments.
    std::filesystem::path recording_tools(const std::string& lsof_output) {
        auto dir = home.root / "tools";
        std::filesystem::create_directories(dir);
        auto write_tool = [&](const std::string& name, const std::string& body) {
            auto p = dir / name;
            std::ofstream(p) << "#!/bin/sh\n" << body;
            ::chmod(p.c_str(), 0755);
        };
        write_tool("kill", "echo \"$@\" >> '" + (dir / "kill.log").string() + "'\n");
        write_tool("lsof", "echo \"$@\" >> '" + (dir / "lsof.log").string() + "'\nprintf '" + lsof_output + "'\n");
        platform::env_set("PATH", dir.string());
        return dir;
    }
};

TEST_F(StopsTest, KillPidSignalsOnlyRealGroups) {
    auto tools = recording_tools("");
    for (std::int64_t pid : {-7, -1, 0, 1}) kill_pid(pid, {});
    EXPECT_EQ(test::read_text(tools / "kill.log"), "");
    kill_pid(4321, {});
    EXPECT_EQ(test::read_text(tools / "kill.log"), "-TERM -- -4321\n-KILL -- -4321\n");
}

TEST_F(StopsTest, ListenerQueryNeverSignalsForeignPids) {
    // The query lists a blank line, 0, a pid between blanks and text; 4321 is
    // not a process of the backend, so only the backend's group is signalled.
    auto tools = recording_tools("\\n0\\n 4321 \\ntext\\n");
    test::OwnedChild sleeper = test::start_fake("silent", {});
    ASSERT_GT(sleeper.pid, 1);
    auto child = std::make_unique<shell::SidecarChild>(sleeper.pid, -1);
    add_pending_stop(*app, {kBackendStopName, sleeper.pid, 7999});
    kill_backend_process(*app, std::move(child), 7999);
    platform::wait_child(sleeper.pid);
    std::string pid = std::to_string(sleeper.pid);
    EXPECT_EQ(test::read_text(tools / "lsof.log"), "-iTCP:7999 -sTCP:LISTEN -t\n");
    EXPECT_EQ(test::read_text(tools / "kill.log"), "-TERM -- -" + pid + "\n-KILL -- -" + pid + "\n");
    EXPECT_TRUE(log_has("kill_backend_child: el proceso 4321 escucha en el puerto 7999 y no es del backend; no se toca"));
    EXPECT_TRUE(log_has("kill_backend_child: OK"));
}

TEST_F(StopsTest, ShutdownStopsTheBackendAndFreesItsPort) {
    for (const char* mode : {"serve", "ignore-term"}) {
        SCOPED_TRACE(mode);
        app.renew();  // one run per mode
        std::filesystem::remove(sidecar_dir / "backend");
        std::filesystem::remove(home.data_dir() / "logs" / "ollama.log");
        const std::uint16_t port = test::free_port();
        pid_t pid = adopt_backend(mode, port);
        ASSERT_GT(pid, 1);
        ASSERT_TRUE(test::wait_until([&] { return test::answers_health(port); }));

        shutdown_app(*app, "prueba");
        const std::string p = std::to_string(pid);
        EXPECT_FALSE(platform::pid_exists(pid));
        // The system may take a moment to let go of an ended program's socket
        // on a loaded machine.
        EXPECT_TRUE(test::wait_until([&] { return platform::try_listen_loopback(port).has_value(); }, 30000));
        EXPECT_EQ(app->backend.value, nullptr);
        EXPECT_TRUE(app->pending_stops.value.empty());
        ASSERT_TRUE(wait_log("sidecar backend: canal de eventos cerrado (proceso terminó?)"));
        std::vector<std::string> want{
            "shutdown_app: prueba",
            "kill_backend_child: terminando sidecar backend (pid=" + p + ")",
            "kill_backend_child: pid=" + p + " terminado; puerto Some(" + std::to_string(port) +
                ") sin listener y enlazable",
            "kill_backend_child: OK",
            "shutdown_app: procesos propios terminados y puertos liberados",
        };
        auto lines = stop_lines();
        std::erase(lines, "sidecar backend: canal de eventos cerrado (proceso terminó?)");
        // The group signal usually ends the backend before its direct kill,
        // which then reports that it had already ended.
        std::erase(lines, "kill_backend_child: kill pid=" + p + " el proceso ya terminó");
        EXPECT_EQ(lines, want);
        // The pump found the slot empty: no second stop.
        EXPECT_EQ(log_count("kill_backend_child: OK"), 1u);

        // A second call stops nothing and logs nothing.
        std::string before = log();
        shutdown_app(*app, "otra vez");
        EXPECT_EQ(log(), before);
    }
}

TEST_F(StopsTest, ForeignListenerOnTheBackendPortSurvives) {
    const std::uint16_t port = test::free_port();
    test::OwnedChild foreign = test::start_fake("serve", {{"PORT", std::to_string(port)}});
    ASSERT_TRUE(test::wait_until([&] { return test::answers_health(port); }));
    pid_t pid = adopt_backend("silent", port);
    ASSERT_GT(pid, 1);

    shutdown_app(*app, "prueba");
    EXPECT_FALSE(platform::pid_exists(pid));
    EXPECT_TRUE(platform::pid_exists(foreign.pid));
    EXPECT_TRUE(test::answers_health(port));
    const std::string p = std::to_string(pid), port_text = std::to_string(port);
    EXPECT_TRUE(log_has("kill_backend_child: el proceso " + std::to_string(foreign.pid) + " escucha en el puerto " +
                        port_text + " y no es del backend; no se toca"));
    // The port stays busy, so the wait ends at its 6th check.
    EXPECT_TRUE(log_has("kill_backend_child: pid=" + p + " muerto; se cierra sin esperar el puerto Some(" +
                        port_text + ")"));
    EXPECT_TRUE(log_has("shutdown_app: procesos propios terminados y puertos liberados"));
    EXPECT_TRUE(app->pending_stops.value.empty());
}

// A listener the backend started in a session of its own is a program opened
// for the user: the stop leaves it running, says so, and, as its port stays
// busy, ends its wait without the port.
TEST_F(StopsTest, ListenerStartedByTheBackendInASessionOfItsOwnIsLeftAlone) {
    const std::uint16_t port = test::free_port();
    auto pidfile = home.root / "grandchild.pid";
    pid_t pid = adopt_backend("grandchild", port, {{"FAKE_BACKEND_PIDFILE", pidfile.string()}});
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(test::wait_until([&] { return test::answers_health(port); }));
    // The listener may answer before its parent has written the pid file.
    pid_t grandchild = 0;
    ASSERT_TRUE(test::wait_until([&] {
        grandchild = std::atoi(test::read_text(pidfile).c_str());
        return grandchild > 1;
    }));

    shutdown_app(*app, "prueba");
    EXPECT_FALSE(platform::pid_exists(pid));
    EXPECT_TRUE(platform::pid_exists(grandchild));
    EXPECT_TRUE(test::answers_health(port));
    const std::string p = std::to_string(pid), port_text = std::to_string(port);
    EXPECT_TRUE(log_has("kill_backend_child: el proceso " + std::to_string(grandchild) + " escucha en el puerto " +
                        port_text + " en una sesion propia; no se toca"));
    EXPECT_TRUE(log_has("kill_backend_child: pid=" + p + " muerto; se cierra sin esperar el puerto Some(" + port_text +
                        ")"));
    EXPECT_EQ(log().find("no es del backend"), std::string::npos);
    ::kill(grandchild, SIGKILL);
}

// The close's last step: what the product's stops left of a group the run
// started (its leader and a helper whose first parent is gone) gets TERM,
// then KILL after the pause, and the log says how many there were; programs
// the backend started in a session of their own, the socket it listened on
// included, are the user's and get nothing. With nothing left, nothing is
// said or waited for.
TEST_F(StopsTest, TheClosesLastStepStopsWhatIsLeftOfTheRunsGroupsAndNoSessionOfItsOwn) {
    const std::uint16_t port = test::free_port();
    const auto pidfile = home.root / "helper.pid";
    test::OwnedChild backend = test::start_fake("helpers", {{"PORT", std::to_string(port)},
                                                            {"FAKE_BACKEND_PIDFILE", pidfile.string()}});
    ASSERT_GT(backend.pid, 1);
    auto wait_for_pid = [](const std::filesystem::path& file) {
        pid_t pid = -1;
        test::wait_until([&] { return (pid = std::atoi(test::read_text(file).c_str())) > 1; });
        return pid;
    };
    const pid_t orphan = wait_for_pid(pidfile);
    ASSERT_GT(orphan, 1);
    const pid_t session = wait_for_pid(home.root / "helper.pid.session");
    const pid_t listener = wait_for_pid(home.root / "helper.pid.listener");
    ASSERT_GT(session, 1);
    ASSERT_GT(listener, 1);

    stop_rest_of_run(app->run);
    EXPECT_TRUE(log_has("Cierre: procesos de la ejecucion que quedaban: 2; detenidos.")) << log();
    EXPECT_TRUE(test::wait_until([&] { return platform::child_gone(backend.pid) && !platform::pid_exists(orphan); }));
    EXPECT_TRUE(std::filesystem::exists(home.root / "helper.pid.orphan.term")) << "no TERM before the KILL";
    for (pid_t user : {session, listener}) EXPECT_TRUE(platform::pid_exists(user)) << user;
    for (const char* suffix : {".session.term", ".listener.term"})
        EXPECT_FALSE(std::filesystem::exists(home.root / ("helper.pid" + std::string(suffix))));

    const std::string before = log();
    stop_rest_of_run(app->run);
    EXPECT_EQ(log(), before);
    for (pid_t user : {session, listener}) ::kill(user, SIGKILL);
}

// A backend that exits by itself is reaped by its output task; its pid (and
// the group it led) may then belong to another program, so the stop that
// follows signals nothing.
TEST_F(StopsTest, BackendThatEndedByItselfIsNeverSignalledAgain) {
    auto tools = recording_tools("");
    const std::uint16_t port = test::free_port();
    pid_t pid = adopt_backend("exit", port);
    ASSERT_GT(pid, 1);
    ASSERT_TRUE(wait_log("kill_backend_child: OK")) << log();
    EXPECT_EQ(test::read_text(tools / "kill.log"), "");
    EXPECT_TRUE(log_has("kill_backend_child: terminando sidecar backend (pid=" + std::to_string(pid) + ")"));
    EXPECT_EQ(app->backend.value, nullptr);
}

TEST_F(StopsTest, BackendStopWithoutAPortAwaitsOnlyTheProcess) {
    auto tools = recording_tools("");
    test::OwnedChild sleeper = test::start_fake("silent", {});
    pid_t pid = sleeper.pid;
    {
        std::lock_guard g(app->backend.lock);
        app->backend.value = std::make_unique<shell::SidecarChild>(pid, -1);
    }
    // Reaped as soon as it dies, as the facility does.
    std::thread reaper([pid] { platform::wait_child(pid); });
    kill_backend_child(*app, std::nullopt);
    reaper.join();
    sleeper.pid = -1;
    EXPECT_TRUE(log_has("kill_backend_child: pid=" + std::to_string(pid) + " terminado; puerto None sin listener y enlazable"));
    EXPECT_FALSE(std::filesystem::exists(tools / "lsof.log"));
    // An empty slot: nothing at all.
    std::string before = log();
    kill_backend_child(*app, 7000);
    EXPECT_EQ(log(), before);
}

TEST_F(StopsTest, WaitsGiveUpWithTheirWarnings) {
    // A process that never ends: this test's own.
    const pid_t self = ::getpid();
    PendingStop alive{kBackendStopName, self, std::nullopt};
    add_pending_stop(*app, alive);
    wait_stop(*app, alive);
    EXPECT_TRUE(log_has("WARNING kill_backend_child: espera agotada pid_dead=false port_released=true pid=" +
                        std::to_string(self) + " port=None"));
    EXPECT_TRUE(app->pending_stops.value.empty());  // removed whatever the outcome

    // The final pass keeps an entry whose process lives and drops a dead one
    // whose port is busy (from the 6th pass on).
    test::PortHolder busy;
    test::OwnedChild gone = test::start_fake("exit", {});
    platform::wait_child(gone.pid);
    pid_t dead = gone.pid;
    gone.pid = -1;
    add_pending_stop(*app, alive);
    add_pending_stop(*app, {kEngineStopName, dead, busy.port});
    wait_all_pending_stops(*app);
    EXPECT_TRUE(log_has("WARNING cierre pendiente kill_backend_child: pid_dead=false port_released=true pid=" +
                        std::to_string(self) + " port=None"));
    EXPECT_EQ(log().find("WARNING cierre pendiente kill_ollama_child"), std::string::npos);
    ASSERT_EQ(app->pending_stops.value.size(), 1u);
    EXPECT_EQ(app->pending_stops.value[0].pid, self);
    std::lock_guard g(app->pending_stops.lock);
    app->pending_stops.value.clear();  // let the fixture's shutdown end quickly
}

TEST_F(StopsTest, CheckNeedsRefusedAndBindable) {
    test::PortHolder busy;
    StopCheck c = check_stop({kBackendStopName, ::getpid(), busy.port});
    EXPECT_FALSE(c.pid_dead);
    EXPECT_FALSE(c.port_released);
    std::uint16_t port = busy.port;
    busy.release();
    EXPECT_TRUE(check_stop({kBackendStopName, ::getpid(), port}).port_released);
}

}  // namespace
}  // namespace orv::launcher
