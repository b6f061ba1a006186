#pragma once
// What the benchmarks share: the monotonic clock, summaries of samples
// (min, median, max), paired ratios, the programs' process trees and their
// memory, a watcher that stamps each line a program appends to its log, the
// load observer's records, and starting and reaping programs.
//
// Every benchmark measures a reference in the same run, in alternating or
// rotating order, and prints ratios; none of them asserts a time.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_table.hpp"

extern char** environ;

namespace orv::bench {

namespace fs = std::filesystem;

inline long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

inline double ms_between(long long from_ns, long long to_ns) { return static_cast<double>(to_ns - from_ns) / 1e6; }

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---------------------------------------------------------------- summaries

struct Summary {
    double min = 0, median = 0, max = 0;
    std::size_t n = 0;
};

inline Summary summarise(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.min = v.front();
    s.max = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

// "name: min a, median b, max c (n runs)" with a unit, and the goal beside it.
inline void print_summary(const char* name, const Summary& s, const char* unit, const char* goal = nullptr) {
    std::printf("%-52s min %8.3f  median %8.3f  max %8.3f %s (%zu)%s%s\n", name, s.min, s.median, s.max, unit, s.n,
                goal ? "   goal: " : "", goal ? goal : "");
}

// Scheduling noise from other work on the machine weighs on both sides alike
// when each ratio pairs two runs taken next to each other.
inline std::vector<double> paired_ratios(const std::vector<double>& ours, const std::vector<double>& reference) {
    std::vector<double> r;
    for (std::size_t i = 0; i < ours.size() && i < reference.size(); ++i)
        if (reference[i] > 0) r.push_back(ours[i] / reference[i]);
    return r;
}

// ---------------------------------------------------------------- processes

// Orphaned descendants (web processes, a backend) come to this process, so
// that their end can be seen and they never outlive a benchmark.
inline void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }

inline void reap_orphans() {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

struct Started {
    pid_t pid = -1;
    long long exec_ns = 0;   // just before posix_spawn
};

// Starts `argv` with the current environment plus `extra` (replacing
// variables of the same name); standard output and error go to `log_file`
// when given, else to /dev/null.
inline Started start_program(const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& extra,
                             const std::string& log_file = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : extra) replaced = replaced || k == name;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const char* out = log_file.empty() ? "/dev/null" : log_file.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    Started s;
    s.exec_ns = now_ns();
    if (::posix_spawn(&s.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return s;
}

// Waits for `pid` (a child of this process) to end; the time it was seen
// gone, or 0 when it is still running after `timeout_ms`.
inline long long wait_gone(pid_t pid, int timeout_ms) {
    const long long end = now_ns() + static_cast<long long>(timeout_ms) * 1000000LL;
    for (;;) {
        pid_t r = ::waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return now_ns();
        if (now_ns() > end) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

inline bool pid_alive(pid_t pid) {
    auto stat = platform::read_proc_stat(pid);
    return stat && !platform::has_ended(*stat);
}

// Every listed process that has not ended.
inline std::vector<platform::ProcStat> all_processes() {
    std::vector<platform::ProcStat> out = platform::list_processes();
    out.erase(std::remove_if(out.begin(), out.end(), [](const auto& p) { return platform::has_ended(p); }), out.end());
    return out;
}

// `root` and every live descendant of it.
inline std::vector<platform::ProcStat> process_tree(pid_t root) {
    auto all = all_processes();
    std::vector<platform::ProcStat> tree;
    std::set<pid_t> in{root};
    for (const auto& p : all)
        if (p.pid == root) tree.push_back(p);
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : all)
            if (in.count(p.parent) && in.insert(p.pid).second) {
                tree.push_back(p);
                grew = true;
            }
    }
    return tree;
}

inline bool is_web_view_process(const platform::ProcStat& p) { return p.command.rfind("WebKit", 0) == 0; }

// kB figures of /proc/<pid>/status and smaps_rollup.
inline double proc_kib(pid_t pid, const char* file, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    const std::size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
            return std::strtod(line.c_str() + n + 1, nullptr);
    return 0;
}

// The launcher's guardian (platform/guardian.hpp), a program of the
// launcher's own that a bare web-view program does not have.
inline bool is_guardian_process(const platform::ProcStat& p) { return p.command == "orv-guardian"; }

struct Memory {
    double ui_rss_mib = 0;     // the program's own process
    double tree_rss_mib = 0;   // the program, its web processes and its guardian
    double tree_pss_mib = 0;
    int web_processes = 0;
    int guardians = 0;
};

// The program's process, its web processes (what a bare web-view program
// also has) and its guardian; the backend and the engine are other programs
// and not counted.
inline Memory measure_memory(pid_t ui) {
    Memory m;
    m.ui_rss_mib = proc_kib(ui, "status", "VmRSS") / 1024.0;
    m.tree_rss_mib = m.ui_rss_mib;
    m.tree_pss_mib = proc_kib(ui, "smaps_rollup", "Pss") / 1024.0;
    for (const auto& p : process_tree(ui)) {
        if (p.pid == ui) continue;
        if (is_web_view_process(p)) ++m.web_processes;
        else if (is_guardian_process(p)) ++m.guardians;
        else continue;
        m.tree_rss_mib += proc_kib(p.pid, "status", "VmRSS") / 1024.0;
        m.tree_pss_mib += proc_kib(p.pid, "smaps_rollup", "Pss") / 1024.0;
    }
    return m;
}

// ---------------------------------------------------------------- observed lines

// Lines appended to one file by another program, each stamped with the
// monotonic time at which it was seen. Follows the file through inotify on
// its folder, which must exist; the file may appear later.
class LineWatcher {
public:
    explicit LineWatcher(fs::path file) : file_(std::move(file)) {
        fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (fd_ >= 0) ::inotify_add_watch(fd_, file_.parent_path().c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
        ::pipe2(stop_, O_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~LineWatcher() {
        char b = 0;
        if (::write(stop_[1], &b, 1) < 0) {
        }
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    LineWatcher(const LineWatcher&) = delete;
    LineWatcher& operator=(const LineWatcher&) = delete;

    struct Line {
        long long ns;
        std::string text;
    };

    // The stamp of the first line holding `needle` (after line `from`), or 0.
    long long first(const std::string& needle, std::size_t from = 0) const {
        std::lock_guard g(lock_);
        for (std::size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].text.find(needle) != std::string::npos) return lines_[i].ns;
        return 0;
    }
    // Waits up to `timeout_ms` for such a line.
    long long wait_for(const std::string& needle, int timeout_ms) const {
        const long long end = now_ns() + static_cast<long long>(timeout_ms) * 1000000LL;
        while (now_ns() < end) {
            if (long long t = first(needle)) return t;
            sleep_ms(2);
        }
        return first(needle);
    }
    std::vector<Line> lines() const {
        std::lock_guard g(lock_);
        return lines_;
    }

private:
    void read_new() {
        int f = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0) return;
        const long long stamp = now_ns();
        ::lseek(f, offset_, SEEK_SET);
        char buf[65536];
        for (ssize_t n; (n = ::read(f, buf, sizeof buf)) > 0;) {
            offset_ += n;
            pending_.append(buf, static_cast<size_t>(n));
        }
        ::close(f);
        std::lock_guard g(lock_);
        for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
            lines_.push_back({stamp, pending_.substr(0, nl)});
            pending_.erase(0, nl + 1);
        }
    }
    void run() {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            read_new();
            int n = ::poll(fds, 2, 50);
            if (n > 0 && (fds[1].revents & POLLIN)) break;
            if (n > 0 && (fds[0].revents & POLLIN)) {
                char buf[4096];
                while (::read(fd_, buf, sizeof buf) > 0) {
                }
            }
        }
        read_new();
    }

    fs::path file_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    off_t offset_ = 0;
    std::string pending_;
    mutable std::mutex lock_;
    std::vector<Line> lines_;
    std::thread thread_;
};

// The load observer's records (bench/shell/load_observer.c).
struct ObservedLoad {
    long long ns = 0;
    std::string what;   // "load-uri" or "load-finished"
    std::string uri;
};

inline std::vector<ObservedLoad> read_observer(const fs::path& file) {
    std::vector<ObservedLoad> out;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        ObservedLoad o;
        s >> o.ns >> o.what;
        std::getline(s >> std::ws, o.uri);
        if (o.ns > 0) out.push_back(o);
    }
    return out;
}

// The first record of `what` whose address holds `part`, or 0.
inline long long first_load(const std::vector<ObservedLoad>& loads, const std::string& what, const std::string& part) {
    for (const auto& o : loads)
        if (o.what == what && o.uri.find(part) != std::string::npos) return o.ns;
    return 0;
}

inline long long wait_first_load(const fs::path& file, const std::string& what, const std::string& part,
                                 int timeout_ms) {
    const long long end = now_ns() + static_cast<long long>(timeout_ms) * 1000000LL;
    while (now_ns() < end) {
        if (long long t = first_load(read_observer(file), what, part)) return t;
        sleep_ms(2);
    }
    return 0;
}

// ---------------------------------------------------------------- paths

// The folder of this benchmark's executable (the build's bin folder).
inline fs::path own_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

inline fs::path make_temp_dir(const std::string& stem) {
    std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    char* made = ::mkdtemp(tmpl.data());
    return made ? fs::path(made) : fs::path();
}

#ifdef ORV_BENCH_ASSETS
// Where a window benchmark finds its programs and keeps its files.
struct WindowBench {
    fs::path bin, observer_lib, assets, fake_engine, scratch;
};

inline WindowBench window_bench(const std::string& scratch_stem) {
    WindowBench b;
    b.bin = own_dir();
    b.observer_lib = b.bin / "libbench_load_observer.so";
    b.assets = ORV_BENCH_ASSETS;
    b.fake_engine = ORV_BENCH_FAKE_ENGINE_DIR;
    b.scratch = make_temp_dir(scratch_stem);
    return b;
}

// Starts a window program with the load observer preloaded (its loads go to
// `observed`) and `home` as HOME; with `engine_on_path` the stand-in engine
// comes first on PATH.
inline Started start_observed(const WindowBench& b, const std::vector<std::string>& argv, const fs::path& observed,
                              const fs::path& home, bool engine_on_path) {
    std::vector<std::pair<std::string, std::string>> env = {{"LD_PRELOAD", b.observer_lib.string()},
                                                            {"ORV_BENCH_OBSERVER", observed.string()},
                                                            {"HOME", home.string()}};
    if (engine_on_path) env.emplace_back("PATH", b.fake_engine.string() + ":/usr/bin:/bin");
    return start_program(argv, env);
}

// Reaps what the programs left to this process (it is their subreaper) until
// none is left, 3 s at most.
inline void reap_leftovers() {
    for (int i = 0; i < 300; ++i) {
        reap_orphans();
        bool any = false;
        for (const auto& q : all_processes()) any = any || q.parent == ::getpid();
        if (!any) return;
        sleep_ms(10);
    }
}

// Asks a program to end (SIGTERM, then SIGKILL after 30 s) and reaps what it
// left behind.
inline void stop_and_reap(pid_t pid) {
    ::kill(pid, SIGTERM);
    if (!wait_gone(pid, 30000)) {
        ::kill(pid, SIGKILL);
        wait_gone(pid, 5000);
    }
    reap_leftovers();
}
#endif

// The product's data folder under a home folder.
inline fs::path tallyra_data(const fs::path& home) { return home / "Library" / "Application Support" / "Tallyra"; }

#ifdef ORV_BENCH_ASSETS
// One round of the real tallyra with the stand-in engine on PATH: a fresh
// HOME of its own, its log watched from before the start, its loads stamped
// into `observed`.
struct TallyraRound {
    fs::path home, observed;
    std::unique_ptr<LineWatcher> log;
    Started started;
};

inline TallyraRound start_tallyra_round(const WindowBench& b, int round) {
    TallyraRound r;
    r.home = b.scratch / ("home-" + std::to_string(round));
    const fs::path logs = tallyra_data(r.home) / "logs";
    fs::create_directories(logs);
    r.observed = b.scratch / "observed.txt";
    fs::remove(r.observed);
    r.log = std::make_unique<LineWatcher>(logs / "ollama.log");
    r.started = start_observed(b, {(b.bin / "tallyra").string()}, r.observed, r.home, true);
    return r;
}
#endif

}  // namespace orv::bench
