// The guardian: which groups and processes are still ours on a given process
// table, and, with real processes, what is left once the process that set it
// up is killed outright or ends by itself; the reaper of adopted processes.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/guardian.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/system_info.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::platform::GuardedGroup;
using orv::platform::GuardedRun;
using orv::platform::ProcessMark;
using orv::platform::ProcStat;
using orv::test::wait_until;

ProcStat proc(pid_t pid, pid_t group, std::optional<std::uint64_t> start, char state = 'S') {
    ProcStat p;
    p.pid = pid;
    p.group = group;
    p.start_ticks = start;
    p.state = state;
    return p;
}

ProcStat child(pid_t pid, pid_t parent, std::uint64_t start, char state = 'S') {
    ProcStat p = proc(pid, pid, start, state);
    p.parent = parent;
    return p;
}

TEST(GuardedGroups, StillOursOnlyWhileTheLeaderOrAMemberOfOursIsThere) {
    const GuardedGroup g{500, 9000};
    struct Case {
        const char* what;
        GuardedGroup group;
        std::vector<ProcStat> table;
        bool ours;
    } cases[] = {
        {"leader with its start time", g, {proc(500, 500, 9000)}, true},
        {"leader ended, not yet reaped", g, {proc(500, 500, 9000, 'Z')}, true},
        {"leader gone, a worker left in the group", g, {proc(501, 500, 9100)}, true},
        {"leader gone, worker listed after others", g, {proc(7, 7, 1), proc(620, 600, 2), proc(640, 500, 9200)}, true},
        {"leader and workers gone", g, {proc(7, 7, 1), proc(501, 501, 9100)}, false},
        {"empty table", g, {}, false},
        {"pid taken by a later process", g, {proc(500, 500, 9500)}, false},
        {"pid taken by a later process that joined another group", g, {proc(500, 77, 9500)}, false},
        {"later leader of the id, with members of its own", g, {proc(500, 500, 9500), proc(501, 500, 9600)}, false},
        {"leader whose start time cannot be read", g, {proc(500, 500, std::nullopt)}, false},
        {"group 1 is never ours", {1, 0}, {proc(1, 1, 0), proc(50, 1, 10)}, false},
        {"group 0 is never ours", {0, 0}, {proc(50, 0, 0)}, false},
        {"negative group is never ours", {-5, 0}, {proc(5, 5, 0)}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orv::platform::group_still_ours(c.group, c.table), c.ours) << c.what;
}

// After the launcher's end: the recorded processes still running as
// recorded and what they started, never a later process given a recorded
// pid, a spared process or anything it started, the guardian itself, an
// ended process, or a process outside the run.
TEST(GuardedRun, StopsTheRecordedTreeAndNothingElse) {
    const pid_t guardian = 90;
    struct Case {
        const char* what;
        GuardedRun run;
        std::vector<ProcStat> table;
        std::vector<ProcessMark> stopped;
    } cases[] = {
        {"recorded, running as recorded", {{}, {{200, 10}}, {}}, {child(200, 1, 10)}, {{200, 10}}},
        {"recorded pid now another process", {{}, {{200, 10}}, {}}, {child(200, 1, 55)}, {}},
        {"recorded, ended, not yet reaped", {{}, {{200, 10}}, {}}, {child(200, 1, 10, 'Z')}, {}},
        {"started after the last look, below a recorded one",
         {{}, {{200, 10}}, {}},
         {child(200, 1, 10), child(201, 200, 20), child(202, 201, 30)},
         {{200, 10}, {201, 20}, {202, 30}}},
        {"a process outside the run", {{}, {{200, 10}}, {}}, {child(200, 1, 10), child(300, 1, 11)}, {{200, 10}}},
        {"spared, with its child recorded before the spare",
         {{}, {{200, 10}, {201, 20}}, {{200, 10}}},
         {child(200, 1, 10), child(201, 200, 20)},
         {}},
        {"spared pid now another process: not spared",
         {{}, {{200, 10}}, {{200, 9}}},
         {child(200, 1, 10)},
         {{200, 10}}},
        {"a spared process below a recorded one, and its child",
         {{}, {{100, 5}}, {{200, 10}}},
         {child(100, 1, 5), child(200, 100, 10), child(201, 200, 20), child(150, 100, 7)},
         {{100, 5}, {150, 7}}},
        {"the guardian itself below the launcher's records", {{}, {{90, 3}}, {}}, {child(90, 1, 3)}, {}},
        {"pid 1 is never stopped", {{}, {{1, 0}}, {}}, {child(1, 0, 0)}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orv::platform::processes_to_stop(c.run, c.table, guardian), c.stopped) << c.what;
}

bool gone(pid_t pid) { return !orv::platform::pid_exists(pid); }

pid_t read_pid(const fs::path& file) {
    auto text = orv::platform::read_regular_file(file.string());
    return text && !text.value().bytes.empty() ? std::stoi(text.value().bytes) : -1;
}

pid_t wait_for_pid(const fs::path& file) {
    pid_t pid = -1;
    wait_until([&] { return (pid = read_pid(file)) > 0; }, 20s);
    return pid;
}

// The descriptors a process holds, as /proc shows them.
std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.push_back(fs::read_symlink(e.path(), ec).string());
    return out;
}

// A group started outside the probe: the guardian is told its id with the
// start time of some earlier leader.
struct ForeignGroup {
    pid_t leader = -1;
    fs::path folder;
    explicit ForeignGroup(const fs::path& where) : folder(where) {
        orv::platform::SpawnOptions o;
        o.argv = {GUARDIAN_PROBE, "leader", folder.string()};
        o.null_stdio = true;
        o.new_process_group = true;
        auto started = orv::platform::spawn_process(o);
        if (started) leader = started->pid;
    }
    ~ForeignGroup() {
        if (leader <= 0) return;
        ::kill(-leader, SIGKILL);
        orv::platform::wait_child(leader);
    }
};

// Killed outright, the probe can do nothing more: the guardian sends TERM to
// the group it started and KILL after the pause, so the worker that the
// leader forked (which the parent-death signal never reaches) is gone too.
// A group the probe said it had stopped is no group of the guardian's any
// more, but what is left of it still descends from the probe and ends too. A
// group whose id now names another leader gets no signal at all.
TEST(Guardian, StopsTheGroupsOfAKilledProcessAndNoOneElses) {
    orv::test::TempHome home;
    const fs::path folder = home.root / "probe";
    fs::create_directories(folder);
    ForeignGroup foreign(home.root / "foreign");
    ASSERT_GT(foreign.leader, 0);
    const pid_t foreign_worker = wait_for_pid(foreign.folder / "worker.pid");
    ASSERT_GT(foreign_worker, 0);

    orv::platform::SpawnOptions o;
    o.argv = {GUARDIAN_PROBE, "run", folder.string(), std::to_string(foreign.leader)};
    o.null_stdio = true;
    auto probe = orv::platform::spawn_process(o);
    ASSERT_TRUE(probe.ok()) << probe.error();
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "ready"); }, 20s)) << "the probe did not get ready";
    const pid_t guardian = read_pid(folder / "guardian.pid");
    const pid_t kept_leader = read_pid(folder / "kept" / "leader.pid");
    const pid_t kept_worker = read_pid(folder / "kept" / "worker.pid");
    const pid_t dropped_worker = read_pid(folder / "dropped" / "worker.pid");
    ASSERT_GT(guardian, 0);
    ASSERT_GT(kept_leader, 0);
    ASSERT_GT(kept_worker, 0);
    ASSERT_GT(dropped_worker, 0);

    // It holds its connection and nothing else (between its looks at /proc).
    std::vector<std::string> fds;
    ASSERT_TRUE(wait_until([&] { return (fds = descriptors(guardian)).size() == 1; }, 20s))
        << ::testing::PrintToString(fds);
    EXPECT_EQ(fds[0].rfind("socket:", 0), 0u) << fds[0];
    // Signals meant for the launcher do not end it.
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) ASSERT_EQ(::kill(guardian, sig), 0);

    ASSERT_EQ(::kill(probe->pid, SIGKILL), 0);
    orv::platform::wait_child(probe->pid);

    // The pause (400 ms) and a margin.
    EXPECT_TRUE(wait_until([&] { return gone(kept_leader) && gone(kept_worker); }, 5s))
        << "the group the probe started outlived it";
    EXPECT_TRUE(fs::exists(folder / "kept" / "worker.term")) << "the worker got no TERM before the KILL";
    EXPECT_TRUE(wait_until([&] { return gone(guardian); }, 5s)) << "the guardian stayed after acting";

    EXPECT_TRUE(wait_until([&] { return gone(dropped_worker); }, 5s)) << "a process of the probe's tree outlived it";
    EXPECT_TRUE(orv::platform::pid_exists(foreign.leader));
    EXPECT_TRUE(orv::platform::pid_exists(foreign_worker));
    EXPECT_FALSE(fs::exists(foreign.folder / "leader.term"));
    EXPECT_FALSE(fs::exists(foreign.folder / "worker.term"));
    for (pid_t left : {kept_worker, dropped_worker})
        if (!gone(left)) ::kill(left, SIGKILL);
}

// With nothing of its own left when the process ends, the guardian has
// nothing to do and leaves.
TEST(Guardian, LeavesAtOnceWhenNothingIsLeft) {
    orv::test::TempHome home;
    const fs::path folder = home.root / "probe";
    fs::create_directories(folder);
    orv::platform::SpawnOptions o;
    o.argv = {GUARDIAN_PROBE, "exit", folder.string()};
    o.null_stdio = true;
    auto probe = orv::platform::spawn_process(o);
    ASSERT_TRUE(probe.ok()) << probe.error();
    const int status = orv::platform::wait_child(probe->pid);
    EXPECT_EQ(orv::platform::describe_exit(status), "exit status: 0");
    const pid_t guardian = read_pid(folder / "guardian.pid");
    ASSERT_GT(guardian, 0);
    EXPECT_TRUE(wait_until([&] { return gone(guardian); }, 5s)) << "the guardian lingers";
}

// A probe that is the subreaper of its tree, as the launcher is: a helper
// of its child in a session of its own and one left by a double fork are
// stopped with the child once the probe is killed outright, though neither
// is in a group told to the guardian. A process started to outlive the probe
// (and its worker) and a foreign group are left alone.
TEST(Guardian, StopsTheWholeTreeOfAKilledProcessButTheSparedOne) {
    orv::test::TempHome home;
    const fs::path folder = home.root / "probe";
    fs::create_directories(folder);
    ForeignGroup foreign(home.root / "foreign");
    ASSERT_GT(foreign.leader, 0);
    const pid_t foreign_worker = wait_for_pid(foreign.folder / "worker.pid");
    ASSERT_GT(foreign_worker, 0);

    orv::platform::SpawnOptions o;
    o.argv = {GUARDIAN_PROBE, "tree", folder.string()};
    o.null_stdio = true;
    auto probe = orv::platform::spawn_process(o);
    ASSERT_TRUE(probe.ok()) << probe.error();
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "ready") || orv::platform::child_ended(probe->pid); }, 60s));
    ASSERT_TRUE(fs::exists(folder / "ready")) << orv::platform::describe_exit(orv::platform::wait_child(probe->pid));
    const pid_t guardian = read_pid(folder / "guardian.pid");
    const pid_t session = read_pid(folder / "helpers" / "session.pid");
    const pid_t orphan = read_pid(folder / "helpers" / "orphan.pid");
    const pid_t spared = read_pid(folder / "spared" / "leader.pid");
    const pid_t spared_worker = read_pid(folder / "spared" / "worker.pid");
    for (pid_t p : {guardian, session, orphan, spared, spared_worker}) ASSERT_GT(p, 0);
    // The orphan was adopted by the probe, not by the system.
    auto orphan_stat = orv::platform::read_proc_stat(orphan);
    ASSERT_TRUE(orphan_stat.has_value());
    EXPECT_EQ(orphan_stat->parent, probe->pid);
    std::vector<std::string> fds;
    EXPECT_TRUE(wait_until([&] { return (fds = descriptors(guardian)).size() == 1; }, 20s))
        << ::testing::PrintToString(fds);

    ASSERT_EQ(::kill(probe->pid, SIGKILL), 0);
    orv::platform::wait_child(probe->pid);

    EXPECT_TRUE(wait_until([&] { return gone(session) && gone(orphan); }, 5s)) << "helpers outlived the probe";
    EXPECT_TRUE(fs::exists(folder / "helpers" / "session.term")) << "the helper got no TERM before the KILL";
    EXPECT_TRUE(wait_until([&] { return gone(guardian); }, 5s)) << "the guardian stayed after acting";
    EXPECT_TRUE(orv::platform::pid_exists(spared));
    EXPECT_TRUE(orv::platform::pid_exists(spared_worker));
    EXPECT_FALSE(fs::exists(folder / "spared" / "leader.term"));
    EXPECT_FALSE(fs::exists(folder / "spared" / "worker.term"));
    EXPECT_TRUE(orv::platform::pid_exists(foreign.leader));
    EXPECT_TRUE(orv::platform::pid_exists(foreign_worker));
    EXPECT_FALSE(fs::exists(foreign.folder / "leader.term"));
    EXPECT_FALSE(fs::exists(foreign.folder / "worker.term"));
    for (pid_t left : {session, orphan, spared, spared_worker})
        if (!gone(left)) ::kill(left, SIGKILL);
}

// An adopted orphan that has ended is reaped; a child of the spawner that has
// ended stays for its own waiter, which still gets its exit status.
TEST(AdoptedChildren, TheReaperTakesOrphansAndLeavesTheSpawnersChildren) {
    orv::test::TempHome home;
    const fs::path folder = home.root / "probe";
    fs::create_directories(folder);
    orv::platform::SpawnOptions o;
    o.argv = {GUARDIAN_PROBE, "reap", folder.string()};
    o.null_stdio = true;
    auto probe = orv::platform::spawn_process(o);
    ASSERT_TRUE(probe.ok()) << probe.error();
    EXPECT_EQ(orv::platform::describe_exit(orv::platform::wait_child(probe->pid)), "exit status: 0");
    EXPECT_EQ(orv::test::read_text(folder / "reaped"), "orphan reaped\nchild waited\n");
}

}  // namespace
