// Every close ends, tried as a machine with a stale network mount shows it:
// the launcher's own `lsof` (and then `kill`) never returns once the run is
// up. Each program runs for real in a window under Xvfb, its tools found
// through the PATH it started with, where stand-ins that hang come first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/process_stops.hpp"
#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "tests/desktop/product_programs.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/window_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

// Stand-ins for the launcher's tools in a folder of the run's own: each hangs
// (a shell waiting for its own `sleep`, as a tool stuck on a mount waits)
// when the launcher named in `hang_for` started it, and is the real tool for
// any other caller. Each hung one writes its own pid and its sleep's.
struct HangingTools {
    fs::path folder;
    fs::path hang_for;
    fs::path hung_pids;

    HangingTools(const ProgramRun& run, const std::vector<std::string>& tools)
        : folder(run.home.root / "tools"), hang_for(run.home.root / "hang-for"), hung_pids(run.home.root / "hung.pids") {
        fs::create_directories(folder);
        for (const std::string& tool : tools) {
            const fs::path script = folder / tool;
            write_text(script, "#!/bin/sh\n"
                               "if [ \"$PPID\" = \"$(cat '" + hang_for.string() + "' 2>/dev/null)\" ]; then\n"
                               "  sleep 100000 &\n"
                               "  echo $$ $! >> '" + hung_pids.string() + "'\n"
                               "  wait\n"
                               "fi\n"
                               "PATH=/usr/sbin:/usr/bin:/sbin:/bin exec " + tool + " \"$@\"\n");
            ::chmod(script.c_str(), 0755);
        }
    }

    // From now on the tools hang for this launcher.
    void hang_for_launcher(pid_t launcher) const { write_text(hang_for, std::to_string(launcher)); }

    std::vector<pid_t> hung() const {
        std::vector<pid_t> pids;
        std::istringstream in(read_text(hung_pids));
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        return pids;
    }

    bool none_left() const {
        for (pid_t pid : hung())
            if (orv::platform::pid_exists(pid)) return false;
        return true;
    }

    // The product's environment with these tools first on its PATH.
    orv::platform::EnvPairs env(const ProgramRun& run) const {
        orv::platform::EnvPairs e = product_env(run);
        for (auto& [name, value] : e)
            if (name == "PATH") value = folder.string() + ":" + value;
        return e;
    }
};

void start_and_wait_ready(const ProductCase& p, ProgramRun& run, const HangingTools& tools, int readies_before = 0) {
    run.start(p.exe, tools.env(run), {});
    ASSERT_TRUE(wait_until([&] { return readies(p, run) > readies_before; }, kProgramStepLimit)) << "not ready";
}

// The first run's end, the close's bound and a step's limit given.
std::optional<int> wait_for_end(pid_t pid) {
    std::optional<int> ended;
    wait_until([&] { return (ended = orv::platform::try_wait_child(pid)).has_value(); },
               orv::launcher::kCloseBound + kProgramStepLimit);
    return ended;
}

bool ended_with_zero(const std::optional<int>& status) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

std::string close_begun_mark(const ProductCase& p) {
    return p.status_file ? "shutdown_app: " : "shutdown_services: cerrando";
}

class CloseBound : public ::testing::TestWithParam<ProductCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    }
};

// An `lsof` that never returns is stopped at its own bound with the sleep it
// waits for; the close goes on and ends, and the product opens again.
TEST_P(CloseBound, AHungLsofIsStoppedAtItsBoundAndTheCloseGoesOn) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    HangingTools tools(run, {"lsof"});
    prepare_engine(p, run);
    start_and_wait_ready(p, run, tools);
    const pid_t first = run.pid;
    tools.hang_for_launcher(first);

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    run.pid = -1;
    const std::optional<int> ended = wait_for_end(first);
    ASSERT_TRUE(ended) << "the close did not end" << run.evidence();
    EXPECT_TRUE(ended_with_zero(ended)) << *ended;
    const std::string log = run.log_text();
    const std::string stopped = "lsof" + orv::platform::overdue_text("", orv::platform::kShortCommandBound) + "\n";
    EXPECT_NE(log.find(stopped), std::string::npos) << log;
    ASSERT_FALSE(tools.hung().empty()) << "the lsof never hung" << run.evidence();
    EXPECT_TRUE(wait_until([&] { return tools.none_left(); }, kProgramStepLimit)) << "the hung lsof or its sleep is left";

    // The new run writes its own records from here on.
    if (p.status_file) fs::remove(run.data / "desktop_status.json");
    start_and_wait_ready(p, run, tools, p.status_file ? 0 : 1);
    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return nothing_of_the_run_left(run); }, kProgramStepLimit))
        << "processes of the run are left\n" << describe_processes_with_home(run.home.root.string());
}

// `lsof` and `kill` both hang: the close's own steps would take far longer
// than its bound. The launcher says what was left and ends with status 0 at
// the bound; the guardian stops the hung tools; a start made while the first
// was stuck closing waits for it and then runs the product.
TEST_P(CloseBound, ACloseStuckInItsToolsEndsAtItsBoundAndAWaitingStartRuns) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    HangingTools tools(run, {"lsof", "kill"});
    prepare_engine(p, run);
    start_and_wait_ready(p, run, tools);
    const pid_t first = run.pid;
    tools.hang_for_launcher(first);

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return run.log_text().find(close_begun_mark(p)) != std::string::npos; },
                           kProgramStepLimit))
        << "the close never began" << run.evidence();
    ASSERT_TRUE(wait_until([&] { return !tools.hung().empty(); }, kProgramStepLimit))
        << "no tool hung" << run.evidence();
    run.pid = -1;
    run.start(p.exe, tools.env(run), {});

    const std::optional<int> ended = wait_for_end(first);
    ASSERT_TRUE(ended) << "the close did not end" << run.evidence();
    EXPECT_TRUE(ended_with_zero(ended)) << *ended;
    const std::string bound =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(orv::launcher::kCloseBound).count()) + " s";
    const std::string said = p.spelled("Cierre: no termino en ", "Cierre: no terminó en ") + bound + "; quedaba: ";
    const std::string log = run.log_text();
    const std::size_t at = log.find(said);
    ASSERT_NE(at, std::string::npos) << log;
    // What was left is said in the product's Spanish: the stop it was in
    // ("detener el sidecar backend (pid N): esperando a lsof ..."), never a
    // function of the code.
    const std::string left = log.substr(at + said.size(), log.find('\n', at) - at - said.size());
    EXPECT_EQ(left.rfind("detener ", 0), 0u) << left;
    EXPECT_EQ(left.find('_'), std::string::npos) << left;
    EXPECT_TRUE(wait_until([&] { return tools.none_left(); }, kProgramStepLimit))
        << "a hung tool or its sleep is left";

    // The start that waited runs the product.
    if (p.status_file) fs::remove(run.data / "desktop_status.json");
    ASSERT_TRUE(wait_until([&] { return readies(p, run) >= (p.status_file ? 1 : 2); }, kProgramStepLimit))
        << "the waiting start did not run the product" << run.evidence();
    EXPECT_EQ(run.stderr_text().find(p.deferred_mark()), std::string::npos) << run.stderr_text();
    EXPECT_EQ(run.stderr_text().find(p.spelled("se esta cerrando", "se está cerrando")), std::string::npos)
        << run.stderr_text();
    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return nothing_of_the_run_left(run); }, kProgramStepLimit))
        << "processes of the run are left\n" << describe_processes_with_home(run.home.root.string());
}

// Chorvin checks with `ps` that an engine it adopted from an earlier run is
// still that engine before it stops it. A `ps` that never returns is stopped
// at its bound and named; the engine it could not check is said to be left
// running, and keeps its record: the next start adopts it again and its
// close stops it.
using EngineCheckBound = CloseBound;

TEST_P(EngineCheckBound, AHungPsIsNamedAndTheEngineItCouldNotCheckIsLeftForTheNextStart) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    HangingTools tools(run, {"ps"});
    prepare_engine(p, run);
    start_and_wait_ready(p, run, tools);
    // Killed outright, Chorvin leaves its engine for the next run to adopt.
    run.kill_outright();
    ASSERT_TRUE(wait_until([&] { return processes_of(run, {"fake_backend", "backend"}).empty(); }, kProgramStepLimit))
        << "the killed run's backend is left";
    const std::string owned = read_text(run.data / "ollama" / "owned.pid");
    const pid_t engine = static_cast<pid_t>(std::atoi(owned.c_str()));
    ASSERT_GT(engine, 0) << owned;
    const std::string adopted = "Reutilizando Ollama portable ya en ejecución (PID " + std::to_string(engine) + ").\n";

    start_and_wait_ready(p, run, tools, 1);
    ASSERT_NE(run.log_text().find(adopted), std::string::npos) << "the engine was not adopted" << run.evidence();
    const pid_t second = run.pid;
    tools.hang_for_launcher(second);
    ASSERT_EQ(::kill(second, SIGTERM), 0);
    run.pid = -1;
    const std::optional<int> ended = wait_for_end(second);
    ASSERT_TRUE(ended) << "the close did not end" << run.evidence();
    EXPECT_TRUE(ended_with_zero(ended)) << *ended;
    expect_in_order(run.log_text(),
                    {"shutdown_services: cerrando sidecar y Ollama propio\n",
                     "Deteniendo Ollama propio (PID " + std::to_string(engine) + ").\n",
                     "is_ollama_process: ps" + orv::platform::overdue_text("", orv::platform::kShortCommandBound) + "\n",
                     "El proceso " + std::to_string(engine) +
                         " de owned.pid se deja en marcha: no se pudo comprobar si es Ollama.\n",
                     "shutdown_services: listo\n"});
    ASSERT_FALSE(tools.hung().empty()) << "the ps never hung" << run.evidence();
    EXPECT_TRUE(wait_until([&] { return tools.none_left(); }, kProgramStepLimit)) << "the hung ps or its sleep is left";
    EXPECT_TRUE(orv::platform::pid_exists(engine)) << "the engine left running has ended";
    EXPECT_EQ(read_text(run.data / "ollama" / "owned.pid"), owned);

    // The next start (its ps answers) adopts it again, and its close stops it.
    start_and_wait_ready(p, run, tools, 2);
    EXPECT_EQ(count_of(run.log_text(), adopted), 2u) << run.evidence();
    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return !orv::platform::pid_exists(engine); }, kProgramStepLimit))
        << "the adopted engine was not stopped";
    EXPECT_FALSE(fs::exists(run.data / "ollama" / "owned.pid"));
}

// A program of the run's own that mounts a file system over `folder` inside
// the launcher's mount namespace and never answers it, as a network mount
// that hangs: every look into the folder waits from then on. Ended (and the
// mount with it) when the record ends.
struct HungMount {
    pid_t holder = -1;

    HungMount(pid_t launcher, const fs::path& folder, const fs::path& mounted) {
        orv::platform::SpawnOptions o;
        o.argv = {"nsenter", "-t", std::to_string(launcher), "-m", "sh", "-c",
                  "exec 3<>/dev/fuse && mount -i -t fuse -o fd=3,rootmode=40000,user_id=" + std::to_string(::getuid()) +
                      ",group_id=" + std::to_string(::getgid()) +
                      " orv-hung \"$1\" && : > \"$2\" && exec sleep 100000",
                  "sh", folder.string(), mounted.string()};
        o.null_stdio = true;
        auto child = orv::platform::spawn_process(o);
        if (child) holder = child->pid;
    }

    ~HungMount() {
        if (holder <= 0) return;
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    }
};

// The log's folder hangs while a close is stuck in its tools: the close's
// own lines and the overdue line wait for good. The bound still ends the
// process with the status of a normal close, and the guardian stops what is
// left. (The folder hangs only once the close has begun: a main thread
// stuck in a log line before that never reads the close's signal.)
TEST_P(CloseBound, EndsTheProcessWhileTheLogsFolderHangs) {
    const ProductCase& p = GetParam();
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) GTEST_SKIP() << "this account may not open /dev/fuse: " << std::strerror(errno);
    ::close(fuse);
    auto own_ns = orv::platform::run_command({"unshare", "-m", "true"});
    if (!own_ns || own_ns->exit_code != 0)
        GTEST_SKIP() << "this system lets the test make no mount namespace (unshare -m): "
                     << (own_ns ? own_ns->err : own_ns.error());

    ProgramRun run{p.name};
    HangingTools tools(run, {"lsof", "kill"});
    prepare_engine(p, run);
    ProgramRun::StartOptions how;
    how.wrapper = {"unshare", "-m"};
    run.start(p.exe, tools.env(run), how);
    ASSERT_TRUE(wait_until([&] { return readies(p, run) > 0; }, kProgramStepLimit)) << "not ready";
    const pid_t first = run.pid;
    tools.hang_for_launcher(first);
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    run.pid = -1;
    ASSERT_TRUE(wait_until([&] { return run.log_text().find(close_begun_mark(p)) != std::string::npos; },
                           kProgramStepLimit))
        << "the close never began";
    ASSERT_TRUE(wait_until([&] { return !tools.hung().empty(); }, kProgramStepLimit)) << "no tool hung";

    const fs::path mounted = run.home.root / "hung-mount.ok";
    HungMount hung(first, run.data / "logs", mounted);
    ASSERT_GT(hung.holder, 0);
    std::optional<int> holder_ended;
    ASSERT_TRUE(wait_until([&] {
        return fs::exists(mounted) || (holder_ended = orv::platform::try_wait_child(hung.holder)).has_value();
    }, kProgramStepLimit));
    if (holder_ended) hung.holder = -1;
    ASSERT_TRUE(fs::exists(mounted)) << "the mount was not made";

    const std::optional<int> ended = wait_for_end(first);
    ASSERT_TRUE(ended) << "the close did not end while its log hung";
    EXPECT_TRUE(ended_with_zero(ended)) << *ended;
    // Chorvin's engine is kept for the next start to adopt; the hung tools
    // are the guardian's to stop.
    EXPECT_TRUE(wait_until([&] { return tools.none_left(); }, kProgramStepLimit)) << "a hung tool or its sleep is left";
}

// Standard error is a pipe nobody reads, full, and the log stops taking
// lines as the close begins (a FIFO in its place): the close's first line
// goes to standard error instead, and that write holds its stream's lock
// for good. The bound still ends the process with status 0.
TEST_P(CloseBound, EndsTheProcessWhileStandardErrorIsFullAndHeld) {
    const ProductCase& p = GetParam();
    ProgramRun run{p.name};
    prepare_engine(p, run);
    const fs::path pipe = run.home.root / "stderr.fifo";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
    // Opened before the program so that its own opening does not wait; kept
    // open and never read.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ProgramRun::StartOptions how;
    how.wrapper = {"sh", "-c", "exec 2>\"$1\"\nshift\nexec \"$@\"", "sh", pipe.string()};
    run.start(p.exe, product_env(run), how);
    const bool ready = wait_until([&] { return readies(p, run) > 0; }, kProgramStepLimit);
    const int filler = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    struct Closer {
        int a, b;
        ~Closer() {
            ::close(a);
            if (b >= 0) ::close(b);
        }
    } closer{reader, filler};
    ASSERT_TRUE(ready) << "not ready";
    ASSERT_GE(filler, 0) << std::strerror(errno);
    const pid_t first = run.pid;

    std::size_t filled = 0;
    for (const std::string block(4096, 'x'); ::write(filler, block.data(), block.size()) > 0;) filled += block.size();
    while (::write(filler, "x", 1) == 1) ++filled;
    ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
    ASSERT_GT(filled, 0u);
    fs::remove(run.log);
    // A plain file again once the test ends: the record reads the log then.
    struct PlainLogAgain {
        fs::path log;
        ~PlainLogAgain() {
            std::error_code ec;
            fs::remove(log, ec);
            write_text(log, "");
        }
    } plain_again{run.log};
    ASSERT_EQ(::mkfifo(run.log.c_str(), 0600), 0) << std::strerror(errno);

    ASSERT_EQ(::kill(first, SIGTERM), 0);
    run.pid = -1;
    const std::optional<int> ended = wait_for_end(first);
    ASSERT_TRUE(ended) << "the close did not end while standard error was held";
    EXPECT_TRUE(ended_with_zero(ended)) << *ended;
    // The guardian stops the rest; Chorvin's engine, which its close never
    // reached, is kept for the next start to adopt (it names it in owned.pid).
    const std::string engine = read_text(run.data / "ollama" / "owned.pid");
    EXPECT_TRUE(wait_until([&] {
        for (pid_t left : processes_with_home(run.home.root.string()))
            if (p.status_file || std::to_string(left) + "\n" != engine) return false;
        return true;
    }, kProgramStepLimit)) << "processes of the run are left\n" << describe_processes_with_home(run.home.root.string());
}

INSTANTIATE_TEST_SUITE_P(Products, CloseBound, ::testing::ValuesIn(kProducts),
                         [](const auto& info) { return std::string(info.param.name); });
// The products that leave their engine to the next run, which adopts it
// after checking it with `ps` (Chorvin).
std::vector<ProductCase> adopting_products() {
    std::vector<ProductCase> out;
    for (const ProductCase& c : kProducts)
        if (c.engine_outlives_a_kill) out.push_back(c);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Products, EngineCheckBound, ::testing::ValuesIn(adopting_products()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
