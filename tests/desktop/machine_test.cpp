// The three programs on the user's machine as found: a second start of the
// same product while the first runs, a start after the first was killed
// outright, no HOME, and a file where the data folder should be. Each program
// runs for real in a window under Xvfb with the reference backend and the
// fake engine as its portable engine in the data folder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tests/desktop/product_programs.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/x_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

class OnTheMachine : public ::testing::TestWithParam<ProductCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    }
};

TEST_P(OnTheMachine, ASecondStartShowsTheFirstAndEndsTouchingNothing) {
    const ProductCase& p = GetParam();
    ProgramRun first{p.name};
    prepare_engine(p, first);
    first.start(p.exe, product_env(first));
    ASSERT_TRUE(wait_until([&] { return readies(p, first) == 1; }, 120s)) << first.log_text();

    const std::set<pid_t> services = services_of(first);
    ASSERT_EQ(services.size(), 2u) << "a backend and an engine";
    const std::string owned = read_text(first.data / "ollama" / "owned.pid");
    const std::string status = read_text(first.data / "desktop_status.json");
    const std::string log_before = first.log_text();

    SecondStart second = start_again(p, first, 20s);
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_NE(second.stderr_text.find(p.shown_line() + "\n"), std::string::npos)
        << second.stderr_text;
    ASSERT_TRUE(wait_until([&] {
        return first.log_text().find(p.raised_line()) != std::string::npos;
    }, 10s)) << first.log_text();

    EXPECT_EQ(services_of(first), services);
    EXPECT_EQ(read_text(first.data / "ollama" / "owned.pid"), owned);
    EXPECT_EQ(read_text(first.data / "desktop_status.json"), status);
    // Nothing of a start-up in the log after the second's own line.
    const std::string added = first.log_text().substr(log_before.size());
    for (const char* start_up : {"Puerto backend elegido", "sidecar env ", "Ollama HTTP "})
        EXPECT_EQ(added.find(start_up), std::string::npos) << added;
    EXPECT_FALSE(first.exited()) << "the first ended";

    close_window(first);
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return processes_with_home(first.home.root.string()).empty(); }, 10s))
        << "processes of the runs are left";
    EXPECT_FALSE(fs::exists(first.data / "ollama" / "owned.pid"));
}

TEST_P(OnTheMachine, AStartAfterTheFirstWasKilledOutrightRunsNormally) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    prepare_engine(p, run);
    run.start(p.exe, product_env(run));
    ASSERT_TRUE(wait_until([&] { return readies(p, run) == 1; }, 120s)) << run.log_text();
    run.kill_outright();
    if (p.status_file) fs::remove(run.data / "desktop_status.json");

    run.start(p.exe, product_env(run));
    const int expected = p.status_file ? 1 : 2;
    ASSERT_TRUE(wait_until([&] { return readies(p, run) == expected; }, 120s)) << run.log_text();
    EXPECT_EQ(run.log_text().find(p.deferred_mark()), std::string::npos) << run.log_text();
    EXPECT_EQ(services_of(run).size(), 2u);

    close_window(run);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, 10s))
        << "processes of the runs are left";
}

TEST_P(OnTheMachine, WithoutHomeTheDataFolderIsUnderTheWorkingFolderAndTheEngineStarts) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    // The working folder is the home folder: the data folder is where it
    // would be with HOME set.
    prepare_engine(p, run);
    run.start(p.exe, product_env(run), {.without_home = true});
    ASSERT_TRUE(wait_until([&] { return readies(p, run) == 1; }, 120s)) << run.log_text();
    const std::string text = run.log_text();
    EXPECT_EQ(text.find("No such file or directory"), std::string::npos) << text;
    EXPECT_EQ(services_of(run).size(), 2u) << "a backend and an engine";

    close_window(run);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, 10s))
        << "processes of the run are left";
}

TEST_P(OnTheMachine, AFileWhereTheDataFolderShouldBeIsSaidAndSigtermEndsTheRun) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    fs::create_directories(run.data.parent_path());
    const std::string content = "not a folder\n";
    std::ofstream(run.data) << content;

    run.start(p.exe, product_env(run), {.keep_stderr = true});
    const std::string line =
        "No se puede escribir en la carpeta de datos " + run.data.string() + ": ocupa su lugar un archivo.\n";
    ASSERT_TRUE(wait_until([&] { return run.stderr_text().find(line) != std::string::npos; }, 30s))
        << run.stderr_text();
    // The backend comes up all the same.
    ASSERT_TRUE(wait_until([&] { return !services_of(run).empty(); }, 60s));
    EXPECT_FALSE(run.exited());

    ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return run.exited(); }, 60s)) << "no exit after SIGTERM";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_text(run.data), content);
    EXPECT_TRUE(fs::is_regular_file(run.data));
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, 10s))
        << "processes of the run are left";
}

INSTANTIATE_TEST_SUITE_P(Products, OnTheMachine, ::testing::ValuesIn(kProducts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
