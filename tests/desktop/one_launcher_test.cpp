// One launcher per product and user, tried as an unlucky user and another
// account on the same machine would: a first frozen by SIGSTOP, a close
// followed at once by a new start, another user's process on the channel, the
// data folder through a link, and odd entries at launcher.lock. Each program
// runs for real in a window under Xvfb.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launcher/single_instance.hpp"
#include "platform/process.hpp"
#include "tests/desktop/product_programs.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/x_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

std::set<pid_t> pids_of(const ProgramRun& run) {
    auto found = processes_with_home(run.home.root.string());
    return {found.begin(), found.end()};
}

// Processes of the run that were not there before.
std::vector<pid_t> added_since(const ProgramRun& run, const std::set<pid_t>& before) {
    std::vector<pid_t> added;
    for (pid_t p : pids_of(run))
        if (!before.count(p)) added.push_back(p);
    return added;
}

void start_and_wait_ready(const ProductCase& p, ProgramRun& run, ProgramRun::StartOptions how = {}) {
    prepare_engine(p, run);
    run.start(p.exe, product_env(run), how);
    ASSERT_TRUE(wait_until([&] { return readies(p, run) >= 1; }, kProgramStepLimit)) << "not ready";
}

// The run is closed by its window and leaves nothing behind.
void close_and_expect_nothing_left(ProgramRun& run) {
    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return nothing_of_the_run_left(run); }, kProgramStepLimit))
        << "processes of the run are left";
}

// The channel's name before it was keyed by the folder itself: the user and
// a hash of the data folder's path as written.
std::string path_keyed_name(const fs::path& data) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : data.string()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
    return "orvanta-launcher/" + std::to_string(::getuid()) + "/" + hash;
}

// foreign_listener run as the user nobody, on `names`.
struct ForeignListener {
    pid_t pid = -1;
    explicit ForeignListener(const std::vector<std::string>& names) {
        orv::platform::SpawnOptions o;
        o.argv = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", ORV_FOREIGN_LISTENER};
        for (const auto& n : names) o.argv.push_back(n);
        // Not one of the run's processes: the test's own HOME is not its.
        o.extra_env = {{"HOME", "/nonexistent"}};
        o.pipe_stderr = true;
        o.null_stdio = true;
        auto child = orv::platform::spawn_process(o);
        EXPECT_TRUE(child.ok()) << child.error();
        if (!child.ok()) return;
        pid = child->pid;
        std::string said;
        char buf[256];
        ssize_t n;
        while (said.find("ready\n") == std::string::npos && (n = ::read(child->stderr_fd, buf, sizeof buf)) > 0)
            said.append(buf, static_cast<std::size_t>(n));
        ::close(child->stderr_fd);
        EXPECT_NE(said.find("ready\n"), std::string::npos) << said;
    }
    ~ForeignListener() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

class OneLauncher : public ::testing::TestWithParam<ProductCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    }
};

// A frozen first (a hung main loop, a debugger) holds no start: each ends
// with its line and leaves nothing; once it runs again it shows its window
// once for all the requests that queued, and still closes cleanly.
TEST_P(OneLauncher, StartsAgainstAFrozenFirstEndAndItRaisesItsWindowOnceAfter) {
    const ProductCase& p = GetParam();
    ProgramRun first{p.name};
    start_and_wait_ready(p, first);
    ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
    const std::set<pid_t> before = pids_of(first);

    for (int i = 0; i < 5; ++i) {
        SecondStart second = start_again(p, first, 60s);
        EXPECT_EQ(second.status, 0) << "start " << i << " did not end: " << second.stderr_text;
        EXPECT_NE(second.stderr_text.find(p.unanswered_line() + "\n"), std::string::npos) << second.stderr_text;
        EXPECT_TRUE(wait_until([&] { return added_since(first, before).empty(); }, 10s))
            << "start " << i << " left processes";
    }
    EXPECT_EQ(count_of(first.log_text(), p.raised_line()), 0u);

    ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
    EXPECT_TRUE(wait_until([&] { return count_of(first.log_text(), p.raised_line()) >= 1; }, 30s)) << first.log_text();
    SecondStart after = start_again(p, first, 60s);
    EXPECT_EQ(after.status, 0);
    EXPECT_NE(after.stderr_text.find(p.shown_line() + "\n"), std::string::npos) << after.stderr_text;
    // Once for the five queued requests (and once more for the last start,
    // unless it queued with them): never once each.
    const std::size_t raised = count_of(first.log_text(), p.raised_line());
    EXPECT_GE(raised, 1u);
    EXPECT_LE(raised, 2u) << first.log_text();
    EXPECT_FALSE(first.exited());

    close_and_expect_nothing_left(first);
}

// A close, then a start 0.3 s later as a user's double-click gives: the new
// start waits for the closing first and runs the product again.
void expect_reopened_after(const ProductCase& p, const std::function<void(ProgramRun&)>& begin_close) {
    ProgramRun run{p.name};
    start_and_wait_ready(p, run);
    const pid_t first = run.pid;
    begin_close(run);
    std::this_thread::sleep_for(300ms);  // the user's pause, not a wait for a condition
    run.pid = -1;
    run.start(p.exe, product_env(run), {});

    std::optional<int> first_end;
    ASSERT_TRUE(wait_until([&] { return (first_end = orv::platform::try_wait_child(first)).has_value(); }, kProgramStepLimit))
        << "the first did not end";
    EXPECT_TRUE(WIFEXITED(*first_end) && WEXITSTATUS(*first_end) == 0);
    // The new run writes its own records from here on.
    if (p.status_file) fs::remove(run.data / "desktop_status.json");
    const int expected = p.status_file ? 1 : 2;
    ASSERT_TRUE(wait_until([&] { return readies(p, run) >= expected; }, kProgramStepLimit))
        << "the product did not come back\n" << run.stderr_text() << "\n" << run.log_text();
    EXPECT_EQ(run.stderr_text().find(p.deferred_mark()), std::string::npos) << run.stderr_text();
    EXPECT_FALSE(run.exited());
    close_and_expect_nothing_left(run);
}

TEST_P(OneLauncher, ASigtermFollowedByAStartGivesTheApplicationBack) {
    expect_reopened_after(GetParam(), [](ProgramRun& run) { ASSERT_EQ(::kill(run.pid, SIGTERM), 0); });
}

TEST_P(OneLauncher, TheCloseButtonFollowedByAStartGivesTheApplicationBack) {
    const ProductCase& p = GetParam();
    expect_reopened_after(p, [&p](ProgramRun& run) {
        // Chorvin refuses a close in its first two seconds: click until the
        // close has begun.
        const std::string begun = p.status_file ? "shutdown_app: " : "shutdown_services: cerrando";
        for (int click = 0; click < 20; ++click) {
            ASSERT_GE(request_close_of_process(run.pid), 1) << "no window of the launcher";
            if (wait_until([&] { return run.log_text().find(begun) != std::string::npos; }, 3s)) return;
        }
        FAIL() << "the close never began";
    });
}

// Another user's process on the channel's names, the old one included: the
// launcher runs, and a second start never claims a show its own first did
// not make.
TEST_P(OneLauncher, AnotherUsersProcessOnTheChannelNeverStopsOrFoolsAStart) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user (setpriv)";
    const ProductCase& p = GetParam();
    {
        SCOPED_TRACE("the first of the names and the old one taken");
        ProgramRun first{p.name};
        fs::create_directories(first.data);
        const auto names = orv::launcher::instance_channel_names(first.data.string(), ::getuid());
        ForeignListener foreign({path_keyed_name(first.data), names[0]});
        start_and_wait_ready(p, first);
        SecondStart second = start_again(p, first, 60s);
        EXPECT_EQ(second.status, 0);
        EXPECT_NE(second.stderr_text.find(p.shown_line() + "\n"), std::string::npos) << second.stderr_text;
        EXPECT_TRUE(wait_until([&] { return count_of(first.log_text(), p.raised_line()) >= 1; }, kProgramStepLimit))
            << first.log_text();
        close_and_expect_nothing_left(first);
    }
    {
        SCOPED_TRACE("every name taken");
        ProgramRun first{p.name};
        fs::create_directories(first.data);
        ForeignListener foreign(orv::launcher::instance_channel_names(first.data.string(), ::getuid()));
        start_and_wait_ready(p, first);
        EXPECT_NE(first.log_text().find("No se puede ofrecer el canal de " + std::string(p.name)), std::string::npos)
            << first.log_text();
        SecondStart second = start_again(p, first, 60s);
        EXPECT_EQ(second.status, 0);
        EXPECT_NE(second.stderr_text.find(p.unanswered_line() + "\n"), std::string::npos) << second.stderr_text;
        EXPECT_EQ(second.stderr_text.find(p.shown_line()), std::string::npos);
        EXPECT_EQ(count_of(first.log_text(), p.raised_line()), 0u);
        close_and_expect_nothing_left(first);
    }
    {
        SCOPED_TRACE("a file in place of the data folder: the channel is the lock");
        ProgramRun run{p.name};
        fs::create_directories(run.data.parent_path());
        std::ofstream(run.data) << "not a folder\n";
        const auto names = orv::launcher::instance_channel_names(run.data.string(), ::getuid());
        ForeignListener foreign({path_keyed_name(run.data), names[0]});
        run.start(p.exe, product_env(run), {});
        const std::string problem = "No se puede escribir en la carpeta de datos " + run.data.string();
        ASSERT_TRUE(wait_until([&] { return run.stderr_text().find(problem) != std::string::npos; }, 30s))
            << run.stderr_text();
        ASSERT_TRUE(wait_until([&] { return !services_of(run).empty(); }, 60s)) << run.stderr_text();
        EXPECT_FALSE(run.exited()) << run.stderr_text();
        EXPECT_EQ(run.stderr_text().find(p.deferred_mark()), std::string::npos) << run.stderr_text();
        ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
        ASSERT_TRUE(wait_until([&] { return run.exited(); }, 60s)) << "no exit after SIGTERM";
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit));
    }
}

TEST_P(OneLauncher, ASecondStartThroughALinkedHomeReachesTheFirst) {
    const ProductCase& p = GetParam();
    ProgramRun first{p.name};
    start_and_wait_ready(p, first);
    const fs::path linked = first.home.root.string() + "-link";
    fs::create_directory_symlink(first.home.root, linked);

    SecondStart second = start_again(p, first, 60s, linked.string());
    fs::remove(linked);
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.stderr_text.find(p.shown_line() + "\n"), std::string::npos) << second.stderr_text;
    EXPECT_TRUE(wait_until([&] { return count_of(first.log_text(), p.raised_line()) >= 1; }, kProgramStepLimit)) << first.log_text();
    close_and_expect_nothing_left(first);
}

// An odd entry at launcher.lock is no problem of the data folder: nothing
// false is said, the run goes as always and a link's target stays as it was.
TEST_P(OneLauncher, AnOddLockFileIsNoFolderProblemAndALinksTargetStaysUntouched) {
    const ProductCase& p = GetParam();
    struct Case {
        const char* name;
        std::function<void(const fs::path& lock, const fs::path& outside)> plant;
    };
    const Case cases[] = {
        {"a link to an outside file", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }},
        {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramRun run{p.name};
        fs::create_directories(run.data);
        const fs::path outside = run.home.root / "outside.txt";
        std::ofstream(outside) << "outside\n";
        ::chmod(outside.c_str(), 0640);
        c.plant(run.data / "launcher.lock", outside);
        struct stat was {};
        ASSERT_EQ(::stat(outside.c_str(), &was), 0);

        start_and_wait_ready(p, run, {});
        for (const std::string& text : {run.stderr_text(), run.log_text()}) {
            EXPECT_EQ(text.find("No se puede escribir en la carpeta de datos"), std::string::npos) << text;
            EXPECT_EQ(text.find("enlace simb"), std::string::npos) << text;
            EXPECT_EQ(text.find("Is a directory"), std::string::npos) << text;
        }
        SecondStart second = start_again(p, run, 60s);
        EXPECT_NE(second.stderr_text.find(p.shown_line() + "\n"), std::string::npos) << second.stderr_text;
        close_and_expect_nothing_left(run);

        struct stat now {};
        ASSERT_EQ(::stat(outside.c_str(), &now), 0);
        EXPECT_EQ(read_text(outside), "outside\n");
        EXPECT_EQ(now.st_mode, was.st_mode);
        EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
    }
}

INSTANTIATE_TEST_SUITE_P(Products, OneLauncher, ::testing::ValuesIn(kProducts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
