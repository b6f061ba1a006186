// Start-up and memory of the real program against a bare WebKitGTK program.
//
// Each round starts, in alternating order, the real `tallyra` (setup, the
// reference backend beside it and the stand-in engine on PATH included) and
// `bench_bare_webview` (plain C against webkit2gtk-4.1: the same start page
// through the same scheme in a window of the same size). A load observer
// preloaded into both (load_observer.c) stamps their loads the same way;
// the product's log gives the moment the backend received the window's
// request for /__splash/. Memory is read the same time after each program's
// first load-finished: RSS of the program's own process, and RSS and PSS of it
// together with its web processes and, for tallyra, its guardian (the
// backend and the engine are other programs). PSS shares pages with whatever else runs on the machine (other
// WebKit programs), so it moves with them; RSS does not.
//
// Prints, per run and as min/median/max of the paired ratios (tallyra / bare):
//   exec -> first load-finished,
//   exec -> /__splash/ request (tallyra) against exec -> load-finished (bare),
//   UI RSS, whole-tree RSS and PSS.
// Run under a display:  xvfb-run -a -s "-screen 0 1920x1080x24" bench_shell [rounds] [settle_ms]
// (default 10 rounds, memory read 2000 ms after the first load-finished).
#include "bench/common/bench_support.hpp"

using namespace orv::bench;

namespace {

struct Sample {
    bool ok = false;
    double load_ms = 0;     // exec -> first load-finished
    double splash_ms = 0;   // exec -> backend's /__splash/ request (tallyra only)
    double request_ms = 0;  // exec -> the window's first load request
    bool first_page_embedded = false;  // the first page finished was our own start page
    Memory memory;
};

struct Setup {
    WindowBench where;
    fs::path tallyra_home, bare_home;
    int settle_ms = 2000;
};

Sample run_once(const Setup& s, bool tallyra) {
    Sample out;
    const fs::path observed = s.where.scratch / "observed.txt";
    fs::remove(observed);
    const fs::path home = tallyra ? s.tallyra_home : s.bare_home;
    const fs::path logs = tallyra_data(home) / "logs";
    fs::create_directories(logs);
    fs::remove(logs / "ollama.log");
    std::optional<LineWatcher> log;
    if (tallyra) log.emplace(logs / "ollama.log");

    std::vector<std::string> argv = tallyra ? std::vector<std::string>{(s.where.bin / "tallyra").string()}
                                            : std::vector<std::string>{(s.where.bin / "bench_bare_webview").string(),
                                                                       s.where.assets.string()};
    Started p = start_observed(s.where, argv, observed, home, true);
    if (p.pid < 0) return out;
    long long loaded = wait_first_load(observed, "load-finished", "", 30000);
    long long splash = tallyra && log ? log->wait_for("GET /__splash/ 200", 30000) : 0;
    // Memory once the first page has been shown and the program has settled,
    // the same wait for both programs.
    if (loaded) {
        const long long at = loaded + static_cast<long long>(s.settle_ms) * 1000000LL;
        while (now_ns() < at) sleep_ms(5);
        out.memory = measure_memory(p.pid);
    }
    // Whatever the program left behind comes to us: let it end.
    stop_and_reap(p.pid);
    if (!loaded || (tallyra && !splash)) return out;
    out.ok = true;
    out.load_ms = ms_between(p.exec_ns, loaded);
    out.splash_ms = splash ? ms_between(p.exec_ns, splash) : 0;
    const auto loads = read_observer(observed);
    out.request_ms = ms_between(p.exec_ns, first_load(loads, "load-uri", ""));
    out.first_page_embedded = first_load(loads, "load-finished", "orvanta://") == loaded;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    Setup s;
    s.where = window_bench("orv-bench-shell");
    if (argc > 2) s.settle_ms = std::max(0, std::atoi(argv[2]));
    s.tallyra_home = s.where.scratch / "home-tallyra";
    s.bare_home = s.where.scratch / "home-bare";
    become_subreaper();

    // One of each first (font and shader caches, shared libraries), not counted.
    run_once(s, true);
    run_once(s, false);

    std::vector<double> t_request, b_request, t_load, b_load, t_splash, t_ui, b_ui, t_rss, b_rss, t_pss, b_pss;
    for (int i = 0; i < rounds; ++i) {
        Sample t, b;
        if (i % 2 == 0) {
            t = run_once(s, true);
            b = run_once(s, false);
        } else {
            b = run_once(s, false);
            t = run_once(s, true);
        }
        if (!t.ok || !b.ok) {
            std::fprintf(stderr, "round %d: %s did not load\n", i + 1, t.ok ? "bare" : "tallyra");
            continue;
        }
        std::printf("round %2d: first load request %7.1f / %7.1f ms, ", i + 1, t.request_ms, b.request_ms);
        std::printf("load-finished %7.1f (%s) / %7.1f ms, /__splash/ %7.1f ms, UI RSS %6.1f / %6.1f MiB, "
                    "tree RSS %6.1f / %6.1f MiB, PSS %6.1f / %6.1f MiB (web processes %d / %d, guardian %d)\n",
                    t.load_ms, t.first_page_embedded ? "start page" : "backend page", b.load_ms, t.splash_ms,
                    t.memory.ui_rss_mib, b.memory.ui_rss_mib,
                    t.memory.tree_rss_mib, b.memory.tree_rss_mib, t.memory.tree_pss_mib, b.memory.tree_pss_mib,
                    t.memory.web_processes, b.memory.web_processes, t.memory.guardians);
        std::fflush(stdout);
        t_request.push_back(t.request_ms);
        b_request.push_back(b.request_ms);
        t_load.push_back(t.load_ms);
        b_load.push_back(b.load_ms);
        t_splash.push_back(t.splash_ms);
        t_ui.push_back(t.memory.ui_rss_mib);
        b_ui.push_back(b.memory.ui_rss_mib);
        t_rss.push_back(t.memory.tree_rss_mib);
        b_rss.push_back(b.memory.tree_rss_mib);
        t_pss.push_back(t.memory.tree_pss_mib);
        b_pss.push_back(b.memory.tree_pss_mib);
    }
    std::error_code ec;
    fs::remove_all(s.where.scratch, ec);
    if (t_load.empty()) {
        std::fprintf(stderr, "no usable rounds\n");
        return 1;
    }
    std::printf("\n(tallyra / bare, paired by round; memory read %d ms after the first load-finished)\n", s.settle_ms);
    print_summary("exec -> first load request, tallyra (ms)", summarise(t_request), "");
    print_summary("exec -> first load request, bare (ms)", summarise(b_request), "");
    print_summary("exec -> first load-finished, tallyra (ms)", summarise(t_load), "");
    print_summary("exec -> first load-finished, bare (ms)", summarise(b_load), "");
    print_summary("exec -> /__splash/ request, tallyra (ms)", summarise(t_splash), "");
    print_summary("ratio exec -> first load request", summarise(paired_ratios(t_request, b_request)), "x");
    print_summary("ratio exec -> load-finished", summarise(paired_ratios(t_load, b_load)), "x");
    print_summary("ratio exec -> /__splash/ / bare load-finished", summarise(paired_ratios(t_splash, b_load)), "x",
                  "median <= 1.15");
    print_summary("ratio UI process RSS", summarise(paired_ratios(t_ui, b_ui)), "x", "median <= 1.05");
    print_summary("ratio whole-tree RSS", summarise(paired_ratios(t_rss, b_rss)), "x", "median <= 1.05");
    print_summary("ratio whole-tree PSS", summarise(paired_ratios(t_pss, b_pss)), "x");
    return 0;
}
