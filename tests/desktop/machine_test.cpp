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
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/window_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

struct ProductCase {
    const char* name;
    const char* exe;
    // Where the product finds a portable engine, inside its data folder.
    const char* engine_in_data;
    // Tallyra and Pennaro write desktop_status.json; Chorvin keeps its status
    // to its page.
    bool status_file;
    // Chorvin leaves its engine running when it is killed, for the next run.
    bool engine_outlives_a_kill;
};

void PrintTo(const ProductCase& p, std::ostream* out) { *out << p.name; }

const ProductCase kProducts[] = {
    {"Tallyra", ORV_TALLYRA_EXE, "ollama/runtime/bin/ollama", true, false},
    {"Pennaro", ORV_PENNARO_EXE, "ollama/bin/ollama", true, false},
    {"Chorvin", ORV_CHORVIN_EXE, "ollama/bin/ollama", false, true},
};

// The fake engine as the product's portable engine, and a short model pull.
void prepare_engine(const ProductCase& p, const ProgramRun& run) {
    const fs::path engine = run.data / p.engine_in_data;
    fs::create_directories(engine.parent_path());
    fs::copy_file(ORV_FAKE_ENGINE_EXE, engine, fs::copy_options::overwrite_existing);
    fs::permissions(engine, fs::perms::owner_all, fs::perm_options::add);
}

orv::platform::EnvPairs product_env(const ProgramRun& run) {
    const fs::path scenario = run.home.root / "engine-scenario.json";
    if (!fs::exists(scenario)) {
        nlohmann::json lines = nlohmann::json::array({R"({"status":"pulling manifest"})"});
        for (int i = 1; i <= 2; ++i)
            lines.push_back(nlohmann::json{{"status", "pulling abc"}, {"total", 200}, {"completed", i * 100}}.dump());
        lines.push_back(R"({"status":"success"})");
        std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", {{"lines", lines}, {"line_delay_ms", 50}}}}}}.dump();
    }
    // No engine on PATH: the one in the data folder is the engine.
    return {{"PATH", "/usr/bin:/bin"},
            {"FAKE_OLLAMA_SCENARIO", scenario.string()},
            {"ORVANTA_ALLOW_LOW_RAM", "1"}};
}

// How many times a run of this product reached its end of start-up in this
// data folder: the status file says ready with the engine done (a new start
// first writes its initial record over it), or Chorvin's page entered /ui/.
// Only ever compared as "at least": nothing fixes how soon after one another
// two such lines can come.
int readies(const ProductCase& p, const ProgramRun& run) {
    if (!p.status_file) return static_cast<int>(count_of(run.log_text(), "GET /ui/ 200"));
    auto s = nlohmann::json::parse(read_text(run.data / "desktop_status.json"), nullptr, false);
    return s.is_object() && s.value("phase", "") == "ready" && s.value("ollamaDone", false) ? 1 : 0;
}

// A second start of the program with the same HOME; its standard error is
// kept. Returns its exit status once it has ended, -1 if it ran on past
// `limit` (it is then killed).
struct SecondStart {
    int status = -1;
    std::string stderr_text;
};
SecondStart start_again(const ProductCase& p, const ProgramRun& first, std::chrono::seconds limit) {
    orv::platform::SpawnOptions o;
    o.argv = {p.exe};
    o.extra_env = {{"HOME", first.home.root.string()}, {kRunMarker, first.home.root.string()}};
    for (auto& kv : product_env(first)) o.extra_env.push_back(kv);
    o.null_stdio = true;
    o.pipe_stderr = true;
    auto child = orv::platform::spawn_process(o);
    EXPECT_TRUE(child.ok()) << child.error();
    if (!child.ok()) return {};
    SecondStart out;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(child->stderr_fd, buf, sizeof buf)) > 0) out.stderr_text.append(buf, static_cast<size_t>(n));
    });
    std::optional<int> ended;
    wait_until([&] { return (ended = orv::platform::try_wait_child(child->pid)).has_value(); }, limit);
    if (!ended) {
        ::kill(child->pid, SIGKILL);
        orv::platform::wait_child(child->pid);
    } else {
        out.status = WIFEXITED(*ended) ? WEXITSTATUS(*ended) : 128 + WTERMSIG(*ended);
    }
    reader.join();
    ::close(child->stderr_fd);
    return out;
}

// The processes of a run whose executables have these names.
std::set<pid_t> processes_of(const ProgramRun& run, const std::set<std::string>& names) {
    std::set<pid_t> out;
    for (pid_t p : processes_with_home(run.home.root.string())) {
        std::error_code ec;
        const std::string exe = fs::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename().string();
        if (names.count(exe)) out.insert(p);
    }
    return out;
}

std::set<pid_t> services_of(const ProgramRun& run) { return processes_of(run, {"backend", "ollama"}); }

bool nothing_of_the_run_left(const ProgramRun& run) { return processes_with_home(run.home.root.string()).empty(); }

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
    EXPECT_NE(second.stderr_text.find(std::string(p.name) + " ya está abierto; se muestra su ventana.\n"),
              std::string::npos)
        << second.stderr_text;
    // The first answers the second before its window thread has raised the
    // window and logged it.
    ASSERT_TRUE(wait_until([&] {
        return first.log_text().find("Otra apertura de " + std::string(p.name) + ": ventana principal al frente\n") !=
               std::string::npos;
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
    EXPECT_EQ(run.log_text().find("ya está abierto"), std::string::npos) << run.log_text();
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
