// Chorvin as a user runs it: the real program in a real window, the reference
// backend as its sidecar and the fake engine on PATH. The window is observed
// from outside (the log, owned.pid, the ports, the processes) and closed as a
// window manager would. A launcher killed outright leaves its engine for the
// next run to take over.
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
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/x_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls every 100 ms until the limit, then checks once more, so a condition that turns true during
// the last sleep still counts; a 1 s limit gives about ten checks plus the final one.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return cond();
}

// Counts matches that do not overlap, because each search resumes after the end of the previous
// match: "aa" in "aaaa" counts 2, not 3.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A port counts as free when a TCP connect to it on loopback is refused, so this tests whether
// anything listens there, not whether a bind would succeed.
bool port_free(int port) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool refused = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
    ::close(c);
    return refused;
}

// Processes whose environment carries this run's HOME: the launcher, its
// backend, its engine and the web view's helper processes all inherit it.
std::vector<pid_t> processes_with_home(const std::string& home) {
    // Numeric /proc entries only: other names give atoi 0 and are skipped, as is this test process
    // itself.
    std::vector<pid_t> found;
    const std::string needle = "HOME=" + home;
    for (auto& e : fs::directory_iterator("/proc")) {
        pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0 || pid == ::getpid()) continue;
        std::string env = orv::test::read_file_text(e.path() / "environ");
        size_t at = 0;
        // environ is a list of NUL-terminated entries, and each entry must equal "HOME=<home>"
        // exactly, so a longer home that merely starts with this one does not match.
        while (at < env.size()) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, needle) == 0 && orv::platform::pid_exists(pid)) {
                found.push_back(pid);
                break;
            }
            at = end + 1;
        }
    }
    return found;
}

// Each part is searched from the end of the previous match, so the parts must appear in this order
// without overlapping; the ASSERT returns from this helper only.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const auto& p : parts) {
        size_t found = text.find(p, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n--- log ---\n" << text;
        at = found + p.size();
    }
}

// Both runs of the test share this one HOME, so the second run finds the first run's data folder,
// log and owned.pid; pid -1 means there is no launcher to wait for or kill.
struct ChorvinRuns {
    orv::test::TempHome home;
    // These members depend on home being built first, which their declaration order guarantees.
    fs::path data = home.data_dir("Chorvin");
    fs::path log = data / "logs" / "ollama.log";
    fs::path owned = data / "ollama" / "owned.pid";
    pid_t pid = -1;
    int exit_status = -1;

    // The child gets HOME and then the caller's pairs. Its standard streams are nulled, so the log
    // file is the only output observed. A failed spawn leaves pid at -1.
    void start(const orv::platform::EnvPairs& env) {
        orv::platform::SpawnOptions o;
        o.argv = {ORV_CHORVIN_EXE};
        o.extra_env = {{"HOME", home.root.string()}};
        for (auto& kv : env) o.extra_env.push_back(kv);
        o.null_stdio = true;
        auto child = orv::platform::spawn_process(o);
        ASSERT_TRUE(child.ok()) << child.error();
        pid = child->pid;
    }

    std::string log_text() const { return orv::test::read_file_text(log); }

    // A non-blocking reap: exit_status is the exit code, or 128 plus the signal number (137 for
    // SIGKILL). Once the child is reaped, pid is -1 and later calls return true at once.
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

    // SIGKILL gives the launcher no chance to run its shutdown; the blocking waitpid reaps it
    // before pid is cleared.
    void kill_outright() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // Closes the window as a user would; a close in the first 2 s after setup
    // began is refused (and logged), so the user clicks again.
    void close_window() {
        // The log line of a close that was refused too early.
        const std::string early = "CloseRequested temprano ignorado (arranque)";
        // Each click records how many refusals the log already holds, then waits for either an
        // exit or a new refusal; only an exit returns, and a refusal leads to another click 500 ms
        // later.
        for (int click = 0; click < 20; ++click) {
            const size_t refused = count_of(log_text(), early);
            ASSERT_GE(orv::test::request_close_of_process(pid), 1) << "no window of the launcher";
            if (wait_until([&] { return exited() || count_of(log_text(), early) > refused; }, 60s) && exited()) return;
            std::this_thread::sleep_for(500ms);
        }
        FAIL() << "chorvin did not exit after the close requests";
    }

    // Whatever the test left running dies here: the launcher, then every process carrying this
    // HOME, signalled both as a process group and as a single process.
    ~ChorvinRuns() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        for (pid_t p : processes_with_home(home.root.string())) {
            ::kill(-p, SIGKILL);
            ::kill(p, SIGKILL);
        }
    }
};

TEST(ChorvinEndToEnd, PageEntersTheBackendAndTheNextRunAdoptsTheEngineAKilledRunLeft) {
    // 11434 is the engine address the launcher logs; an earlier run may need time to release it.
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    ChorvinRuns runs;
    auto scenario = runs.home.root / "engine-scenario.json";
    // The fake pull reports 100 to 400 of 400 in four steps, 100 ms apart, then success; the step
    // at 200 of 400 is the "50%" line the log is expected to show.
    nlohmann::json lines = nlohmann::json::array({R"({"status":"pulling manifest"})"});
    for (int i = 1; i <= 4; ++i)
        lines.push_back(nlohmann::json{{"status", "pulling abc"}, {"total", 400}, {"completed", i * 100}}.dump());
    lines.push_back(R"({"status":"success"})");
    std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", {{"lines", lines}, {"line_delay_ms", 100}}}}}}.dump();
    // The fake engine's folder comes first on PATH, so its 'ollama' is the one found.
    const orv::platform::EnvPairs env = {{"PATH", std::string(ORV_FAKE_ENGINE_DIR) + ":/usr/bin:/bin"},
                                         {"FAKE_OLLAMA_SCENARIO", scenario.string()}};

    // First run: the splash page enters the backend's /ui/ by itself.
    runs.start(env);
    ASSERT_TRUE(wait_until([&] { return runs.log_text().find("GET /ui/ 200") != std::string::npos; }, 120s))
        << runs.log_text();
    std::string text = runs.log_text();
    std::smatch m;
    // The engine's PID is taken from its registration line and reused in every later check.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("Ollama propio registrado \\(PID (\\d+)\\)\\.")));
    const pid_t engine = std::stoi(m[1]);
    expect_in_order(text, {"sidecar env OLLAMA_URL=http://127.0.0.1:11434 OLLAMA_MODEL=",
                           "== Chorvin: preparando el motor de IA (Ollama portable) ==\n",
                           "Ollama está en PATH; se arranca sin instalador MSI.\n",
                           "Iniciando 'ollama' serve en 127.0.0.1:11434 (portable=false)\n",
                           "Ollama propio registrado (PID " + std::to_string(engine) + ").\n",
                           "Servicio Ollama disponible (API HTTP).\n", "Descargando el modelo llama3.2:3b — 50%\n",
                           "Modelo 'llama3.2:3b' listo.\n", "GET /ui/ 200\n"});
    EXPECT_EQ(text.find("Puerto backend elegido"), std::string::npos);
    // owned.pid holds the engine's PID and a newline.
    EXPECT_EQ(orv::test::read_file_text(runs.owned), std::to_string(engine) + "\n");
    EXPECT_FALSE(fs::exists(runs.data / "desktop_status.json"));

    // Killed outright: no shutdown runs. The backend ends with its launcher;
    // the engine is left behind for the next run.
    runs.kill_outright();
    // The comparison is with exactly one PID, so the backend and the web view's helpers must all
    // be gone and only the engine left.
    ASSERT_TRUE(wait_until(
        [&] { return processes_with_home(runs.home.root.string()) == std::vector<pid_t>{engine}; }, 30s))
        << "left: " << ::testing::PrintToString(processes_with_home(runs.home.root.string()));
    EXPECT_FALSE(port_free(11434));

    // Second run: the engine is taken over through owned.pid.
    runs.start(env);
    // The log is appended across runs, so the second run is done when the whole file holds two
    // such lines.
    ASSERT_TRUE(wait_until([&] { return count_of(runs.log_text(), "GET /ui/ 200") == 2; }, 120s)) << runs.log_text();
    text = runs.log_text();
    // The second run's section starts at the first setup header after the first run's GET /ui/
    // line, so its checks cannot match lines from the first run.
    const size_t second = text.find("== Chorvin: preparando el motor de IA (Ollama portable) ==", text.find("GET /ui/ 200"));
    ASSERT_NE(second, std::string::npos);
    expect_in_order(text.substr(second),
                    {"Reutilizando Ollama portable ya en ejecución (PID " + std::to_string(engine) + ").\n",
                     "Ollama propio registrado (PID " + std::to_string(engine) + ").\n",
                     "Servicio Ollama disponible (API HTTP).\n", "GET /ui/ 200\n"});
    // Taking over the engine means the second run never takes the PATH start path.
    EXPECT_EQ(text.find("Ollama está en PATH", second), std::string::npos);

    // A normal close stops the backend and the adopted engine.
    runs.close_window();
    EXPECT_EQ(runs.exit_status, 0);
    text = runs.log_text();
    expect_in_order(text.substr(second), {"shutdown_services: cerrando sidecar y Ollama propio\n",
                                          "Deteniendo sidecar backend (PID ",
                                          "Deteniendo Ollama propio (PID " + std::to_string(engine) + ").\n",
                                          "shutdown_services: listo\n"});
    // Exactly once over the whole log: the killed first run shut nothing down.
    EXPECT_EQ(count_of(text, "shutdown_services: listo"), 1u);
    EXPECT_FALSE(fs::exists(runs.owned));
    // After a normal close, the engine port is released and no process of the run remains.
    EXPECT_TRUE(wait_until([&] { return port_free(11434); }, 10s));
    EXPECT_TRUE(wait_until([&] { return processes_with_home(runs.home.root.string()).empty(); }, 10s))
        << "processes of the run are left";
}

}  // namespace
