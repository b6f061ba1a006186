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
//   helpers      like a backend that starts programs of its own: it binds
//                the port, starts two in a session of their own (setsid, as
//                a program opened for the user is started), one holding
//                nothing of the backend's (.session), one that inherited
//                the listening socket (.listener), and one through a double
//                fork that stays in its group (its middle process ends at
//                once, so it loses its parent; .orphan, also holding the
//                socket), then serves. Each notes a TERM in
//                FAKE_BACKEND_PIDFILE<suffix>.term and goes on; its pid goes
//                to FAKE_BACKEND_PIDFILE<suffix>, then the orphan's to
//                FAKE_BACKEND_PIDFILE
// It writes the environment it was given, one variable a line, and a line
// with a byte that is not UTF-8.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <httplib.h>

#include "tests/support/held_fds.hpp"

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
void write_pid_file(pid_t pid, const std::string& suffix = "") {
    std::string path = env_or("FAKE_BACKEND_PIDFILE", "/dev/null");
    if (path == "/dev/null") return;
    path += suffix;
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

// Prepared before the handler can run: it may only make system calls.
std::string term_file;

void note_term(int) {
    const int fd = ::open(term_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// A helper that only holds what it inherited, and outlives a TERM.
[[noreturn]] void be_helper(const char* suffix) {
    term_file = env_or("FAKE_BACKEND_PIDFILE", "/dev/null") + suffix + ".term";
    struct sigaction on_term {};
    on_term.sa_handler = note_term;
    ::sigaction(SIGTERM, &on_term, nullptr);
    write_pid_file(::getpid(), suffix);
    sleep_forever();
}

[[noreturn]] void with_helpers(int port) {
    httplib::Server svr;
    add_routes(svr);
    if (!svr.bind_to_port("127.0.0.1", port)) {
        std::printf("fake backend: no se pudo escuchar en %d\n", port);
        std::_Exit(3);
    }
    // Programs opened for the user write nowhere the launcher reads.
    auto leave_output = [] {
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
        ::close(null);
    };
    if (::fork() == 0) {
        // Holds nothing of the backend's.
        ::close_range(3, ~0U, 0);
        leave_output();
        ::setsid();
        be_helper(".session");
    }
    if (::fork() == 0) {
        leave_output();
        ::setsid();
        be_helper(".listener");
    }
    const pid_t middle = ::fork();
    if (middle == 0) {
        if (::fork() == 0) be_helper(".orphan");
        std::_Exit(0);
    }
    ::waitpid(middle, nullptr, 0);
    const std::string base = env_or("FAKE_BACKEND_PIDFILE", "/dev/null");
    std::string orphan;
    if (base != "/dev/null") {
        auto written = [&](const char* suffix) { return ::access((base + suffix).c_str(), F_OK) == 0; };
        while (!written(".orphan") || !written(".session") || !written(".listener")) ::usleep(10'000);
        std::ifstream(base + ".orphan") >> orphan;
    }
    write_pid_file(static_cast<pid_t>(std::atoi(orphan.c_str())));
    svr.listen_after_bind();
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    orv::test::note_held_fds("backend");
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
    if (mode == "helpers") with_helpers(port);
    serve(port);
}
