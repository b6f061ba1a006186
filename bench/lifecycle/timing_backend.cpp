// A backend for the navigation benchmark: answers like the reference backend
// and writes, to the file named by ORV_TIMING_FILE, the monotonic times (ns)
// of its first 200 on /api/health and of the window's first /__splash/ request.
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Zero means not yet seen; each time is set once, by the first matching request, since the
// handlers' compare_exchange_strong only replaces zero.
std::atomic<long long> g_health{0};
std::atomic<long long> g_splash{0};

// Writes one line, health time then splash time, and only when both are set; if the first
// /__splash/ came before any health 200, nothing is written.
void record() {
    const char* file = std::getenv("ORV_TIMING_FILE");
    if (!file || g_health == 0 || g_splash == 0) return;
    if (FILE* f = std::fopen(file, "w")) {
        std::fprintf(f, "%lld %lld\n", g_health.load(), g_splash.load());
        std::fclose(f);
    }
}

}  // namespace

int main() {
    const char* port = std::getenv("PORT");
    if (!port) return 2;
    httplib::Server server;
    // SO_REUSEADDR lets a new round bind the same port while an earlier round's socket lingers in
    // TIME_WAIT.
    server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
        long long expected = 0;
        // Only the first call swaps 0 for the time; later probes find it nonzero and leave it.
        g_health.compare_exchange_strong(expected, now_ns());
        res.set_content("{\"ok\":true}", "application/json");
    });
    server.Get("/api/desktop-ui", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"indexExists\":true}", "application/json");
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!DOCTYPE html><html><body>ok</body></html>", "text/html");
    });
    server.Get("/__splash/", [](const httplib::Request&, httplib::Response& res) {
        long long expected = 0;
        // record runs only for the request that set g_splash, so the file is written at most once.
        if (g_splash.compare_exchange_strong(expected, now_ns())) record();
        res.set_content("<!DOCTYPE html><html><body>splash</body></html>", "text/html");
    });
    server.Get("/api/desktop-status", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{}", "application/json");
    });
    // listen blocks while serving; a failed bind ends the program with 1.
    return server.listen("127.0.0.1", std::atoi(port)) ? 0 : 1;
}
