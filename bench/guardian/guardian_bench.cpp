// The guardian's cost while a run goes on: its CPU time as a share of one
// core beside a backend whose group holds many processes, over a stretch of
// quiet running, and its memory.
//
// This program plays the launcher: it starts the real guardian
// (orv-guardian beside it) and, through spawn_process as the launcher
// starts a backend, a group of its own whose leader forks until the group
// holds the processes asked for; the group is told to the guardian as the
// launcher tells it. Then nothing happens, as in a run between its start-up
// and its close.
//
// References measured over the same stretch, beside the same processes:
// - a process that learns this program's tree every 250 ms by reading
//   /proc/<pid>/task/*/children for every thread of every process of it, as
//   a guardian that follows the tree by polling must;
// - an idle `sleep`, the floor of the measurement.
// The three run at once, so each round pairs figures of the same moment.
// CPU time is read through each process's CPU clock (nanoseconds).
//
// Prints per round and as min/median/max: the guardian's CPU as % of one
// core (goal < 0.1 %), the polling reference's and the idle one's, and the
// ratio guardian / polling reference; then the guardian's RSS and PSS.
//   bench_guardian [rounds] [seconds per round] [processes in the group]
//   (defaults 5, 20, 400)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bench/common/bench_support.hpp"
#include "platform/guardian.hpp"
#include "platform/process.hpp"

using namespace orv::bench;

namespace {

// A group leader that forks until its group holds `count` processes, then
// waits with them; they end with the group.
[[noreturn]] void be_group(int count) {
    for (int i = 1; i < count; ++i) {
        const pid_t child = ::fork();
        if (child == 0)
            for (;;) ::pause();
        if (child < 0) break;
    }
    for (;;) ::pause();
}

std::string read_small_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// The children of every thread of `pid`, from its children files.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = tasks + "/" + e->d_name + "/children";
        if (::access(path.c_str(), R_OK) != 0) continue;
        const std::string text = read_small_file(path);
        std::string_view rest = text;
        for (;;) {
            while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            pid_t child = 0;
            auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), child);
            if (ec != std::errc() || end == rest.data()) break;
            rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
            out.push_back(child);
        }
    }
    ::closedir(dir);
    return out;
}

// The polling reference: every 250 ms, the whole tree below `root`, each
// process's children files and its stat, as a guardian that follows the
// tree by polling reads them, and the record of each process kept.
[[noreturn]] void walk(pid_t root) {
    std::map<pid_t, std::uint64_t> recorded;
    for (;;) {
        std::vector<pid_t> pending = children_of(root);
        std::set<pid_t> seen;
        while (!pending.empty()) {
            const pid_t pid = pending.back();
            pending.pop_back();
            if (!seen.insert(pid).second) continue;
            auto stat = orv::platform::read_proc_stat(pid);
            if (!stat) continue;
            if (stat->start_ticks) recorded[pid] = *stat->start_ticks;
            for (pid_t c : children_of(pid)) pending.push_back(c);
        }
        std::erase_if(recorded, [&](const auto& r) { return !seen.count(r.first); });
        sleep_ms(250);
    }
}

// CPU time of a whole process so far, in nanoseconds; -1 when it cannot be read.
long long cpu_ns(pid_t pid) {
    clockid_t clock;
    if (::clock_getcpuclockid(pid, &clock) != 0) return -1;
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

pid_t start(const std::vector<std::string>& argv, bool own_group) {
    orv::platform::SpawnOptions o;
    o.argv = argv;
    o.null_stdio = true;
    o.new_process_group = own_group;
    auto child = orv::platform::spawn_process(o);
    return child ? child->pid : -1;
}

int group_size(pid_t pgid) {
    int n = 0;
    for (const auto& p : all_processes()) n += p.group == pgid ? 1 : 0;
    return n;
}

int number_or(const char* text, int fallback) {
    int v = 0;
    if (!text) return fallback;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), v);
    return ec == std::errc() && *end == '\0' && v > 0 ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--group") be_group(number_or(argv[2], 1));
    if (argc == 3 && std::string_view(argv[1]) == "--walk") walk(number_or(argv[2], 1));
    const int rounds = number_or(argc > 1 ? argv[1] : nullptr, 5);
    const int seconds = number_or(argc > 2 ? argv[2] : nullptr, 20);
    const int processes = number_or(argc > 3 ? argv[3] : nullptr, 400);

    auto guardian = orv::platform::start_guardian();
    if (!guardian) {
        std::fprintf(stderr, "no guardian: %s\n", guardian.error().c_str());
        return 1;
    }
    const std::string self = (own_dir() / "bench_guardian").string();
    const pid_t group = start({self, "--group", std::to_string(processes)}, true);
    if (group < 0) return 1;
    for (int i = 0; i < 3000 && group_size(group) < processes; ++i) sleep_ms(10);
    std::printf("guardian %d; group %d holds %d processes\n", guardian.value(), group, group_size(group));
    const pid_t walker = start({self, "--walk", std::to_string(::getpid())}, false);
    const pid_t idle = start({"sleep", "infinity"}, false);
    if (walker < 0 || idle < 0) return 1;
    // Everything has started and settled before the first stretch.
    sleep_ms(1000);

    std::vector<double> ours, polling, floor, ratio;
    for (int r = 0; r < rounds; ++r) {
        const long long t0 = now_ns();
        const long long g0 = cpu_ns(guardian.value()), w0 = cpu_ns(walker), i0 = cpu_ns(idle);
        sleep_ms(seconds * 1000);
        const long long g1 = cpu_ns(guardian.value()), w1 = cpu_ns(walker), i1 = cpu_ns(idle);
        const double wall = static_cast<double>(now_ns() - t0);
        if (g0 < 0 || g1 < 0 || w0 < 0 || w1 < 0 || i0 < 0 || i1 < 0) {
            std::fprintf(stderr, "round %d: a CPU clock could not be read\n", r + 1);
            continue;
        }
        ours.push_back(100.0 * static_cast<double>(g1 - g0) / wall);
        polling.push_back(100.0 * static_cast<double>(w1 - w0) / wall);
        floor.push_back(100.0 * static_cast<double>(i1 - i0) / wall);
        if (polling.back() > 0) ratio.push_back(ours.back() / polling.back());
        std::printf("round %d: guardian %.4f %%, polling reference %.4f %%, idle sleep %.4f %% of one core\n", r + 1,
                    ours.back(), polling.back(), floor.back());
    }
    std::printf("\n%d processes in the backend's group, %d s per round\n", processes, seconds);
    print_summary("guardian CPU (% of one core)", summarise(ours), "%", "< 0.1 %");
    print_summary("reference: polling the tree every 250 ms", summarise(polling), "%");
    print_summary("reference: idle sleep", summarise(floor), "%");
    print_summary("guardian / polling reference", summarise(ratio), "x");
    std::printf("guardian RSS %.2f MiB, PSS %.2f MiB\n", proc_kib(guardian.value(), "status", "VmRSS") / 1024.0,
                proc_kib(guardian.value(), "smaps_rollup", "Pss") / 1024.0);

    ::kill(walker, SIGKILL);
    ::kill(idle, SIGKILL);
    ::kill(-group, SIGKILL);
    for (pid_t p : {walker, idle, group}) orv::platform::wait_child(p);
    orv::platform::unguard_group(group);
    return 0;
}
