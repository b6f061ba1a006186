// Exit as a user waits for it: SIGTERM to the real `tallyra` until the
// program and everything it started (web processes, backend, engine) are
// gone, window and WebKit teardown included.
//
// Each round runs the program to the end of its start-up: the reference
// backend beside it, and the stand-in engine (tests/support/fake_engine) found
// on PATH, started by the launcher and holding 127.0.0.1:11434; the window
// has moved to the backend's page. Then SIGTERM.
//
// The yardstick is the pauses the launcher's shutdown prescribes for that
// run: 400 ms for each process it stops (the pause inside kill_pid between
// the group's SIGTERM and SIGKILL), counted from the stops the log shows. A
// process killed with its group and reaped is gone at the first check, so no
// check pause is prescribed. A listener of the backend's own that the port
// query found would add 400 ms; the reference backend leads its own group and
// ends on the group's SIGTERM, so the query finds none.
//
// In alternating rounds, the bare WebKitGTK program (same page, same window)
// is stopped the same way: what a web-view program's own teardown costs.
//
// Prints per round and as min/median/max: the exit time, the prescribed
// pauses, their ratio (goal <= 1.2), the time beyond the pauses, the bare
// program's exit time and the paired ratio of the last two.
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_shutdown [rounds]   (default 10)
// With ORV_BENCH_VERBOSE=1 in the environment, each round's log lines are
// printed with their time after SIGTERM.
#include "bench/common/bench_support.hpp"

using namespace orv::bench;

namespace {

using Paths = WindowBench;

struct Exit {
    bool ok = false;
    double ms = 0;          // SIGTERM -> the last process of the tree gone
    double program_ms = 0;  // SIGTERM -> the program's own process gone
    double prescribed_ms = 0;
    long long sigterm_ns = 0;
    int stops = 0, extra_listeners = 0, web_processes = 0;
};

// Sends SIGTERM and waits until `root` and every process of `tree` is gone.
Exit stop_tree(pid_t root, const std::vector<orv::platform::ProcStat>& tree) {
    Exit e;
    const long long t0 = now_ns();
    e.sigterm_ns = t0;
    ::kill(root, SIGTERM);
    const long long program_gone = wait_gone(root, 60000);
    if (!program_gone) {
        ::kill(root, SIGKILL);
        wait_gone(root, 5000);
        return e;
    }
    long long all_gone = 0;
    while (!all_gone) {
        reap_orphans();
        bool any = false;
        for (const auto& p : tree) any = any || (p.pid != root && pid_alive(p.pid));
        if (!any) all_gone = now_ns();
        else std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    e.ok = true;
    e.program_ms = ms_between(t0, program_gone);
    e.ms = ms_between(t0, all_gone);
    return e;
}

Exit run_tallyra(const Paths& p, int round) {
    Exit e;
    TallyraRound run = start_tallyra_round(p, round);
    LineWatcher& log = *run.log;
    const fs::path& observed = run.observed;
    const Started& t = run.started;
    if (t.pid < 0) return e;
    // Started up: engine work done, and the window on the backend's own page.
    bool ready = log.wait_for("ollama_done=true", 60000) && log.first("Ollama iniciado por Tallyra (pid");
    if (ready) {
        for (int i = 0; i < 3000; ++i) {
            bool at_root = false;
            for (const auto& o : read_observer(observed))
                at_root = at_root || (o.what == "load-finished" && o.uri.rfind("http://127.0.0.1:", 0) == 0 &&
                                      o.uri.find("/__splash") == std::string::npos);
            if (at_root) break;
            sleep_ms(10);
        }
        sleep_ms(300);
    }
    const auto tree = process_tree(t.pid);
    for (const auto& q : tree) e.web_processes += is_web_view_process(q);
    const std::size_t before = log.lines().size();
    Exit stopped = stop_tree(t.pid, tree);
    reap_leftovers();
    sleep_ms(50);  // the last log lines
    const auto lines = log.lines();
    if (std::getenv("ORV_BENCH_VERBOSE")) {
        // The exit's own story: log lines in ms after SIGTERM.
        for (std::size_t i = before; i < lines.size(); ++i)
            std::printf("  %8.1f  %s\n", ms_between(stopped.sigterm_ns, lines[i].ns), lines[i].text.c_str());
        std::printf("  %8.1f  (program gone)\n  %8.1f  (everything gone)\n", stopped.program_ms, stopped.ms);
    }
    int stops = 0, listeners = 0;
    bool closed = false;
    for (std::size_t i = before; i < lines.size(); ++i) {
        const std::string& l = lines[i].text;
        if (l.rfind("kill_backend_child: terminando", 0) == 0 || l.rfind("kill_ollama_child: terminando", 0) == 0)
            ++stops;
        // A foreign listener on the port is named and left alone (no pause).
        if (l.rfind("kill_backend_child: el proceso ", 0) == 0) ++listeners;
        closed = closed || l == "shutdown_app: procesos propios terminados y puertos liberados";
    }
    std::error_code ec;
    fs::remove_all(run.home, ec);
    if (!ready || !stopped.ok || !closed || stops == 0) return e;
    stopped.stops = stops;
    stopped.extra_listeners = listeners;
    stopped.web_processes = e.web_processes;
    stopped.prescribed_ms = 400.0 * stops;
    return stopped;
}

Exit run_bare(const Paths& p, int round) {
    Exit e;
    const fs::path home = p.scratch / ("bare-" + std::to_string(round));
    fs::create_directories(home);
    const fs::path observed = p.scratch / "observed-bare.txt";
    fs::remove(observed);
    Started b = start_observed(p, {(p.bin / "bench_bare_webview").string(), p.assets.string()}, observed, home, false);
    if (b.pid < 0) return e;
    const bool loaded = wait_first_load(observed, "load-finished", "", 60000) != 0;
    if (loaded) sleep_ms(300);
    const auto tree = process_tree(b.pid);
    for (const auto& q : tree) e.web_processes += is_web_view_process(q);
    Exit stopped = stop_tree(b.pid, tree);
    reap_leftovers();
    std::error_code ec;
    fs::remove_all(home, ec);
    stopped.ok = stopped.ok && loaded;
    stopped.web_processes = e.web_processes;
    return stopped;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const Paths p = window_bench("orv-bench-exit");
    become_subreaper();

    run_tallyra(p, 0);
    run_bare(p, 0);

    std::vector<double> exit_ms, program_ms, prescribed, ratio, beyond, bare_ms;
    for (int i = 1; i <= rounds; ++i) {
        Exit t, b;
        if (i % 2) {
            t = run_tallyra(p, i);
            b = run_bare(p, i);
        } else {
            b = run_bare(p, i);
            t = run_tallyra(p, i);
        }
        if (!t.ok || !b.ok) {
            std::fprintf(stderr, "round %d: %s did not run to its end\n", i, t.ok ? "the bare program" : "tallyra");
            continue;
        }
        std::printf("round %2d: exit %7.1f ms (program %7.1f), prescribed %6.1f ms (%d stops%s), ratio %.3f, "
                    "beyond the pauses %6.1f ms; bare program %6.1f ms (web processes %d / %d)\n",
                    i, t.ms, t.program_ms, t.prescribed_ms, t.stops,
                    t.extra_listeners ? ", foreign listener named" : "", t.ms / t.prescribed_ms,
                    t.ms - t.prescribed_ms, b.ms, t.web_processes, b.web_processes);
        std::fflush(stdout);
        exit_ms.push_back(t.ms);
        program_ms.push_back(t.program_ms);
        prescribed.push_back(t.prescribed_ms);
        ratio.push_back(t.ms / t.prescribed_ms);
        beyond.push_back(t.ms - t.prescribed_ms);
        bare_ms.push_back(b.ms);
    }
    std::error_code ec;
    fs::remove_all(p.scratch, ec);
    if (ratio.empty()) {
        std::fprintf(stderr, "no usable rounds\n");
        return 1;
    }
    std::printf("\n");
    print_summary("SIGTERM -> everything gone, tallyra (ms)", summarise(exit_ms), "");
    print_summary("SIGTERM -> program's process gone (ms)", summarise(program_ms), "");
    print_summary("prescribed pauses (ms)", summarise(prescribed), "");
    print_summary("ratio exit / prescribed pauses", summarise(ratio), "x", "<= 1.2");
    print_summary("time beyond the pauses (ms)", summarise(beyond), "");
    print_summary("reference: bare program, SIGTERM -> gone (ms)", summarise(bare_ms), "");
    print_summary("ratio time beyond the pauses / bare program's exit", summarise(paired_ratios(beyond, bare_ms)), "x");
    return 0;
}
