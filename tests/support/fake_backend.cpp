// A stand-in for the backend service, started by the tests as the sidecar
// "backend". Its behaviour comes from FAKE_BACKEND_MODE (or the first
// argument):
//   serve        health 200, desktop-ui with the page packaged, HTML at /
//   silent       starts and never listens
//   exit         writes its lines and exits at once
//   ignore-term  like serve, but SIGTERM is ignored
//   grandchild   a child of its own, in a session of its own, is the listener;
//                its pid goes to FAKE_BACKEND_PIDFILE
//   prefork      like a prefork server (uvicorn --workers, gunicorn): it
//                binds the port, forks a worker that serves on it, and
//                waits; both hold the listening socket and stay in its
//                group; the worker's pid goes to FAKE_BACKEND_PIDFILE
// It writes the environment it was given, one variable a line, and a line
// with a byte that is not UTF-8.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <httplib.h>

namespace {

const char* kVariables[] = {"PORT", "DATA_DIR", "ORVANTA_DESKTOP", "PYTHONIOENCODING", "OLLAMA_URL",
                            "OLLAMA_HOST", "OLLAMA_MODELS", "OLLAMA_MODEL", "OLLAMA_PROFILE"};

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

void add_routes(httplib::Server& svr) {
    // A plain server socket: address reuse only, so the port cannot be shared.
    svr.set_socket_options([](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    svr.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    svr.Get("/api/desktop-ui", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("{\"indexExists\":true}", "application/json");
    });
    svr.Get("/", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("<!DOCTYPE html><html><body>fake</body></html>", "text/html");
    });
    svr.Get("/__splash/", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("<!DOCTYPE html><html><body>splash</body></html>", "text/html");
    });
}

[[noreturn]] void serve(int port) {
    httplib::Server svr;
    add_routes(svr);
    if (!svr.listen("127.0.0.1", port)) {
        std::printf("fake backend: no se pudo escuchar en %d\n", port);
        std::_Exit(3);
    }
    std::_Exit(0);
}

// Whole or not at all: a reader never sees part of the number.
void write_pid_file(pid_t pid) {
    const std::string path = env_or("FAKE_BACKEND_PIDFILE", "/dev/null");
    if (path == "/dev/null") return;
    std::ofstream(path + ".tmp") << pid << "\n";
    std::rename((path + ".tmp").c_str(), path.c_str());
}

[[noreturn]] void sleep_forever() {
    for (;;) ::pause();
}

// The socket is bound and listening before the fork, so the worker serves
// on the very socket the parent holds; the parent never accepts.
[[noreturn]] void prefork(int port) {
    httplib::Server svr;
    add_routes(svr);
    if (!svr.bind_to_port("127.0.0.1", port)) {
        std::printf("fake backend: no se pudo escuchar en %d\n", port);
        std::_Exit(3);
    }
    pid_t worker = ::fork();
    if (worker == 0) {
        svr.listen_after_bind();
        std::_Exit(0);
    }
    write_pid_file(worker);
    sleep_forever();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::string mode = argc > 1 ? argv[1] : env_or("FAKE_BACKEND_MODE", "serve");
    for (const char* v : kVariables) std::printf("env %s=%s\n", v, env_or(v, "<unset>").c_str());
    std::printf("modo %s byte \xff fin\n", mode.c_str());
    int port = std::atoi(env_or("PORT", "0").c_str());

    if (mode == "exit") {
        std::printf("saliendo\n");
        return 0;
    }
    if (mode == "silent") sleep_forever();
    if (mode == "ignore-term") {
        ::signal(SIGTERM, SIG_IGN);
        serve(port);
    }
    if (mode == "grandchild") {
        pid_t child = ::fork();
        if (child == 0) {
            ::setsid();
            serve(port);
        }
        write_pid_file(child);
        sleep_forever();
    }
    if (mode == "prefork") prefork(port);
    serve(port);
}
