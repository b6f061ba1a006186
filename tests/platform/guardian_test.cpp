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

// A child of the test, leading a process group of its own or not: whatever
// the test's outcome, it and what is left of its group get KILL and it is
// reaped when the owner ends.
struct OwnedChild {
    pid_t pid = -1;
    bool own_group = false;
    bool reaped = false;

    OwnedChild(pid_t started, bool leads_group) : pid(started), own_group(leads_group) {}
    explicit OwnedChild(const std::vector<std::string>& argv) : OwnedChild(start_in_own_group(argv), true) {}
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;

    int wait() {
        reaped = true;
        return orv::platform::wait_child(pid);
    }
    ~OwnedChild() {
        if (pid <= 1) return;
        // Once it is reaped its id may name another process; its group, while
        // members are left, cannot.
        const bool id_ours = !reaped || !orv::platform::read_proc_stat(pid).has_value();
        if (own_group && id_ours) ::kill(-pid, SIGKILL);
        if (!reaped) {
            ::kill(pid, SIGKILL);
            orv::platform::wait_child(pid);
        }
    }
};

std::uint64_t start_of(pid_t pid) {
    auto stat = orv::platform::read_proc_stat(pid);
    return stat && stat->start_ticks ? *stat->start_ticks : 0;
}

// The groups that are over are forgotten as the system shows them: one that
// ended whole, and one whose id names a later leader; a running group and
// one whose leader ended while a member goes on are kept.
TEST(GuardedGroups, TheGroupsThatAreOverAreForgotten) {
    OwnedChild running({"sleep", "60"});
    OwnedChild ended({"true"});
    OwnedChild later({"sleep", "60"});
    // Its leader ends at once; the sleep it started stays in its group.
    OwnedChild leaderless({"/bin/sh", "-c", "sleep 60 & exit 0"});
    for (const OwnedChild* c : {&running, &ended, &later, &leaderless}) ASSERT_GT(c->pid, 1);
    const GroupTable told{{running.pid, start_of(running.pid)},
                          {ended.pid, start_of(ended.pid)},
                          {later.pid, start_of(later.pid) + 1},
                          {leaderless.pid, start_of(leaderless.pid)}};
    ended.wait();
    leaderless.wait();

    GroupTable groups = told;
    orv::platform::forget_ended_groups(groups);
    EXPECT_EQ(groups, (GroupTable{{running.pid, told.at(running.pid)}, {leaderless.pid, told.at(leaderless.pid)}}));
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

// The processes a leader started (guardian_probe leader), by role. None is
// the test's child: whatever the test's outcome, those still running get
// KILL when the record ends.
struct Helpers {
    fs::path folder;
    pid_t leader = -1, worker = -1, orphan = -1, session = -1;
    explicit Helpers(fs::path where) : folder(std::move(where)) {}
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() { kill_all(); }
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
    // Every helper that wrote its pid, also one that did so after all_known
    // was last asked; only a process whose command names this folder, so an
    // id since given to another process is left alone.
    void kill_all() const {
        for (const char* role : {"leader", "worker", "orphan", "session"}) {
            const pid_t p = read_pid(folder / (std::string(role) + ".pid"));
            if (p <= 1 || gone(p)) continue;
            const std::string command = orv::test::read_text("/proc/" + std::to_string(p) + "/cmdline");
            if (command.find(folder.string()) != std::string::npos) ::kill(p, SIGKILL);
        }
    }
};

// guardian_probe, a child of the test, and the guardian it starts: whatever
// the test's outcome, both are ended when the record ends.
struct Probe {
    fs::path folder;
    OwnedChild child;
    Probe(fs::path where, const std::vector<std::string>& args) : folder(std::move(where)), child(start(args), false) {}
    ~Probe() {
        const pid_t guardian = read_pid(folder / "guardian.pid");
        if (guardian > 1 && !gone(guardian)) {
            auto stat = orv::platform::read_proc_stat(guardian);
            if (stat && stat->command == "orv-guardian") ::kill(guardian, SIGKILL);
        }
    }

private:
    static pid_t start(const std::vector<std::string>& args) {
        orv::platform::SpawnOptions o;
        o.argv = {GUARDIAN_PROBE};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.null_stdio = true;
        auto started = orv::platform::spawn_process(o);
        EXPECT_TRUE(started.ok()) << started.error();
        return started ? started->pid : -1;
    }
};

// A group started outside the probe: the guardian is told its id with the
// start time of some earlier leader.
struct ForeignGroup {
    Helpers helpers;
    OwnedChild leader;
    explicit ForeignGroup(const fs::path& where)
        : helpers(where), leader(std::vector<std::string>{GUARDIAN_PROBE, "leader", where.string()}) {}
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
    ASSERT_GT(foreign.leader.pid, 0);
    ASSERT_TRUE(wait_until([&] { return foreign.helpers.all_known(); }, 20s));

    Helpers kept(folder / "kept"), dropped(folder / "dropped"), spared(folder / "spared");
    Probe probe(folder, {"run", folder.string(), std::to_string(foreign.leader.pid)});
    ASSERT_GT(probe.child.pid, 0);
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(folder / "ready") || orv::platform::child_ended(probe.child.pid); }, 60s));
    ASSERT_TRUE(fs::exists(folder / "ready")) << orv::platform::describe_exit(probe.child.wait());
    const pid_t guardian = read_pid(folder / "guardian.pid");
    ASSERT_GT(guardian, 0);
    for (Helpers* h : {&kept, &dropped, &spared}) ASSERT_TRUE(h->all_known()) << h->folder;
    // The orphan's first parent is gone: it is nobody's child of the run.
    auto orphan_stat = orv::platform::read_proc_stat(kept.orphan);
    ASSERT_TRUE(orphan_stat.has_value());
    EXPECT_NE(orphan_stat->parent, kept.leader);
    EXPECT_NE(orphan_stat->parent, probe.child.pid);

    // It holds its connection and nothing else.
    std::vector<std::string> fds;
    ASSERT_TRUE(wait_until([&] { return (fds = descriptors(guardian)).size() == 1; }, 20s))
        << ::testing::PrintToString(fds);
    EXPECT_EQ(fds[0].rfind("socket:", 0), 0u) << fds[0];

    // Signals meant for the launcher do not end it. One it did not ignore
    // would end it as soon as the system next ran it, within moments: the
    // test gives that a second, many times it on a loaded machine.
    for (int sig : {SIGINT, SIGHUP, SIGTERM, SIGQUIT}) ASSERT_EQ(::kill(guardian, sig), 0);
    EXPECT_FALSE(wait_until([&] { return gone(guardian); }, 1s)) << "a signal meant for the launcher ended the guardian";

    // Nor do they wake it: it sleeps on its connection. Once it has read
    // what it was told (its count of switches holds still for 100 ms), it
    // never wakes while nothing more is said to it (a guardian that looked
    // at /proc every 250 ms would, within a second).
    long before = -1;
    ASSERT_TRUE(wait_until([&] {
        const long now = switches(guardian);
        std::this_thread::sleep_for(100ms);
        return (before = switches(guardian)) == now && now >= 0;
    }, 20s)) << "the guardian never settled";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(switches(guardian), before) << "the guardian woke with nothing to do";

    ASSERT_EQ(::kill(probe.child.pid, SIGKILL), 0);
    probe.child.wait();

    // The pause (400 ms) and a margin.
    EXPECT_TRUE(wait_until([&] { return gone(kept.leader) && gone(kept.worker) && gone(kept.orphan); }, 5s))
        << "the group the probe started outlived it";
    EXPECT_TRUE(kept.termed("worker")) << "the worker got no TERM before the KILL";
    EXPECT_TRUE(kept.termed("orphan")) << "the orphan got no TERM before the KILL";
    EXPECT_TRUE(wait_until([&] { return gone(guardian); }, 5s)) << "the guardian stayed after acting";

    // The guardian has ended: whatever it sent, it sent. A helper it had
    // signalled would have noted a TERM or ended as soon as the system ran
    // it; the helper in a session of its own, and every helper of the other
    // groups, are given the same second for it and must show neither.
    // The dropped group's leader ends by the parent-death signal, as every
    // child of the launcher does; nothing else of it ends.
    auto signalled = [](const Helpers& h, bool but_its_leader) {
        for (pid_t p : h.all())
            if (gone(p) && !(but_its_leader && p == h.leader)) return true;
        return h.any_termed();
    };
    auto session_signalled = [&] { return gone(kept.session) || kept.termed("session"); };
    EXPECT_FALSE(wait_until([&] {
        return session_signalled() || signalled(dropped, true) || signalled(spared, false) ||
               signalled(foreign.helpers, false);
    }, 1s)) << "a process that was not the run's was stopped or signalled";
    EXPECT_FALSE(session_signalled()) << "a helper in a session of its own was stopped or signalled";
    EXPECT_FALSE(signalled(dropped, true)) << dropped.folder;
    for (const Helpers* h : {&spared, &foreign.helpers}) EXPECT_FALSE(signalled(*h, false)) << h->folder;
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
    Probe probe(folder, {"exit", folder.string()});
    ASSERT_GT(probe.child.pid, 0);
    ASSERT_TRUE(wait_until([&] { return orv::platform::child_ended(probe.child.pid); }, 60s)) << "the probe never ended";
    EXPECT_EQ(orv::platform::describe_exit(probe.child.wait()), "exit status: 0");
    const pid_t guardian = read_pid(folder / "guardian.pid");
    ASSERT_GT(guardian, 0);
    EXPECT_TRUE(wait_until([&] { return gone(guardian); }, 5s)) << "the guardian lingers";
}

}  // namespace
