// One launcher per product and user, tried as an unlucky user and another
// account on the same machine would: a first frozen by SIGSTOP, a close
// followed at once by a new start, another account against the channel, a
// channel's folder that cannot be used, the data folder through a link or
// made anew while the first runs, a file in its place, and odd entries at
// launcher.lock. Each program runs for real in a window under Xvfb.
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

#include "launcher/instance_channel.hpp"
#include "platform/process.hpp"
#include "tests/desktop/product_programs.hpp"
#include "tests/support/foreign_listener.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/other_account.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/x_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;
using orv::launcher::channel_files;
using orv::launcher::instance_folder_key;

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

void start_and_wait_ready(const ProductCase& p, ProgramRun& run, const orv::platform::EnvPairs& env,
                          const ProgramRun::StartOptions& how = {}) {
    prepare_engine(p, run);
    run.start(p.exe, env, how);
    ASSERT_TRUE(wait_until([&] { return readies(p, run) >= 1; }, kProgramStepLimit)) << "not ready";
}

void start_and_wait_ready(const ProductCase& p, ProgramRun& run) { start_and_wait_ready(p, run, product_env(run)); }

// The run is closed by its window and leaves nothing behind.
void close_and_expect_nothing_left(ProgramRun& run) {
    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return nothing_of_the_run_left(run); }, kProgramStepLimit))
        << "processes of the run are left";
}

// The start's variables with XDG_RUNTIME_DIR and TMPDIR set to these (an
// empty value is as good as unset).
orv::platform::EnvPairs with_places(const ProgramRun& run, const std::string& runtime, const std::string& tmpdir) {
    orv::platform::EnvPairs env = product_env(run);
    env.push_back({"XDG_RUNTIME_DIR", runtime});
    env.push_back({"TMPDIR", tmpdir});
    return env;
}

// The line a run without its channel says, up to its cause.
std::string channel_problem_start(const ProductCase& p) {
    return std::string("No se puede ofrecer el canal de ") + p.name + " para otras aperturas: ";
}

// A first that cannot offer its channel runs all the same and says why once,
// on standard error and in the log; a second start is kept out and says that
// it could not ask the first, never that its window did not answer.
void expect_runs_without_its_channel(const ProductCase& p, ProgramRun& first, const orv::platform::EnvPairs& env,
                                     const std::string& cause) {
    start_and_wait_ready(p, first, env);
    const std::string line = channel_problem_start(p) + cause;
    EXPECT_EQ(count_of(first.stderr_text(), line), 1u) << first.stderr_text();
    EXPECT_EQ(count_of(first.log_text(), line), 1u) << first.log_text();
    const std::set<pid_t> before = pids_of(first);
    SecondStart second = start_again(p, first, 60s, {}, env);
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.stderr_text.find(p.unreached_line() + "\n"), std::string::npos) << second.stderr_text;
    EXPECT_EQ(second.stderr_text.find(p.shown_line()), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return added_since(first, before).empty(); }, 10s)) << "the second start left processes";
    EXPECT_EQ(count_of(first.log_text(), p.raised_line()), 0u);
    EXPECT_EQ(count_of(first.stderr_text(), channel_problem_start(p)), 1u) << first.stderr_text();
    close_and_expect_nothing_left(first);
}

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
    start_and_wait_ready(p, first, product_env(first), {.own_group = true});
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

// Another account can neither take the channel before the launcher starts
// (it can make nothing in the user's runtime folder) nor fool a start: a
// per-user folder it made first under the temporary folder, with its own
// listener inside answering "ok", is never used or believed.
TEST_P(OneLauncher, AnotherAccountNeitherTakesNorFoolsTheChannel) {
    if (const std::string why = why_no_other_account(); !why.empty()) GTEST_SKIP() << why;
    const ProductCase& p = GetParam();
    {
        SCOPED_TRACE("the user's runtime folder");
        // Every account may pass through its parent: only the folder's own
        // rights keep the other out.
        SharedFolder open(0755);
        const fs::path runtime = open.path / "run";
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
        ProgramRun first{p.name};
        fs::create_directories(first.data);
        const auto files = channel_files(runtime.string(), instance_folder_key(first.data.string()));
        const auto tried = run_as_other_account({ORV_FOREIGN_LISTENER, files.socket});
        EXPECT_NE(tried.exit_code, 0) << tried.err;
        EXPECT_TRUE(fs::is_empty(runtime));

        const auto env = with_places(first, runtime.string(), "");
        start_and_wait_ready(p, first, env);
        EXPECT_EQ(first.stderr_text().find(channel_problem_start(p)), std::string::npos) << first.stderr_text();
        SecondStart second = start_again(p, first, 60s, {}, env);
        EXPECT_EQ(second.status, 0);
        EXPECT_NE(second.stderr_text.find(p.shown_line() + "\n"), std::string::npos) << second.stderr_text;
        EXPECT_TRUE(wait_until([&] { return count_of(first.log_text(), p.raised_line()) >= 1; }, kProgramStepLimit))
            << first.log_text();
        close_and_expect_nothing_left(first);
    }
    {
        SCOPED_TRACE("a per-user folder the other account made first");
        SharedFolder tmp(01777);
        ProgramRun first{p.name};
        fs::create_directories(first.data);
        const fs::path squatted = tmp.path / ("orvanta-" + std::to_string(::getuid()));
        ASSERT_EQ(run_as_other_account({"/bin/mkdir", "-m", "0700", squatted.string()}).exit_code, 0);
        ForeignListener foreign(ORV_FOREIGN_LISTENER,
                                {channel_files(squatted.string(), instance_folder_key(first.data.string())).socket});
        expect_runs_without_its_channel(p, first, with_places(first, "", tmp.path.string()),
                                        "la carpeta " + squatted.string() + " es de otro usuario");
    }
}

// A channel's folder the launcher cannot use, as the user's own tools could
// leave it: the product runs, says why once, and is left as it was.
TEST_P(OneLauncher, AChannelFolderThatCannotBeUsedIsSaidOnceAndTheProductRuns) {
    const ProductCase& p = GetParam();
    {
        SCOPED_TRACE("a group-writable runtime folder and a link at the per-user folder");
        ProgramRun first{p.name};
        const fs::path runtime = first.home.root / "shared-run";
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0770);
        const fs::path tmp = first.home.root / "tmp";
        const fs::path per_user = tmp / ("orvanta-" + std::to_string(::getuid()));
        fs::create_directory(tmp);
        fs::create_directory_symlink(first.home.runtime_dir(), per_user);
        expect_runs_without_its_channel(p, first, with_places(first, runtime.string(), tmp.string()),
                                        "la carpeta " + runtime.string() +
                                            " tiene permisos para otros usuarios, y " + per_user.string() +
                                            p.spelled(" es un enlace simbolico", " es un enlace simbólico"));
        struct stat st {};
        EXPECT_EQ(::stat(runtime.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0770u);
        EXPECT_TRUE(fs::is_symlink(per_user));
    }
    {
        SCOPED_TRACE("a folder at the socket's path");
        ProgramRun first{p.name};
        fs::create_directories(first.data);
        const auto files = channel_files(first.home.runtime_dir().string(), instance_folder_key(first.data.string()));
        fs::create_directory(files.socket);
        expect_runs_without_its_channel(p, first, product_env(first), "una carpeta ocupa el lugar de " + files.socket);
        EXPECT_TRUE(fs::is_directory(files.socket));
    }
}

// The data folder moved away and made anew while the first runs, as a reset
// or a cleaning tool does: a second start, also one through a link to the
// folder's parent, still finds the first, shows its window and starts no
// backend.
TEST_P(OneLauncher, ADataFolderMadeAnewWhileTheFirstRunsStillFindsIt) {
    const ProductCase& p = GetParam();
    ProgramRun first{p.name};
    start_and_wait_ready(p, first);
    const std::set<pid_t> backends = processes_of(first, {"backend"});
    ASSERT_FALSE(backends.empty());
    fs::rename(first.data, first.home.root / "moved-away");
    fs::create_directories(first.data);

    const fs::path other_home = first.home.root / "other-home";
    fs::create_directories(other_home / "Library");
    fs::create_directory_symlink(first.data.parent_path(), other_home / "Library" / "Application Support");
    for (const std::string& home : {std::string(), other_home.string()}) {
        SCOPED_TRACE(home.empty() ? "the same HOME" : "through a link to the data folder's parent");
        const std::size_t raised = count_of(first.log_text(), p.raised_line());
        SecondStart second = start_again(p, first, 60s, home);
        EXPECT_EQ(second.status, 0);
        EXPECT_NE(second.stderr_text.find(p.shown_line() + "\n"), std::string::npos) << second.stderr_text;
        EXPECT_TRUE(wait_until([&] { return count_of(first.log_text(), p.raised_line()) > raised; }, kProgramStepLimit))
            << first.log_text();
        EXPECT_EQ(processes_of(first, {"backend"}), backends) << "another backend was started";
    }
    close_and_expect_nothing_left(first);
}

// The data folder through a bind mount, a second path to the very folder
// that no link or spelling gives away: a second start through it finds the
// first at once, shows its window and starts nothing. The mount is made in
// a mount namespace of the second start's own, where the system allows one.
TEST_P(OneLauncher, ASecondStartThroughABindMountOfTheDataFolderShowsTheFirst) {
    const ProductCase& p = GetParam();
    ProgramRun first{p.name};
    const fs::path other_home = first.home.root / "other-home";
    const fs::path mounted = other_home / first.data.lexically_relative(first.home.root);
    fs::create_directories(mounted);
    const std::vector<std::string> ns = own_mount_namespace(mounted);
    if (ns.empty()) GTEST_SKIP() << "this system lets a test mount no file system of its own (unshare -rm, unshare -m)";
    start_and_wait_ready(p, first);
    const std::set<pid_t> before = pids_of(first);
    const std::set<pid_t> backends = processes_of(first, {"backend"});

    // The program started through a script that mounts the data folder at
    // `mounted` first; the paths come in the environment, never in the text.
    const fs::path script = first.home.root / "through-bind-mount";
    std::string head;
    for (const std::string& word : ns) head += word + " ";
    std::ofstream(script) << "#!/bin/sh\nexec " << head
                          << "sh -c 'mount --bind \"$BIND_FROM\" \"$BIND_TO\" && exec \"$LAUNCHER\"'\n";
    fs::permissions(script, fs::perms::owner_all);
    const std::string script_path = script.string();
    ProductCase through = p;
    through.exe = script_path.c_str();
    SecondStart second = start_again(through, first, 60s, other_home.string(),
                                     {{"BIND_FROM", first.data.string()}, {"BIND_TO", mounted.string()}, {"LAUNCHER", p.exe}});
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.stderr_text.find(p.shown_line() + "\n"), std::string::npos) << second.stderr_text;
    EXPECT_TRUE(wait_until([&] { return count_of(first.log_text(), p.raised_line()) >= 1; }, kProgramStepLimit))
        << first.log_text();
    EXPECT_TRUE(wait_until([&] { return added_since(first, before).empty(); }, 10s)) << "the second start left processes";
    EXPECT_EQ(processes_of(first, {"backend"}), backends) << "another backend was started";
    // The mount was the second start's alone.
    EXPECT_TRUE(fs::is_empty(mounted));
    close_and_expect_nothing_left(first);
}

// A file in place of the data folder: the run goes on without its files, and
// the lock in the runtime folder still keeps it the one launcher.
TEST_P(OneLauncher, AFileInPlaceOfTheDataFolderStillLeavesOneLauncher) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    fs::create_directories(run.data.parent_path());
    std::ofstream(run.data) << "not a folder\n";
    run.start(p.exe, product_env(run));
    const std::string problem = "No se puede escribir en la carpeta de datos " + run.data.string();
    ASSERT_TRUE(wait_until([&] { return run.stderr_text().find(problem) != std::string::npos; }, 30s))
        << run.stderr_text();
    ASSERT_TRUE(wait_until([&] { return !services_of(run).empty(); }, 60s)) << run.stderr_text();
    const std::set<pid_t> backends = processes_of(run, {"backend"});

    SecondStart second = start_again(p, run, 60s);
    EXPECT_EQ(second.status, 0);
    EXPECT_NE(second.stderr_text.find(p.shown_line() + "\n"), std::string::npos) << second.stderr_text;
    EXPECT_EQ(processes_of(run, {"backend"}), backends) << "another backend was started";
    EXPECT_FALSE(run.exited()) << run.stderr_text();
    EXPECT_EQ(run.stderr_text().find(p.deferred_mark()), std::string::npos) << run.stderr_text();
    ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return run.exited(); }, 60s)) << "no exit after SIGTERM";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit));
    EXPECT_EQ(read_text(run.data), "not a folder\n");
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

        start_and_wait_ready(p, run);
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
