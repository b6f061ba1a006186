// Start-up cost of the shell: time from exec to the start page's
// load-finished, and the UI process's resident memory at that moment, for
// Tallyra's program against a minimal WebKitGTK program showing the same page
// through the same kind of scheme. Runs both alternately, several times, and
// prints the medians and the two ratios (goal: both <= 1.10).
// Run under a display, e.g.: xvfb-run -a -s "-screen 0 1920x1080x24" bench_shell [runs]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace {

struct Sample {
    double ms = 0;
    double rss_mib = 0;
    bool ok = false;
};

long long now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double rss_mib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

Sample run_once(const std::string& program, const std::string& home) {
    Sample s;
    orv::platform::SpawnOptions o;
    o.argv = {program};
    o.extra_env = {{"HOME", home}};
    o.pipe_stdout = true;
    const long long start = now_ns();
    auto child = orv::platform::spawn_process(o);
    if (!child) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), child.error().c_str());
        return s;
    }
    FILE* out = fdopen(child->stdout_fd, "r");
    char buf[256];
    while (out && std::fgets(buf, sizeof buf, out)) {
        long long loaded = 0;
        if (std::sscanf(buf, "loaded %lld", &loaded) == 1) {
            s.ms = static_cast<double>(loaded - start) / 1e6;
            s.rss_mib = rss_mib(child->pid);
            s.ok = true;
            break;
        }
    }
    ::kill(child->pid, SIGTERM);
    if (out) std::fclose(out);
    orv::platform::wait_child(child->pid);
    return s;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string dir = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    const std::string tallyra = dir + "/bench_tallyra_probe", minimal = dir + "/bench_minimal_webview";
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-bench-XXXXXX").string();
    const std::string home = ::mkdtemp(tmpl.data());

    // One warm-up each (font caches, shared libraries), then alternate.
    run_once(tallyra, home);
    run_once(minimal, home);
    std::vector<double> t_ms, t_rss, m_ms, m_rss;
    for (int i = 0; i < runs; ++i) {
        for (int which = 0; which < 2; ++which) {
            bool first_tallyra = (i % 2 == 0);
            bool is_tallyra = (which == 0) == first_tallyra;
            Sample s = run_once(is_tallyra ? tallyra : minimal, home);
            if (!s.ok) {
                std::fprintf(stderr, "run %d of %s did not report its load\n", i, is_tallyra ? "tallyra" : "minimal");
                continue;
            }
            (is_tallyra ? t_ms : m_ms).push_back(s.ms);
            (is_tallyra ? t_rss : m_rss).push_back(s.rss_mib);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (t_ms.empty() || m_ms.empty()) {
        std::fprintf(stderr, "no usable runs\n");
        return 1;
    }
    const double tm = median(t_ms), mm = median(m_ms), tr = median(t_rss), mr = median(m_rss);
    std::printf("runs: %zu tallyra, %zu minimal\n", t_ms.size(), m_ms.size());
    std::printf("exec to load-finished (median): tallyra %.1f ms, minimal %.1f ms\n", tm, mm);
    std::printf("UI process RSS at load-finished (median): tallyra %.1f MiB, minimal %.1f MiB\n", tr, mr);
    std::printf("start-up ratio: %.3f\n", tm / mm);
    std::printf("memory ratio: %.3f\n", tr / mr);
    return 0;
}
