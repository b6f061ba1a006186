// The reference backend service: the web application the launchers start as
// their sidecar. One program serves all three products; the data folder
// names the product.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <httplib.h>
#include <sys/socket.h>
#include <mutex>
#include <string>
#include <thread>

#include "backend/service.hpp"
#include "launcher/engine_endpoint.hpp"

namespace fs = std::filesystem;
using namespace orv::backend;

namespace {

constexpr size_t kWorkerThreads = 64;
constexpr time_t kReadTimeoutSeconds = 2;

int g_signal_pipe[2] = {-1, -1};

// Only write(2) here: everything else happens on the watcher thread.
extern "C" void on_stop_signal(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
    (void)n;
    errno = saved;
}

std::mutex g_out_mutex;

// Standard output goes into the launcher's log line by line, so each line is
// written whole and flushed at once.
void log_out(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string env_text(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string(fallback);
}

fs::path exe_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

bool install_signal_handlers() {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0) return false;
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "desconocida";
    }
}

}  // namespace

int main() {
    const char* raw_port = std::getenv("PORT");
    auto port = parse_port(raw_port);
    if (!port) {
        std::fprintf(stderr, "backend: PORT %s%s%s; se espera un numero entre 1 y 65535\n",
                     raw_port ? "invalido: \"" : "no definido", raw_port ? raw_port : "",
                     raw_port ? "\"" : "");
        return 2;
    }

    const std::string data_dir = env_text("DATA_DIR");
    const ProductInfo product = product_for_data_dir(data_dir);
    const bool by_launcher = env_text(kLauncherMarkerVariable) == "1";
    const std::string ollama_url = env_text("OLLAMA_URL", orv::launcher::EngineEndpoint{}.url().c_str());
    const std::string env_profile = env_text("OLLAMA_PROFILE");
    const std::string env_model = env_text("OLLAMA_MODEL");
    const fs::path assets_dir = exe_dir() / "backend-ui" / product.key;

    if (!install_signal_handlers()) {
        std::fprintf(stderr, "backend: no se pudieron instalar los manejadores de senales\n");
        return 1;
    }

    httplib::Server server;
    // Short keep-alive: open connections of the window must not hold a
    // stop for long.
    server.set_keep_alive_timeout(1);
    // Each connection holds a worker until its request is read. Enough
    // workers, and a short read time-out (a loopback client sends a request
    // at once), keep /api/health answering while dozens of connections
    // have sent half a request and wait.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_read_timeout(kReadTimeoutSeconds, 0);

    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        log_out(loggable(req.method) + " " + loggable(req.target.empty() ? req.path : req.target) + " " +
                std::to_string(res.status));
    });

    server.Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"status":"ok"})", "application/json");
    });

    server.Get("/api/desktop-ui", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"indexExists":true,"product":")" + product.name + "\"}", "application/json");
    });

    server.Get("/api/desktop-status", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(desktop_status_body(data_dir), "application/json");
    });

    auto page_context = [&]() {
        PageContext ctx;
        ctx.product = product;
        ctx.profile = read_profile(data_dir, env_profile, env_model);
        ctx.ollama_url = ollama_url;
        ctx.engine = check_engine(ollama_url);
        ctx.started_by_launcher = by_launcher;
        return ctx;
    };

    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(render_home_page(page_context()), "text/html; charset=utf-8");
    });

    auto ui_page = [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(render_ui_page(page_context()), "text/html; charset=utf-8");
    };
    server.Get("/ui/", ui_page);
    server.Get("/ui", ui_page);

    auto splash_page = [&]() {
        auto page = read_file(assets_dir / "index.html");
        return page ? *page : fallback_splash_page(product);
    };

    server.Get("/__splash", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(with_splash_base(splash_page()), "text/html; charset=utf-8");
    });

    // Only the splash page's own file names are looked up; any other name,
    // "..", encoded or not, never reaches the file system.
    server.Get(R"(/__splash/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        if (name.empty()) name = "index.html";
        auto type = splash_asset_type(name);
        if (!type) {
            res.status = 404;
            res.set_content("No encontrado", "text/plain; charset=utf-8");
            return;
        }
        if (name == "index.html") {
            res.set_content(splash_page(), *type);
            return;
        }
        auto bytes = read_file(assets_dir / name);
        if (!bytes) {
            res.status = 404;
            res.set_content("No encontrado", "text/plain; charset=utf-8");
            return;
        }
        res.set_content(*bytes, *type);
    });

    // The library's default is SO_REUSEPORT alone; its accepted sockets then
    // keep the port unbindable for other servers while they linger after exit.
    socket_t listening = INVALID_SOCKET;
    server.set_socket_options([&listening](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listening = sock;
    });
    if (!server.bind_to_port("127.0.0.1", *port)) {
        std::fprintf(stderr, "backend: no se pudo escuchar en 127.0.0.1:%d\n", *port);
        return 1;
    }
    // The library listens with a backlog of 5: a burst of connections (the
    // window opens several at once) would overflow it, and the kernel then
    // drops new connections for a second or more. Listening again only
    // raises the backlog.
    if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);

    log_out("backend " + product.name + ": escuchando en http://127.0.0.1:" + std::to_string(*port) +
            (data_dir.empty() ? std::string(" (DATA_DIR no definido: sin estado ni perfil)")
                              : " (DATA_DIR=" + loggable(data_dir) + ")"));
    const std::string marker = std::string(kLauncherMarkerVariable) + "=1";
    log_out(by_launcher ? "backend: iniciado por el lanzador (" + marker + ")"
                        : "backend: iniciado fuera del lanzador (sin " + marker + ")");
    std::error_code ec;
    if (!fs::is_regular_file(assets_dir / "index.html", ec)) {
        log_out("backend: sin splash del producto en " + loggable(assets_dir.string()) +
                "; /__splash/ sirve la pagina de respaldo");
    }

    std::atomic<bool> stop_requested{false};
    std::atomic<bool> listen_done{false};

    std::thread watcher([&]() {
        unsigned char byte = 0;
        ssize_t n;
        do {
            n = ::read(g_signal_pipe[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n <= 0 || byte == 0) return;  // 0: the main thread is finishing
        stop_requested = true;
        log_out(std::string("backend: senal ") + signal_name(byte) + " recibida; cerrando");
        // stop() only acts once the accept loop runs; a signal that comes
        // while listening is being set up waits for it.
        while (!listen_done) {
            if (server.is_running()) {
                server.stop();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A client that keeps a connection open without sending anything
        // must not hold the exit: after a grace period, leave at once.
        for (int i = 0; i < 200 && !listen_done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!listen_done) {
            log_out("backend: conexiones abiertas tras el cierre; salida inmediata");
            std::_Exit(0);
        }
    });

    bool listened_ok = stop_requested ? true : server.listen_after_bind();
    listen_done = true;

    unsigned char wake = 0;
    ssize_t n = ::write(g_signal_pipe[1], &wake, 1);
    (void)n;
    watcher.join();

    if (stop_requested) {
        log_out("backend: detenido");
        return 0;
    }
    if (!listened_ok) {
        std::fprintf(stderr, "backend: el servidor HTTP termino con error\n");
        return 1;
    }
    return 0;
}
