// The guardian: which groups are still a run's on a given process table and
// what they still hold, and, with real processes, what is left once the
// process that set it up is killed outright or ends by itself.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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
using orv::platform::GroupTable;
using orv::platform::GuardedGroup;
using orv::platform::ProcStat;
using orv::test::wait_until;

constexpr pid_t kRunSession = 40;

ProcStat proc(pid_t pid, pid_t group, std::optional<std::uint64_t> start, char state = 'S',
              pid_t session = kRunSession) {
    ProcStat p;
    p.pid = pid;
    p.group = group;
    p.session = session;
    p.start_ticks = start;
    p.state = state;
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
        {"leader gone, the id now a group of another session", g, {proc(501, 500, 9600, 'S', 501)}, false},
        {"leader whose start time cannot be read", g, {proc(500, 500, std::nullopt)}, false},
        {"group 1 is never ours", {1, 0}, {proc(1, 1, 0), proc(50, 1, 10)}, false},
        {"group 0 is never ours", {0, 0}, {proc(50, 0, 0)}, false},
        {"negative group is never ours", {-5, 0}, {proc(5, 5, 0)}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orv::platform::group_still_ours(c.group, c.table, kRunSession), c.ours) << c.what;
}

// What a close or the guardian finds to stop: the groups still ours that hold
// a process that has not ended, counted by those processes; nothing of a
// process in a session of its own, nor of a group no longer ours.
TEST(GuardedGroups, WhatIsLeftIsTheLiveProcessesOfTheGroupsStillOurs) {
    struct Case {
        const char* what;
        GroupTable groups;
        std::vector<ProcStat> table;
        std::vector<GuardedGroup> left;
        int processes;
    } cases[] = {
        {"leader and two workers", {{500, 9000}},
         {proc(500, 500, 9000), proc(501, 500, 9100), proc(502, 500, 9200), proc(7, 7, 1)}, {{500, 9000}}, 3},
        {"only a helper reparented after its leader ended", {{500, 9000}}, {proc(640, 500, 9200)}, {{500, 9000}}, 1},
        {"the leader ended, not yet reaped, a worker still running", {{500, 9000}},
         {proc(500, 500, 9000, 'Z'), proc(501, 500, 9100)}, {{500, 9000}}, 1},
        {"only the ended leader, not yet reaped", {{500, 9000}}, {proc(500, 500, 9000, 'Z')}, {}, 0},
        {"a helper that made a session of its own", {{500, 9000}},
         {proc(500, 500, 9000, 'Z'), proc(510, 510, 9300, 'S', 510)}, {}, 0},
        {"the id given to a later leader", {{500, 9000}}, {proc(500, 500, 9500), proc(501, 500, 9600)}, {}, 0},
        {"two groups, one ended", {{500, 9000}, {600, 9400}},
         {proc(501, 500, 9100), proc(7, 7, 1)}, {{500, 9000}}, 1},
        {"no group told", {}, {proc(500, 500, 9000)}, {}, 0},
    };
    for (const auto& c : cases) {
        const auto left = orv::platform::groups_left(c.groups, c.table, kRunSession);
        EXPECT_EQ(left.groups, c.left) << c.what;
        EXPECT_EQ(left.processes, c.processes) << c.what;
    }
}

bool gone(pid_t pid) { return !orv::platform::pid_exists(pid); }

pid_t start_in_own_group(const std::vector<std::string>& argv) {
    orv::platform::SpawnOptions o;
    o.argv = argv;
    o.null_stdio = true;
    o.new_process_group = true;
    auto started = orv::platform::spawn_process(o);
    return started ? started->pid : -1;
}

std::uint64_t start_of(pid_t pid) {
    auto stat = orv::platform::read_proc_stat(pid);
    return stat && stat->start_ticks ? *stat->start_ticks : 0;
}

// The groups that are over are forgotten as the system shows them: one that
// ended whole, and one whose id names a later leader; a running group and
// one whose leader ended while a member goes on are kept.
TEST(GuardedGroups, TheGroupsThatAreOverAreForgotten) {
    const pid_t running = start_in_own_group({"sleep", "60"});
    const pid_t ended = start_in_own_group({"true"});
    const pid_t later = start_in_own_group({"sleep", "60"});
    // Its leader ends at once; the sleep it started stays in its group.
    const pid_t leaderless = start_in_own_group({"/bin/sh", "-c", "sleep 60 & exit 0"});
    for (pid_t p : {running, ended, later, leaderless}) ASSERT_GT(p, 1);
    const GroupTable told{{running, start_of(running)}, {ended, start_of(ended)}, {later, start_of(later) + 1},
                          {leaderless, start_of(leaderless)}};
    orv::platform::wait_child(ended);
    orv::platform::wait_child(leaderless);

    GroupTable groups = told;
    orv::platform::forget_ended_groups(groups);
    EXPECT_EQ(groups, (GroupTable{{running, told.at(running)}, {leaderless, told.at(leaderless)}}));
    for (pid_t p : {running, later, leaderless}) ::kill(-p, SIGKILL);
    for (pid_t p : {running, later}) orv::platform::wait_child(p);
}

pid_t read_pid(const fs::path& file) {
    auto text = orv::platform::read_regular_file(file.string());
    return text && !text.value().bytes.empty() ? std::stoi(text.value().bytes) : -1;
}

// The descriptors a process holds, as /proc shows them.
std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        out.push_back(fs::read_symlink(e.path(), ec).string());
    return out;
}

// How often a process has given up its processor, as /proc counts it: a
// process that sleeps without waking keeps the same figure.
long switches(pid_t pid) {
    const std::string status = orv::test::read_text("/proc/" + std::to_string(pid) + "/status");
    long total = 0;
    for (const char* key : {"\nvoluntary_ctxt_switches:", "\nnonvoluntary_ctxt_switches:"}) {
        const auto at = status.find(key);
        if (at == std::string::npos) return -1;
        total += std::atol(status.c_str() + at + std::strlen(key));
    }
    return total;
}

// The processes a leader started (guardian_probe leader), by role.
struct Helpers {
    fs::path folder;
    pid_t leader = -1, worker = -1, orphan = -1, session = -1;
    explicit Helpers(fs::path where) : folder(std::move(where)) {}
    bool all_known() {
        leader = read_pid(folder / "leader.pid");
        worker = read_pid(folder / "worker.pid");
        orphan = read_pid(folder / "orphan.pid");
        session = read_pid(folder / "session.pid");
        return leader > 0 && worker > 0 && orphan > 0 && session > 0;
    }
    std::vector<pid_t> all() const { return {leader, worker, orphan, session}; }
    bool termed(const char* role) const { return fs::exists(folder / (std::string(role) + ".term")); }
    bool any_termed() const {
        for (const char* role : {"leader", "worker", "orphan", "session"})
            if (termed(role)) return true;
        return false;
    }
    void kill_all() const {
        for (pid_t p : all())
            if (p > 1 && !gone(p)) ::kill(p, SIGKILL);
    }
};

// A group started outside the probe: the guardian is told its id with the
// start time of some earlier leader.
struct ForeignGroup {
    pid_t leader = -1;
    Helpers helpers;
    explicit ForeignGroup(const fs::path& where)
        : leader(start_in_own_group({GUARDIAN_PROBE, "leader", where.string()})), helpers(where) {}
    ~ForeignGroup() {
        helpers.kill_all();
        if (leader <= 0) return;
        ::kill(-leader, SIGKILL);
        orv::platform::wait_child(leader);
    }
};

// Killed outright, the probe can do nothing more. The guardian, asleep until
// then, sends TERM to the group the probe started and KILL after the pause:
// its worker and the orphan of a double fork (which the parent-death signal
// never reaches, and whose first parent is gone) end with its leader. The
// helper that made a session of its own is not the run's and gets nothing;
// neither does a group the probe said it had stopped, a group started to
// outlive it, nor a group whose id now names another leader.
TEST(Guardian, StopsTheRunsGroupsWhereverTheirMembersWentAndNothingElse) {
    orv::test::TempHome home;
    const fs::path folder = home.root / "probe";
    fs::create_directories(folder);
    ForeignGroup foreign(home.root / "foreign");
    ASSERT_GT(foreign.leader, 0);
    ASSERT_TRUE(wait_until([&] { return foreign.helpers.all_known(); }, 20s));

    orv::platform::SpawnOptions o;
    o.argv = {GUARDIAN_PROBE, "run", folder.string(), std::to_string(foreign.leader)};
    o.null_stdio = true;
    auto probe = orv::platform::spawn_process(o);
    ASSERT_TRUE(probe.ok()) << probe.error();
    ASSERT_TRUE(wait_until([&] { return fs::exists(folder / "ready") || orv::platform::child_ended(probe->pid); }, 60s));
    ASSERT_TRUE(fs::exists(folder / "ready")) << orv::platform::describe_exit(orv::platform::wait_child(probe->pid));
    const pid_t guardian = read_pid(folder / "guardian.pid");
    ASSERT_GT(guardian, 0);
    Helpers kept(folder / "kept"), dropped(folder / "dropped"), spared(folder / "spared");
    for (Helpers* h : {&kept, &dropped, &spared}) ASSERT_TRUE(h->all_known()) << h->folder;
    // The orphan's first parent is gone: it is nobody's child of the run.
    auto orphan_stat = orv::platform::read_proc_stat(kept.orphan);
    ASSERT_TRUE(orphan_stat.has_value());
    EXPECT_NE(orphan_stat->parent, kept.leader);
    EXPECT_NE(orphan_stat->parent, probe->pid);

    // It holds its connection and nothing else.
    std::vector<std::string> fds;
    ASSERT_TRUE(wait_until([&] { return (fds = descriptors(guardian)).size() == 1; }, 20s))
        << ::testing::PrintToString(fds);
    EXPECT_EQ(fds[0].rfind("socket:", 0), 0u) << fds[0];
    // Signals meant for the launcher do not end it, nor wake it.
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) ASSERT_EQ(::kill(guardian, sig), 0);
    // It sleeps on its connection: once it has read what it was told, it
    // never wakes while nothing more is said to it (a guardian that looked
    // at /proc every 250 ms would).
    long before = -1;
    ASSERT_TRUE(wait_until([&] {
        const long now = switches(guardian);
        std::this_thread::sleep_for(100ms);
        return (before = switches(guardian)) == now && now >= 0;
    }, 20s)) << "the guardian never settled";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(switches(guardian), before) << "the guardian woke with nothing to do";

    ASSERT_EQ(::kill(probe->pid, SIGKILL), 0);
    orv::platform::wait_child(probe->pid);

    // The pause (400 ms) and a margin.
    EXPECT_TRUE(wait_until([&] { return gone(kept.leader) && gone(kept.worker) && gone(kept.orphan); }, 5s))
        << "the group the probe started outlived it";
    EXPECT_TRUE(kept.termed("worker")) << "the worker got no TERM before the KILL";
    EXPECT_TRUE(kept.termed("orphan")) << "the orphan got no TERM before the KILL";
    EXPECT_TRUE(wait_until([&] { return gone(guardian); }, 5s)) << "the guardian stayed after acting";

    EXPECT_TRUE(orv::platform::pid_exists(kept.session)) << "a helper in a session of its own was stopped";
    EXPECT_FALSE(kept.termed("session"));
    for (const Helpers* h : {&dropped, &spared, &foreign.helpers}) {
        for (pid_t p : h->all()) {
            // The dropped group's leader ends by the parent-death signal, as
            // every child of the launcher does; nothing else of it ends.
            if (h == &dropped && p == dropped.leader) continue;
            EXPECT_TRUE(orv::platform::pid_exists(p)) << h->folder << " lost " << p;
        }
        EXPECT_FALSE(h->any_termed()) << h->folder;
    }
    for (const Helpers* h : {&kept, &dropped, &spared}) h->kill_all();
}

// A guardian that cannot be started is a failure in the launcher's words,
// its cause in the product's spelling, and the process goes on without one.
TEST(Guardian, AStartThatFailsSaysWhy) {
    orv::test::TempHome home;
    const fs::path not_a_program = home.root / "orv-guardian";
    orv::test::write_text(not_a_program, "not a program\n");
    fs::permissions(not_a_program, fs::perms::owner_all);
    // A program still open for writing (as while it is being copied in)
    // cannot be run.
    const fs::path being_written = home.root / "orv-guardian-new";
    orv::test::write_text(being_written, "#!/bin/sh\n");
    fs::permissions(being_written, fs::perms::owner_all);
    const int writer = ::open(being_written.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    struct Case {
        fs::path program;
        bool accents;
        std::string error;
    } cases[] = {
        {home.root / "none", false, "falta el programa " + (home.root / "none").string()},
        {not_a_program, false,
         "no se pudo iniciar " + not_a_program.string() + ": error " + std::to_string(ENOEXEC) + " del sistema"},
        {being_written, false, "no se pudo iniciar " + being_written.string() + ": el programa esta en ejecucion"},
        {being_written, true, "no se pudo iniciar " + being_written.string() + ": el programa está en ejecución"},
    };
    for (const auto& c : cases) {
        orv::platform::GuardianOptions options;
        options.program = c.program.string();
        options.accents = c.accents;
        auto started = orv::platform::start_guardian(options);
        ASSERT_FALSE(started.ok()) << c.program;
        EXPECT_EQ(started.error(), c.error);
    }
    ::close(writer);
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

}  // namespace
