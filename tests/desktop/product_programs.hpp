#pragma once
// The three real programs as the machine tests run them: each with the
// reference backend and the fake engine as its portable engine in the data
// folder, observed from outside. The test target defines ORV_TALLYRA_EXE,
// ORV_PENNARO_EXE, ORV_CHORVIN_EXE and ORV_FAKE_ENGINE_EXE.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/window_close.hpp"

namespace orv::test {

struct ProductCase {
    const char* name;
    const char* exe;
    // Where the product finds a portable engine, inside its data folder.
    const char* engine_in_data;
    // Tallyra and Pennaro write desktop_status.json; Chorvin keeps its status
    // to its page.
    bool status_file;
    // Chorvin's texts carry accents, Tallyra's and Pennaro's do not.
    bool accents;
    // Chorvin leaves its engine running when it is killed, for the next run.
    bool engine_outlives_a_kill;

    // The product's spelling of a text.
    std::string spelled(const std::string& plain, const std::string& accented) const {
        return accents ? accented : plain;
    }
    std::string shown_line() const {
        return name + spelled(" ya esta abierto; se muestra su ventana.", " ya está abierto; se muestra su ventana.");
    }
    std::string unanswered_line() const {
        return name + spelled(" ya esta abierto para este usuario, pero su ventana no respondio; no se abre otro.",
                              " ya está abierto para este usuario, pero su ventana no respondió; no se abre otro.");
    }
    std::string unreached_line() const {
        return name + spelled(" ya esta abierto para este usuario, pero su canal no esta disponible y no se le pudo "
                              "pedir que muestre su ventana; no se abre otro.",
                              " ya está abierto para este usuario, pero su canal no está disponible y no se le pudo "
                              "pedir que muestre su ventana; no se abre otro.");
    }
    // Any line of a start that deferred to another launcher.
    std::string deferred_mark() const { return spelled(" ya esta abierto", " ya está abierto"); }
    std::string raised_line() const { return std::string("Otra apertura de ") + name + ": ventana principal al frente\n"; }
};

inline void PrintTo(const ProductCase& p, std::ostream* out) { *out << p.name; }

inline const ProductCase kProducts[] = {
    {"Tallyra", ORV_TALLYRA_EXE, "ollama/runtime/bin/ollama", true, false, false},
    {"Pennaro", ORV_PENNARO_EXE, "ollama/bin/ollama", true, false, false},
    {"Chorvin", ORV_CHORVIN_EXE, "ollama/bin/ollama", false, true, true},
};

// The fake engine as the product's portable engine, and a short model pull.
inline void prepare_engine(const ProductCase& p, const ProgramRun& run) {
    namespace fs = std::filesystem;
    const fs::path engine = run.data / p.engine_in_data;
    fs::create_directories(engine.parent_path());
    fs::copy_file(ORV_FAKE_ENGINE_EXE, engine, fs::copy_options::overwrite_existing);
    fs::permissions(engine, fs::perms::owner_all, fs::perm_options::add);
}

inline platform::EnvPairs product_env(const ProgramRun& run) {
    const std::filesystem::path scenario = run.home.root / "engine-scenario.json";
    if (!std::filesystem::exists(scenario)) {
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
inline int readies(const ProductCase& p, const ProgramRun& run) {
    if (!p.status_file) return static_cast<int>(count_of(run.log_text(), "GET /ui/ 200"));
    auto s = nlohmann::json::parse(read_text(run.data / "desktop_status.json"), nullptr, false);
    return s.is_object() && s.value("phase", "") == "ready" && s.value("ollamaDone", false) ? 1 : 0;
}

// Another start of the program with the first's HOME (or `home`, another
// spelling of it) and runtime folder, and `extra` last; its standard error
// is kept.
struct SecondStart {
    int status = -1;  // its exit status once it has ended; -1 if it ran on
    std::string stderr_text;
};
inline SecondStart start_again(const ProductCase& p, const ProgramRun& first, std::chrono::seconds limit,
                               const std::string& home = {}, const platform::EnvPairs& extra = {}) {
    platform::SpawnOptions o;
    o.argv = {p.exe};
    o.extra_env = {{"HOME", home.empty() ? first.home.root.string() : home},
                   {kRunMarker, first.home.root.string()},
                   {"XDG_RUNTIME_DIR", first.home.runtime_dir().string()}};
    for (auto& kv : product_env(first)) o.extra_env.push_back(kv);
    for (auto& kv : extra) o.extra_env.push_back(kv);
    o.null_stdio = true;
    o.pipe_stderr = true;
    auto child = platform::spawn_process(o);
    EXPECT_TRUE(child.ok()) << child.error();
    if (!child.ok()) return {};
    SecondStart out;
    // Its standard error is read while it runs, and until `limit` at most: a
    // process it left behind (a web view helper) may hold the pipe open.
    const int fd = child->stderr_fd;
    bool open = true;
    auto read_some = [&](int wait_ms) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, wait_ms);
        if (ready <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) {
            open = false;
            return false;
        }
        out.stderr_text.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    const auto until = std::chrono::steady_clock::now() + limit;
    std::optional<int> ended;
    while (!(ended = platform::try_wait_child(child->pid)) && std::chrono::steady_clock::now() < until) {
        if (open)
            read_some(10);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(child->pid, SIGKILL);
        platform::wait_child(child->pid);
    } else {
        out.status = WIFEXITED(*ended) ? WEXITSTATUS(*ended) : 128 + WTERMSIG(*ended);
    }
    // What it wrote before it ended is in the pipe already: read that, for a
    // second at most, and not what a process it left writes on.
    const auto drained = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (open && std::chrono::steady_clock::now() < drained && read_some(0)) {
    }
    ::close(fd);
    return out;
}

// The processes of a run whose executables have these names.
inline std::set<pid_t> processes_of(const ProgramRun& run, const std::set<std::string>& names) {
    std::set<pid_t> out;
    for (pid_t p : processes_with_home(run.home.root.string())) {
        std::error_code ec;
        const std::string exe =
            std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe", ec).filename().string();
        if (names.count(exe)) out.insert(p);
    }
    return out;
}

// The backend and engine processes of a run.
inline std::set<pid_t> services_of(const ProgramRun& run) { return processes_of(run, {"backend", "ollama"}); }

inline bool nothing_of_the_run_left(const ProgramRun& run) {
    return processes_with_home(run.home.root.string()).empty();
}

}  // namespace orv::test
