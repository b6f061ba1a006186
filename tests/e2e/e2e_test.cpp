// Tallyra as a user runs it: the real program in a real window, the reference
// backend as its sidecar, and (where the engine matters) the fake engine on
// PATH. Everything is observed from outside: the data folder, the ports, the
// processes, and a window manager's close request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "tests/support/x_close.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls cond every 100 ms until the limit passes, then asks once more. A condition that turns true
// right at the deadline still counts, and a limit of zero means a single check.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

// Counts non-overlapping matches, resuming each search after the end of the last one: "aaaa" holds
// "aa" twice, not three times.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A port counts as free only if a loopback connect is refused and a fresh socket can then bind it.
// SO_REUSEADDR lets the bind succeed past closed connections of earlier tests, while a socket
// still bound to the port, listening or not, makes it fail.
bool port_free(int port) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(c);
    if (!refused) return false;
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool bound = ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(l);
    return bound;
}

// Processes whose environment carries this run's HOME: the launcher, its
// backend, its engine and the web view's helper processes all inherit it.
std::vector<pid_t> processes_with_home(const std::string& home) {
    std::vector<pid_t> found;
    const std::string needle = "HOME=" + home;
    // Each numeric folder under /proc is a process. Other entries give 0 from atoi and are
    // skipped, as is this test's own pid.
    for (auto& e : fs::directory_iterator("/proc")) {
        pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0 || pid == ::getpid()) continue;
        std::string env = orv::test::read_file_text(e.path() / "environ");
        size_t at = 0;
        // environ is a run of NUL-terminated NAME=value entries. An entry matches only when it is
        // exactly HOME=<home>, so a longer home sharing the prefix does not count.
        while (at < env.size()) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            // The pid is kept only if pid_exists still reports it after its environment was read.
            if (env.compare(at, end - at, needle) == 0 && orv::platform::pid_exists(pid)) {
                found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

// One Tallyra process under a temporary home. Members are initialised in declaration order, so
// data and log can be derived from home above them. pid stays -1 until start and returns to -1
// once the child is reaped.
struct LauncherRun {
    orv::test::TempHome home;
    fs::path data = home.data_dir();
    fs::path log = data / "logs" / "ollama.log";
    pid_t pid = -1;
    int exit_status = -1;

    // Runs the Tallyra executable with HOME set to the temporary home and PATH to path_value,
    // followed by the pairs in more. Standard I/O goes to null, so the log file is the only output
    // the tests read. A failed spawn ends start through ASSERT_TRUE, leaving pid at -1.
    void start(const std::string& path_value, const orv::platform::EnvPairs& more = {}) {
        orv::platform::SpawnOptions o;
        o.argv = {ORV_TALLYRA_EXE};
        o.extra_env = {{"HOME", home.root.string()}, {"PATH", path_value}};
        for (auto& kv : more) o.extra_env.push_back(kv);
        o.null_stdio = true;
        auto child = orv::platform::spawn_process(o);
        ASSERT_TRUE(child.ok()) << child.error();
        pid = child->pid;
    }

    std::string log_text() const { return orv::test::read_file_text(log); }

    // Reaps without blocking and returns true once the child has been collected, or when none was
    // started. A normal exit keeps its code; a signal gives 128 plus its number, so SIGKILL reads
    // as 137.
    bool exited() {
        if (pid < 0) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            pid = -1;
            return true;
        }
        return false;
    }

    // Takes the port from the first "Puerto backend elegido" line of the log, or returns -1 before
    // that line is written.
    int backend_port() const {
        std::smatch m;
        std::string text = log_text();
        static const std::regex re("Puerto backend elegido: (\\d+)");
        return std::regex_search(text, m, re) ? std::stoi(m[1]) : -1;
    }

    // Closes the window as a user would and waits for the program to end.
    void close_window() {
        // At least one window must be found; if none is, the failed ASSERT returns before the 60 s
        // wait.
        ASSERT_GE(orv::test::request_close_of_process(pid), 1) << "no window of the launcher";
        ASSERT_TRUE(wait_until([&] { return exited(); }, 60s)) << "tallyra did not exit after the close request";
    }

    // Clean-up for tests that fail midway: the launcher is killed and reaped, then everything
    // still carrying this HOME is killed, so no process keeps the ports for the next test.
    ~LauncherRun() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (pid_t p : processes_with_home(home.root.string())) ::kill(p, SIGKILL);
    }
};

// Each part is searched from the end of the previous match, so the parts must appear in this order
// without overlapping. A failed ASSERT here ends only this helper, and the test goes on.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const auto& p : parts) {
        size_t found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n--- log ---\n" << text;
        at = found + p.size();
    }
}

}  // namespace

TEST(EndToEnd, TallyraReachesTheBackendSplashAndClosingStopsEverything) {
    LauncherRun run;
    // No engine anywhere: the engine part must not hold the window back.
    run.start("/usr/bin:/bin");
    // Start-up counts as done once the backend has served the splash page.
    ASSERT_TRUE(wait_until([&] { return run.log_text().find("GET /__splash/ 200") != std::string::npos; }, 90s))
        << run.log_text();
    int port = run.backend_port();
    ASSERT_GT(port, 0);
    std::string splash = "http://127.0.0.1:" + std::to_string(port) + "/__splash/";

    std::string text = run.log_text();
    // The dispatch's "OK" is logged by the health watcher and the navigation by
    // the main thread, in no fixed order between the two.
    const std::string queued = "open_splash_on_backend: run_on_main_thread OK\n";
    const std::string navigated = "WebView navigate OK -> " + splash + "\n";
    // The start-up lines, from the chosen port to opening the splash, must come in this order.
    // What follows is checked from the opening line on.
    expect_in_order(text, {"Puerto backend elegido: " + std::to_string(port) + "\n", "perfil ",
                           "sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=",
                           "GET /api/health 200 — sidecar arriba\n", "abriendo splash same-origin: " + splash + "\n"});
    // after_open starts at the opening line, so the queued dispatch and the navigation are each
    // looked for after it without being ordered against each other.
    const std::string after_open = text.substr(text.find("abriendo splash same-origin: " + splash + "\n"));
    EXPECT_NE(after_open.find(queued), std::string::npos) << text;
    expect_in_order(after_open, {navigated, "GET /__splash/ 200\n"});

    run.close_window();
    EXPECT_EQ(run.exit_status, 0);
    text = run.log_text();
    // The close request must pass through shutdown_app and the backend's stop in this order,
    // ending with the final line.
    expect_in_order(text, {"shutdown_app: ", "kill_backend_child: terminando sidecar backend (pid=", "kill_backend_child: OK\n",
                           "shutdown_app: procesos propios terminados y puertos liberados\n"});
    // The backend's port must be free again right after the exit.
    EXPECT_TRUE(port_free(port));
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, 10s))
        << "processes of the run are left";
}

TEST(EndToEnd, TallyraWithTheEngineEndsReadyAndStopsTheEngineItStarted) {
    // A test before this one may have served the port; its closed connections
    // can linger for a while.
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    LauncherRun run;
    auto scenario = run.home.root / "engine-scenario.json";
    // Ten progress lines of 100 out of 1000 each, 150 ms apart, make a pull of about 1.5 s. The
    // fifth line yields the 50% message and the tenth the 100% one, both checked below. Each line
    // is stored as a JSON string, not an object.
    nlohmann::json lines = nlohmann::json::array({R"({"status":"pulling manifest"})"});
    for (int i = 1; i <= 10; ++i)
        lines.push_back(nlohmann::json{{"status", "pulling abc"}, {"total", 1000}, {"completed", i * 100}}.dump());
    lines.push_back(R"({"status":"success"})");
    std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", {{"lines", lines}, {"line_delay_ms", 150}}}}}}.dump();

    // The fake engine's folder comes first on PATH, so it is the engine found.
    run.start(std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin", {{"FAKE_OLLAMA_SCENARIO", scenario.string()}});
    auto ready = [&] {
        auto status = nlohmann::json::parse(orv::test::read_file_text(run.data / "desktop_status.json"), nullptr, false);
        return status.is_object() && status.value("phase", "") == "ready" && status.value("ollamaDone", false);
    };
    // Ready means desktop_status.json parses as an object with phase "ready" and ollamaDone true.
    // A missing or unreadable file counts as not ready.
    ASSERT_TRUE(wait_until(ready, 120s)) << orv::test::read_file_text(run.data / "desktop_status.json") << "\n" << run.log_text();
    int port = run.backend_port();
    // The splash page, once ready, replaces itself with the backend's root: one
    // more "/" than the probes made.
    auto page_left_splash = [&] {
        std::string t = run.log_text();
        // A request for "/" beyond the count of health probes that fetched "/" means the splash
        // page itself moved to the root.
        return t.find("GET /__splash/ 200") != std::string::npos &&
               count_of(t, "GET / 200\n") > count_of(t, "health 200 + HTML en /");
    };
    ASSERT_TRUE(wait_until(page_left_splash, 60s)) << run.log_text();

    std::string text = run.log_text();
    EXPECT_NE(text.find("Descargando el modelo llama3.2:3b - 50%\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Descargando el modelo llama3.2:3b - 100%\n"), std::string::npos);
    // The no-AI message must be absent, since the engine part ended well.
    EXPECT_EQ(text.find("La app abrira sin IA"), std::string::npos);

    run.close_window();
    EXPECT_EQ(run.exit_status, 0);
    text = run.log_text();
    // The engine Tallyra started is stopped at close, and both its port and the backend's are free
    // afterwards.
    expect_in_order(text, {"shutdown_app: ", "kill_ollama_child: terminando Ollama iniciado por Tallyra (pid ",
                           "kill_ollama_child: OK\n", "shutdown_app: procesos propios terminados y puertos liberados\n"});
    EXPECT_TRUE(port_free(11434)) << text;
    EXPECT_TRUE(port_free(port)) << text;
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, 10s))
        << "processes of the run are left";
}

// A crash of the launcher (kill -9 here) takes the processes of its run with
// it: nothing keeps holding the ports or the memory, and the next start finds
// everything as after a clean exit.
TEST(EndToEnd, KilledLauncherLeavesNothingRunningAndTheNextStartIsClean) {
    ASSERT_TRUE(wait_until([] { return port_free(11434) && port_free(7860); }, 90s))
        << "something else serves the engine port or 7860";
    // A hundred lines of 1% each, 300 ms apart, keep the pull going for about 30 s, long enough to
    // kill the launcher mid-download.
    auto slow_pull = [](LauncherRun& run) {
        auto scenario = run.home.root / "engine-scenario.json";
        nlohmann::json lines = nlohmann::json::array();
        for (int i = 1; i <= 100; ++i)
            lines.push_back(nlohmann::json{{"status", "pulling abc"}, {"total", 100}, {"completed", i}}.dump());
        lines.push_back(R"({"status":"success"})");
        std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", {{"lines", lines}, {"line_delay_ms", 300}}}}}}.dump();
        run.start(std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin", {{"FAKE_OLLAMA_SCENARIO", scenario.string()}});
    };

    {
        LauncherRun crashed;
        slow_pull(crashed);
        // The kill waits until the backend answers and the download has begun, so both the backend
        // and the engine are running.
        ASSERT_TRUE(wait_until([&] {
            std::string t = crashed.log_text();
            return t.find("GET /api/health 200") != std::string::npos &&
                   t.find("Descargando el modelo llama3.2:3b - ") != std::string::npos;
        }, 120s)) << crashed.log_text();
        // Port 7860 was waited free above, and the backend is expected to take it.
        EXPECT_EQ(crashed.backend_port(), 7860);
        // The backend and the engine at least, besides the launcher.
        EXPECT_GE(processes_with_home(crashed.home.root.string()).size(), 3u);

        // SIGKILL gives the launcher no chance to run its shutdown. The checks below must happen
        // inside this block, before crashed's destructor kills whatever is left.
        ASSERT_EQ(::kill(crashed.pid, SIGKILL), 0);
        ASSERT_TRUE(wait_until([&] { return crashed.exited(); }, 10s));
        EXPECT_TRUE(wait_until([&] { return processes_with_home(crashed.home.root.string()).empty(); }, 5s))
            << "processes of the killed run are left";
    }

    // The next run has a fresh home but the same ports. It must start its own engine instead of
    // finding the killed run's engine still answering, and it must take 7860 again.
    LauncherRun next;
    slow_pull(next);
    ASSERT_TRUE(wait_until([&] { return next.log_text().find("Ollama iniciado por Tallyra (pid ") != std::string::npos; },
                           120s))
        << next.log_text();
    EXPECT_EQ(next.backend_port(), 7860);
    EXPECT_EQ(next.log_text().find("Ollama del sistema ya responde"), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return next.log_text().find("GET /api/health 200") != std::string::npos; }, 60s));
    next.close_window();
    EXPECT_EQ(next.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return processes_with_home(next.home.root.string()).empty(); }, 10s));
}
