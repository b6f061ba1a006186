// The hand-over of the window to the backend, as a user waits for it: the real
// `tallyra` with the reference backend beside it (and the stand-in engine on
// PATH), in a real window (run under Xvfb without a display).
//
// From the product's log, each line stamped as it appears:
//   L  the backend says it is listening,
//   H  the first 200 on /api/health (the backend's own line or the watcher's),
//   S  the backend received the window's request for /__splash/;
// and from the load observer preloaded into the program, N: the moment the
// window was told to go to /__splash/.
//
// The reference, in alternating rounds: the same race without the launcher.
// The bare WebKitGTK program starts with the same start page; the backend (the
// same program) is started the moment the window asks for its first page, as
// the setup hook does; the window is moved to the backend's /__splash/ the
// moment the backend says it is listening. Its L -> S is what the web view
// itself needs, still starting up as it is, for that move.
//
// Prints per round and as min/median/max: L -> S, H -> S, the parts L -> H
// (the watchers), H -> N (the move to the main thread) and N -> S (the web
// view), the reference's L -> S and the paired ratio of the two L -> S (goal:
// median <= 1.05). Times come from lines as they appear in files, so a part
// may show a few ms below zero.
//   xvfb-run -a -s "-screen 0 1920x1080x24" bench_navigation [rounds]   (default 10)
// With ORV_BENCH_VERBOSE=1 in the environment, each round's log lines and
// loads are printed with their time after exec.
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include "bench/common/bench_support.hpp"

using namespace orv::bench;

namespace {

using Paths = WindowBench;

struct Handover {
    bool ok = false;
    double listen_to_splash = 0, health_to_splash = 0, listen_to_health = 0, health_to_navigate = 0,
           navigate_to_splash = 0;
    int failed_health = 0;
};

Handover run_tallyra(const Paths& p, int round) {
    Handover h;
    TallyraRound run = start_tallyra_round(p, round);
    LineWatcher& log = *run.log;
    const fs::path& observed = run.observed;
    const Started& t = run.started;
    if (t.pid < 0) return h;
    const long long splash = log.wait_for("GET /__splash/ 200", 60000);
    const long long listen = log.first("escuchando en http://127.0.0.1:");
    const long long health = log.first("GET /api/health 200");
    const long long navigate = first_load(read_observer(observed), "load-uri", "/__splash/");
    for (const auto& l : log.lines())
        if (l.text.rfind("GET /api/health error", 0) == 0 && (health == 0 || l.ns < health)) ++h.failed_health;
    if (std::getenv("ORV_BENCH_VERBOSE")) {
        // The run's own story: log lines and loads, in ms after exec.
        std::vector<std::pair<long long, std::string>> story;
        for (const auto& l : log.lines()) story.emplace_back(l.ns, "log  " + l.text);
        for (const auto& o : read_observer(observed)) story.emplace_back(o.ns, "view " + o.what + " " + o.uri);
        std::stable_sort(story.begin(), story.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [ns, text] : story) std::printf("  %8.1f  %s\n", ms_between(t.exec_ns, ns), text.c_str());
    }
    stop_and_reap(t.pid);
    std::error_code ec;
    fs::remove_all(run.home, ec);
    if (!splash || !listen || !health || !navigate) return h;
    h.ok = true;
    h.listen_to_splash = ms_between(listen, splash);
    h.health_to_splash = ms_between(health, splash);
    h.listen_to_health = ms_between(listen, health);
    h.health_to_navigate = ms_between(health, navigate);
    h.navigate_to_splash = ms_between(navigate, splash);
    return h;
}

std::uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// The same race without the launcher: the bare program starts, the backend
// (the same program) is started the moment the window asks for its first page,
// as the setup hook does, and the window is moved to the backend's splash as
// soon as the backend says it is listening. L -> S in ms, or < 0.
double run_reference(const Paths& p, int round) {
    const std::uint16_t port = free_port();
    const fs::path home = p.scratch / ("bare-" + std::to_string(round));
    const fs::path data = tallyra_data(home);
    fs::create_directories(data);
    const fs::path observed = p.scratch / "observed-bare.txt";
    fs::remove(observed);
    const fs::path out = p.scratch / "backend-out" / "backend.log";
    fs::create_directories(out.parent_path());
    fs::remove(out);
    LineWatcher log(out);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/__splash/";
    Started bare = start_observed(p, {(p.bin / "bench_bare_webview").string(), p.assets.string(), url}, observed,
                                  home, false);
    if (bare.pid < 0) return -1;
    double result = -1;
    Started backend;
    for (int i = 0; i < 60000 && !first_load(read_observer(observed), "load-uri", "orvanta://"); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (first_load(read_observer(observed), "load-uri", "orvanta://")) {
        backend = start_program({(p.bin / "backend").string()},
                                {{"PORT", std::to_string(port)}, {"DATA_DIR", data.string()}, {"ORVANTA_DESKTOP", "1"}},
                                out.string());
        const long long listen = log.wait_for("escuchando en http://127.0.0.1:", 30000);
        if (listen) ::kill(bare.pid, SIGUSR1);
        const long long splash = listen ? log.wait_for("GET /__splash/ 200", 30000) : 0;
        if (splash) result = ms_between(listen, splash);
    }
    if (backend.pid > 0) stop_and_reap(backend.pid);
    stop_and_reap(bare.pid);
    std::error_code ec;
    fs::remove_all(home, ec);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const Paths p = window_bench("orv-bench-nav");
    become_subreaper();

    // One of each first (caches, shared libraries), not counted.
    run_tallyra(p, 0);
    run_reference(p, 0);

    std::vector<double> ls, hs, lh, hn, ns, ref;
    for (int i = 1; i <= rounds; ++i) {
        Handover h;
        double r = -1;
        if (i % 2) {
            h = run_tallyra(p, i);
            r = run_reference(p, i);
        } else {
            r = run_reference(p, i);
            h = run_tallyra(p, i);
        }
        if (!h.ok || r < 0) {
            std::fprintf(stderr, "round %d: %s saw no hand-over\n", i, h.ok ? "the reference" : "tallyra");
            continue;
        }
        std::printf("round %2d: listening -> /__splash/ %7.1f ms = %6.1f to the first health 200 (%d failed probes "
                    "before) + %6.1f to the navigation + %6.1f in the web view; reference %7.1f ms\n",
                    i, h.listen_to_splash, h.listen_to_health, h.failed_health, h.health_to_navigate,
                    h.navigate_to_splash, r);
        std::fflush(stdout);
        ls.push_back(h.listen_to_splash);
        hs.push_back(h.health_to_splash);
        lh.push_back(h.listen_to_health);
        hn.push_back(h.health_to_navigate);
        ns.push_back(h.navigate_to_splash);
        ref.push_back(r);
    }
    std::error_code ec;
    fs::remove_all(p.scratch, ec);
    if (ls.empty()) {
        std::fprintf(stderr, "no usable rounds\n");
        return 1;
    }
    std::printf("\n");
    print_summary("backend listening -> /__splash/ request (ms)", summarise(ls), "");
    print_summary("first health 200 -> /__splash/ request (ms)", summarise(hs), "");
    print_summary("  part: listening -> first health 200 (ms)", summarise(lh), "");
    print_summary("  part: health 200 -> navigation (ms)", summarise(hn), "");
    print_summary("  part: navigation -> request (ms)", summarise(ns), "");
    print_summary("reference: bare program, listening -> request (ms)", summarise(ref), "");
    print_summary("ratio listening -> request, tallyra / reference", summarise(paired_ratios(ls, ref)), "x",
                  "median <= 1.05");
    return 0;
}
