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
#include "tests/support/window_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

class OnTheMachine : public ::testing::TestWithParam<ProductCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_until([] { return port_free(11434); }, kProgramStepLimit))
            << "something else serves the engine port";
    }
};

TEST_P(OnTheMachine, ASecondStartShowsTheFirstAndEndsTouchingNothing) {
    const ProductCase& p = GetParam();
    ProgramRun first{p.name};
    prepare_engine(p, first);
    first.start(p.exe, product_env(first));
    ASSERT_TRUE(wait_until([&] { return readies(p, first) >= 1; }, kProgramStepLimit)) << "not ready";

    const std::set<pid_t> services = services_of(first);
    ASSERT_EQ(services.size(), 2u) << "a backend and an engine";
    const std::string owned = read_text(first.data / "ollama" / "owned.pid");
    const std::string status = read_text(first.data / "desktop_status.json");
    const std::string log_before = first.log_text();

    SecondStart second = start_again(p, first, kProgramStepLimit);
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_NE(second.stderr_text.find(p.shown_line() + "\n"), std::string::npos)
        << second.stderr_text;
    // The first answers the second before its window thread has raised the
    // window and logged it.
    ASSERT_TRUE(wait_until([&] {
        return first.log_text().find(p.raised_line()) != std::string::npos;
    }, kProgramStepLimit)) << "the first did not log the second start";

    EXPECT_EQ(services_of(first), services);
    EXPECT_EQ(read_text(first.data / "ollama" / "owned.pid"), owned);
    EXPECT_EQ(read_text(first.data / "desktop_status.json"), status);
    // Nothing of a start-up in the log after the second's own line.
    const std::string added = first.log_text().substr(log_before.size());
    for (const char* start_up : {"Puerto backend elegido", "sidecar env ", "Ollama HTTP "})
        EXPECT_EQ(added.find(start_up), std::string::npos) << added;
    EXPECT_FALSE(first.exited()) << "the first ended";

    ASSERT_TRUE(close_window_and_wait(first));
    EXPECT_EQ(first.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return nothing_of_the_run_left(first); }, kProgramStepLimit))
        << "processes of the runs are left";
    EXPECT_FALSE(fs::exists(first.data / "ollama" / "owned.pid"));
}

// The backend and the engine start holding nothing of the launcher's beyond
// their standard three, whatever its libraries opened without close-on-exec
// (Chorvin's engine outlives the launcher). Each stand-in notes what it held
// as it started, before it opened anything of its own.
TEST_P(OnTheMachine, TheBackendAndTheEngineStartHoldingNothingOfTheLaunchers) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    prepare_engine(p, run);
    const fs::path held = run.home.root / "held";
    fs::create_directories(held);
    orv::platform::EnvPairs env = product_env(run);
    env.push_back({"ORV_TEST_HELD_FDS", held.string()});
    run.start(run.beside_backend(p.exe, FAKE_BACKEND_PATH), env);

    auto noted = [&](const std::string& name) { return fs::exists(held / name); };
    auto both_noted = [&] {
        bool backend = false;
        for (const auto& e : fs::directory_iterator(held))
            backend = backend || e.path().filename().string().starts_with("backend-");
        // The engine that serves (its --version runs have ended by then).
        const std::set<pid_t> engines = processes_of(run, {"ollama"});
        return backend && !engines.empty() &&
               std::all_of(engines.begin(), engines.end(),
                           [&](pid_t e) { return noted("ollama-" + std::to_string(e)); });
    };
    ASSERT_TRUE(wait_until(both_noted, kProgramStepLimit)) << "the backend or the engine never started";

    for (const auto& e : fs::directory_iterator(held)) {
        if (e.path().extension() == ".tmp") continue;
        EXPECT_EQ(read_text(e.path()), "") << e.path().filename().string() << " started holding these";
    }

    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return nothing_of_the_run_left(run); }, kProgramStepLimit))
        << "processes of the run are left";
}

TEST_P(OnTheMachine, AStartAfterTheFirstWasKilledOutrightRunsNormally) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    prepare_engine(p, run);
    run.start(p.exe, product_env(run));
    ASSERT_TRUE(wait_until([&] { return readies(p, run) >= 1; }, kProgramStepLimit)) << "not ready";
    run.kill_outright();
    // The guardian stops what the killed run started (all but Chorvin's
    // engine, which waits for the next run) a moment after the kill. The
    // next start comes once it has: an engine still answering in that moment
    // would be taken for one the next run may use.
    const std::set<std::string> stopped_by_the_guardian =
        p.engine_outlives_a_kill ? std::set<std::string>{"backend"} : std::set<std::string>{"backend", "ollama"};
    ASSERT_TRUE(wait_until([&] { return processes_of(run, stopped_by_the_guardian).empty(); }, kProgramStepLimit))
        << "the killed run's services are left";
    if (p.status_file) fs::remove(run.data / "desktop_status.json");
    const int before = readies(p, run);

    run.start(p.exe, product_env(run));
    ASSERT_TRUE(wait_until([&] { return readies(p, run) > before; }, kProgramStepLimit)) << "not ready";
    EXPECT_EQ(run.log_text().find(p.deferred_mark()), std::string::npos) << run.log_text();
    EXPECT_EQ(services_of(run).size(), 2u);

    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return nothing_of_the_run_left(run); }, kProgramStepLimit))
        << "processes of the runs are left";
}

TEST_P(OnTheMachine, WithoutHomeTheDataFolderIsUnderTheWorkingFolderAndTheEngineStarts) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    // The working folder is the home folder: the data folder is where it
    // would be with HOME set.
    prepare_engine(p, run);
    run.start(p.exe, product_env(run), {.without_home = true});
    ASSERT_TRUE(wait_until([&] { return readies(p, run) >= 1; }, kProgramStepLimit)) << "not ready";
    const std::string text = run.log_text();
    EXPECT_EQ(text.find("No such file or directory"), std::string::npos) << text;
    EXPECT_EQ(services_of(run).size(), 2u) << "a backend and an engine";

    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return nothing_of_the_run_left(run); }, kProgramStepLimit))
        << "processes of the run are left";
}

TEST_P(OnTheMachine, AFileWhereTheDataFolderShouldBeIsSaidAndSigtermEndsTheRun) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    fs::create_directories(run.data.parent_path());
    const std::string content = "not a folder\n";
    std::ofstream(run.data) << content;

    run.start(p.exe, product_env(run));
    const std::string line =
        "No se puede escribir en la carpeta de datos " + run.data.string() + ": ocupa su lugar un archivo.\n";
    ASSERT_TRUE(wait_until([&] { return run.stderr_text().find(line) != std::string::npos; }, kProgramStepLimit))
        << "the data folder's problem was not said";
    // The backend comes up all the same.
    ASSERT_TRUE(wait_until([&] { return !processes_of(run, {"backend"}).empty(); }, kProgramStepLimit))
        << "no backend";
    EXPECT_FALSE(run.exited());

    ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return run.exited(); }, kProgramStepLimit)) << "no exit after SIGTERM";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(read_text(run.data), content);
    EXPECT_TRUE(fs::is_regular_file(run.data));
    EXPECT_TRUE(wait_until([&] { return nothing_of_the_run_left(run); }, kProgramStepLimit))
        << "processes of the run are left";
}

INSTANTIATE_TEST_SUITE_P(Products, OnTheMachine, ::testing::ValuesIn(kProducts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
