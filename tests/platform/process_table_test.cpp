// The process table from /proc: the stat parser on texts of our own, then
// real processes (a child, its grandchild, a zombie) whose names hold blanks
// and parentheses.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/process_table.hpp"
#include "platform/system_info.hpp"
#include "tests/support/wait.hpp"

using namespace orv::platform;
using orv::test::wait_until;

namespace {

TEST(ProcStat, ParsesAfterTheLastParenthesis) {
    struct Case {
        const char* text;
        pid_t pid;
        const char* command;
        char state;
        pid_t parent;
        pid_t group;    // 0: not in the text
        pid_t session;  // 0: not in the text
    };
    const Case good[] = {
        {"1234 (bash) S 1000 1234 1230 34816 0 -1 4194560\n", 1234, "bash", 'S', 1000, 1234, 1230},
        {"1 (systemd) S 0 1 1 0 -1", 1, "systemd", 'S', 0, 1, 1},
        {"77 (a) b) (c) R 5 6 7", 77, "a) b) (c", 'R', 5, 6, 7},
        {"9 (with space) Z 1 9", 9, "with space", 'Z', 1, 9, 0},
        {"9 (two\nlines) S 2 3", 9, "two\nlines", 'S', 2, 3, 0},
        {"9 () S 2", 9, "", 'S', 2, 0, 0},
        {"9 ()) X 4\n", 9, ")", 'X', 4, 0, 0},
    };
    for (const Case& c : good) {
        SCOPED_TRACE(c.text);
        auto s = parse_proc_stat(c.text);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->pid, c.pid);
        EXPECT_EQ(s->command, c.command);
        EXPECT_EQ(s->state, c.state);
        EXPECT_EQ(s->parent, c.parent);
        EXPECT_EQ(s->group, c.group);
        EXPECT_EQ(s->session, c.session);
    }
    for (const char* bad : {"", "garbage", "12 (x", "12 (x) S", "12 (x) S ", "12 (x) S abc", "12 (x) S 5x 1",
                            "abc (x) S 1", "12 x) S 1", "12 (x)S 1", "-3 (x) S 1", "0 (x) S 1", "12 (x) S -1",
                            "12 (x) 3"})
        EXPECT_FALSE(parse_proc_stat(bad)) << bad;
}

bool listed(const std::vector<ProcStat>& v, pid_t pid) {
    return std::any_of(v.begin(), v.end(), [&](const ProcStat& s) { return s.pid == pid; });
}

// A child named "kid (1) x" with a grandchild named "gc) y (z"; both wait to
// be killed. The child only makes system calls between fork and its end.
struct Family {
    pid_t child = -1;
    pid_t grandchild = -1;

    Family() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            pid_t gc = ::fork();
            if (gc == 0) {
                ::prctl(PR_SET_NAME, "gc) y (z");
                for (;;) ::pause();
            }
            ::prctl(PR_SET_NAME, "kid (1) x");
            (void)!::write(fds[1], &gc, sizeof gc);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        if (child > 0 && ::read(fds[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
        ::close(fds[0]);
    }
    ~Family() {
        if (grandchild > 0) ::kill(grandchild, SIGKILL);
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
};

TEST(ProcessTable, ChildAndGrandchild) {
    Family f;
    ASSERT_GT(f.child, 0);
    ASSERT_GT(f.grandchild, 0);
    // The names are set right after the fork: wait until both show.
    ASSERT_TRUE(wait_until([&] {
        auto c = read_proc_stat(f.child), g = read_proc_stat(f.grandchild);
        return c && g && c->command == "kid (1) x" && g->command == "gc) y (z";
    }, 10000));

    auto c = read_proc_stat(f.child);
    EXPECT_EQ(c->pid, f.child);
    EXPECT_EQ(c->parent, ::getpid());
    EXPECT_EQ(c->group, ::getpgrp());
    EXPECT_EQ(c->session, ::getsid(0));
    EXPECT_FALSE(in_another_session(f.child));
    EXPECT_FALSE(has_ended(*c));
    EXPECT_EQ(read_proc_stat(f.grandchild)->parent, f.child);

    auto parents = parent_table();
    EXPECT_EQ(parents[f.child], ::getpid());
    EXPECT_EQ(parents[f.grandchild], f.child);

    EXPECT_EQ(process_descendants(f.child), (std::set<std::int64_t>{f.child, f.grandchild}));
    EXPECT_EQ(process_descendants(f.grandchild), (std::set<std::int64_t>{f.grandchild}));
    EXPECT_TRUE(process_descendants(1).empty());
    EXPECT_TRUE(process_descendants(0).empty());
    EXPECT_TRUE(process_descendants(::getpid()).count(f.grandchild));

    auto kids = live_children(::getpid());
    EXPECT_TRUE(listed(kids, f.child));
    EXPECT_FALSE(listed(kids, f.grandchild));
    EXPECT_TRUE(listed(live_children(f.child), f.grandchild));

    EXPECT_TRUE(pid_exists(f.child));
    EXPECT_FALSE(child_gone(f.child));
    EXPECT_FALSE(read_proc_stat(-1));
    EXPECT_FALSE(read_proc_stat(0));
}

TEST(ProcessTable, ZombieHasEndedUntilReaped) {
    Family f;
    ASSERT_GT(f.child, 0);
    ASSERT_GT(f.grandchild, 0);
    const pid_t child = f.child, grandchild = f.grandchild;
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Not waited for: the child stays listed as a zombie.
    ASSERT_TRUE(wait_until([&] {
        auto s = read_proc_stat(child);
        return s && s->state == 'Z';
    }, 10000));
    EXPECT_TRUE(has_ended(*read_proc_stat(child)));
    EXPECT_FALSE(pid_exists(child));
    EXPECT_FALSE(listed(live_children(::getpid()), child));
    EXPECT_TRUE(listed(list_processes(), child));

    // The orphaned grandchild went to another parent and still runs.
    EXPECT_TRUE(pid_exists(grandchild));
    EXPECT_NE(read_proc_stat(grandchild)->parent, child);
    EXPECT_FALSE(process_descendants(child).count(grandchild));

    // Ours to reap: reaped now, then gone from the table.
    EXPECT_TRUE(child_gone(child));
    f.child = -1;
    EXPECT_FALSE(read_proc_stat(child));
    EXPECT_TRUE(child_gone(child));

    // Not our child: gone once its new parent reaps it (or while a zombie).
    ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
    f.grandchild = -1;
    EXPECT_TRUE(wait_until([&] { return child_gone(grandchild); }, 10000));
    EXPECT_TRUE(wait_until([&] { return !pid_exists(grandchild); }, 10000));
}

}  // namespace
