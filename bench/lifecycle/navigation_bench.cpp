// From the backend's first 200 on /api/health to the window's request of the
// backend's /__splash/: the real tallyra program in a real window (run under
// Xvfb without a display), with a timing backend as its sidecar. The health
// watcher paces itself at 500 ms, so this also shows how soon after the
// backend comes up the window follows. Goal: median <= 350 ms, max <= 600 ms.
//   bench_navigation [runs]       (default 7)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char tmpl[] = "/tmp/orv-bench-nav-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    // The launcher finds its sidecar beside its own executable.
    fs::copy_file(ORV_TALLYRA_EXE, root / "tallyra");
    fs::copy_file(ORV_TIMING_BACKEND_EXE, root / "backend");
    fs::permissions(root / "tallyra", fs::perms::owner_all, fs::perm_options::add);
    fs::permissions(root / "backend", fs::perms::owner_all, fs::perm_options::add);

    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        fs::path home = root / ("home" + std::to_string(i));
        fs::create_directories(home);
        fs::path timing = root / ("timing" + std::to_string(i));
        orv::platform::SpawnOptions o;
        o.argv = {(root / "tallyra").string()};
        o.extra_env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}, {"ORV_TIMING_FILE", timing.string()}};
        o.null_stdio = true;
        auto child = orv::platform::spawn_process(o);
        if (!child) {
            std::fprintf(stderr, "tallyra: %s\n", child.error().c_str());
            return 1;
        }
        for (int w = 0; w < 600 && !fs::exists(timing); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(child->pid, SIGTERM);
        ::waitpid(child->pid, nullptr, 0);
        long long health = 0, splash = 0;
        std::ifstream(timing) >> health >> splash;
        if (health == 0 || splash == 0) {
            std::fprintf(stderr, "run %d: no navigation observed\n", i);
            continue;
        }
        ms.push_back((splash - health) / 1e6);
        std::printf("run %d: %.1f ms\n", i, ms.back());
    }
    fs::remove_all(root);
    if (ms.empty()) return 1;
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2], max = ms.back();
    std::printf("health 200 -> /__splash/ request: median %.1f ms (goal <= 350), max %.1f ms (goal <= 600)\n", median,
                max);
    std::printf("ratio median/goal %.2f, max/goal %.2f\n", median / 350.0, max / 600.0);
    return 0;
}
