// The sidecar facility against a real child process.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.hpp"
#include "shell/sidecar.hpp"

namespace fs = std::filesystem;
using orv::shell::SidecarEvent;

namespace {

// Each test gets a new temporary directory to serve as the place where the sidecar is looked up;
// it is removed afterwards, ignoring errors.
struct SidecarDir : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "orv-sidecar-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in tmpl's own buffer and returns that buffer.
        dir = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The fixture program appears as backend in the directory, through a symlink.
    void install_fixture() { fs::create_symlink(SIDECAR_FIXTURE, dir / "backend"); }

    // The command resolves backend in dir; its env list is replaced with FIXTURE_MODE plus any
    // extra pairs, which the child gets on top of the launcher's own environment.
    orv::shell::SidecarStarted start(const std::string& mode, orv::platform::EnvPairs extra = {}) {
        auto cmd = orv::shell::sidecar_command("backend", dir.string());
        EXPECT_TRUE(cmd.ok());
        cmd->env = {{"FIXTURE_MODE", mode}};
        for (auto& e : extra) cmd->env.push_back(e);
        auto started = orv::shell::spawn_sidecar(cmd.value());
        EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
        return std::move(started.value());
    }

    // recv returns empty once the channel is closed after Terminated, so drain yields every event
    // of the child's life.
    static std::vector<SidecarEvent> drain(orv::shell::SidecarChannel& ch) {
        std::vector<SidecarEvent> all;
        while (auto e = ch.recv()) all.push_back(std::move(*e));
        return all;
    }
};

// Collects the data of events of one kind, in arrival order.
std::vector<std::string> lines_of(const std::vector<SidecarEvent>& events, SidecarEvent::Kind kind) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.kind == kind) out.push_back(e.data);
    return out;
}

TEST_F(SidecarDir, LineEndsBytesAndTerminationOrder) {
    install_fixture();
    auto started = start("lines");
    auto events = drain(*started.events);

    // LF, CR and CRLF each end one line (also a CRLF split across two reads),
    // an empty line stays, invalid UTF-8 passes intact, and the last line
    // without terminator is delivered.
    EXPECT_EQ(lines_of(events, SidecarEvent::Kind::Stdout),
              (std::vector<std::string>{"lf", "cr", "crlf", "split", "after-split", "", "bad-\xff\xfe-bytes",
                                        "last without end"}));
    // Standard error lines arrive as their own kind, split by the same line ends.
    EXPECT_EQ(lines_of(events, SidecarEvent::Kind::Stderr), (std::vector<std::string>{"err one", "err two"}));

    // Terminated comes last, with the exit code, and the channel is closed after it.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, SidecarEvent::Kind::Terminated);
    // The fixture's exit status 3 arrives as code, with no signal.
    EXPECT_EQ(events.back().code, 3);
    EXPECT_FALSE(events.back().signal.has_value());
    // Exactly one Terminated event.
    EXPECT_EQ(lines_of(events, SidecarEvent::Kind::Terminated).size(), 1u);
    // After Terminated, recv keeps returning empty.
    EXPECT_FALSE(started.events->recv().has_value());
}

TEST_F(SidecarDir, EnvironmentIsAddedToTheLaunchers) {
    install_fixture();
    // Set in this process's environment, it reaches the child alongside the command's
    // FIXTURE_MODE.
    orv::platform::env_set("FIXTURE_VALUE", "from-overlay");
    auto started = start("env");
    auto events = drain(*started.events);
    EXPECT_EQ(lines_of(events, SidecarEvent::Kind::Stdout), (std::vector<std::string>{"value=from-overlay"}));

    // A given variable wins over the launcher's own.
    auto again = start("env", {{"FIXTURE_VALUE", "given"}});
    events = drain(*again.events);
    EXPECT_EQ(lines_of(events, SidecarEvent::Kind::Stdout), (std::vector<std::string>{"value=given"}));
    // Removed so later tests do not inherit it.
    orv::platform::env_unset("FIXTURE_VALUE");
}

TEST_F(SidecarDir, StdinStaysOpenAndKillEndsTheChild) {
    install_fixture();
    auto started = start("wait-stdin");
    auto first = started.events->recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->data, "ready");
    // A pid above 1 shows that a real child was started.
    ASSERT_GT(started.child->pid(), 1);

    // kill sends SIGKILL, as the Terminated event below shows.
    ASSERT_TRUE(started.child->kill().ok());
    auto events = drain(*started.events);
    // Killed while its input was still open: it never saw end of input.
    EXPECT_TRUE(lines_of(events, SidecarEvent::Kind::Stdout).empty());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, SidecarEvent::Kind::Terminated);
    EXPECT_EQ(events.back().signal, SIGKILL);
    // A death by signal carries no exit code.
    EXPECT_FALSE(events.back().code.has_value());
}

TEST_F(SidecarDir, KillAfterTheChildWasReapedSignalsNothing) {
    install_fixture();
    auto started = start("env");
    drain(*started.events);   // Terminated: the child has been reaped
    // Its pid may already name another process: no signal may be sent.
    auto killed = started.child->kill();
    ASSERT_FALSE(killed.ok());
    EXPECT_EQ(killed.error(), "el proceso ya terminó");
    bool ran = false;
    // Once the child is reaped, while_unreaped returns false without running its action.
    EXPECT_FALSE(started.child->while_unreaped([&](pid_t) { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST_F(SidecarDir, ReapWaitsForAnActionOnTheLiveChild) {
    install_fixture();
    auto started = start("wait-stdin");
    auto first = started.events->recv();  // "ready": it runs
    ASSERT_TRUE(first.has_value());
    pid_t seen = -1;
    bool zombie_while_held = false;
    // While the child is unreaped, the action runs with its pid and while_unreaped returns true;
    // reaping waits until the action returns.
    EXPECT_TRUE(started.child->while_unreaped([&](pid_t pid) {
        seen = pid;
        ::kill(pid, SIGKILL);
        // The child has ended, yet its pid stays ours until the action returns.
        for (int i = 0; i < 200 && !zombie_while_held; ++i) {
            siginfo_t info{};
            // WNOWAIT checks that the child is a zombie without reaping it; this polls up to 200
            // times 10 ms, two seconds.
            zombie_while_held = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                info.si_pid == pid;
            ::usleep(10 * 1000);
        }
    }));
    EXPECT_EQ(seen, started.child->pid());
    EXPECT_TRUE(zombie_while_held);
    drain(*started.events);
    // After drain has seen Terminated, the child is reaped and the action no longer runs.
    EXPECT_FALSE(started.child->while_unreaped([](pid_t) {}));
}

TEST_F(SidecarDir, DroppingTheChildClosesItsInput) {
    install_fixture();
    auto started = start("wait-stdin");
    ASSERT_EQ(started.events->recv()->data, "ready");
    // Dropping the child handle closes its standard input, so the fixture sees end of input,
    // prints, and exits with status 0.
    started.child.reset();
    auto events = drain(*started.events);
    EXPECT_EQ(lines_of(events, SidecarEvent::Kind::Stdout), (std::vector<std::string>{"stdin closed"}));
    EXPECT_EQ(events.back().code, 0);
}

TEST_F(SidecarDir, MissingOrNotExecutableFailsAtOnce) {
    auto cmd = orv::shell::sidecar_command("backend", dir.string());
    ASSERT_TRUE(cmd.ok());
    // The program path is dir/backend even though nothing is there yet: the check only comes when
    // spawning.
    EXPECT_EQ(cmd->program, (dir / "backend").string());
    auto missing = orv::shell::spawn_sidecar(cmd.value());
    ASSERT_FALSE(missing.ok());
    // Spawning fails at once and reports the system's error text.
    EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

    { std::ofstream(dir / "backend") << "#!/bin/sh\necho hi\n"; }
    // Readable but not executable by its owner.
    fs::permissions(dir / "backend", fs::perms::owner_read | fs::perms::owner_write);
    auto not_exec = orv::shell::spawn_sidecar(cmd.value());
    ASSERT_FALSE(not_exec.ok());
    EXPECT_NE(not_exec.error().find("Permission denied"), std::string::npos) << not_exec.error();
}

TEST(SidecarCommand, FindsTheExecutableBesideOurOwn) {
    auto cmd = orv::shell::sidecar_command("backend");
    ASSERT_TRUE(cmd.ok());
    // Without a directory, backend is looked up beside the running executable, found through
    // /proc/self/exe.
    EXPECT_EQ(cmd->program, (fs::read_symlink("/proc/self/exe").parent_path() / "backend").string());
}

}  // namespace
