#pragma once
// Running the backend program in tests: a free loopback port, the program
// started with its environment, its output collected, its exit awaited.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_files.hpp"

namespace orv::test::backend_run {

using test::lines_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline int connect_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// One run of the backend program, its output collected as it comes.
struct Backend {
    pid_t pid = -1;
    int port = 0;
    std::string out, err;
    std::thread out_reader, err_reader;
    int exit_status = -1;
    bool reaped = false;

    static void drain(int fd, std::string* into) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) into->append(buf, static_cast<size_t>(n));
        ::close(fd);
    }

    bool start(const std::string& exe, const orv::platform::EnvPairs& env) {
        orv::platform::SpawnOptions opts;
        opts.argv = {exe};
        opts.extra_env = env;
        opts.pipe_stdout = true;
        opts.pipe_stderr = true;
        opts.pipe_stdin = false;
        auto child = orv::platform::spawn_process(opts);
        if (!child.ok()) return false;
        pid = child->pid;
        out_reader = std::thread(drain, child->stdout_fd, &out);
        err_reader = std::thread(drain, child->stderr_fd, &err);
        return true;
    }

    // Waits for the exit within a generous bound; false when it did not come.
    bool wait_exit(std::chrono::seconds bound = 20s) {
        if (reaped) return true;
        auto until = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                exit_status = status;
                reaped = true;
                join_readers();
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    bool running() {
        if (reaped) return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exit_status = status;
            reaped = true;
            join_readers();
            return false;
        }
        return true;
    }

    void join_readers() {
        if (out_reader.joinable()) out_reader.join();
        if (err_reader.joinable()) err_reader.join();
    }

    ~Backend() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        join_readers();
    }
};

// Starts `exe` on a free port with DATA_DIR and `env`, and waits for its
// health answer. A port taken between the check and the bind is retried.
// Without OLLAMA_URL in `env`, a port where nothing listens stands in, so no
// engine of this machine is ever asked.
inline std::unique_ptr<Backend> start_backend(const std::string& exe, orv::platform::EnvPairs env,
                                              const fs::path& data_dir) {
    fs::create_directories(data_dir);
    env.insert(env.begin(), {"DATA_DIR", data_dir.string()});
    bool has_engine_url = std::any_of(env.begin(), env.end(),
                                      [](const auto& p) { return p.first == "OLLAMA_URL"; });
    if (!has_engine_url) {
        // No engine on this machine's default port is assumed.
        env.push_back({"OLLAMA_URL", "http://127.0.0.1:" + std::to_string(orv::test::unused_loopback_port())});
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto b = std::make_unique<Backend>();
        int port = orv::test::unused_loopback_port();
        auto full = env;
        full.insert(full.begin(), {"PORT", std::to_string(port)});
        if (!b->start(exe, full)) {
            ADD_FAILURE() << "backend could not be spawned";
            return nullptr;
        }
        b->port = port;
        auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until && b->running()) {
            httplib::Client c("127.0.0.1", port);
            c.set_connection_timeout(0, 200000);
            auto res = c.Get("/api/health");
            if (res && res->status == 200) return b;
            std::this_thread::sleep_for(30ms);
        }
        if (b->running()) {
            ADD_FAILURE() << "backend did not answer /api/health";
            return nullptr;
        }
    }
    ADD_FAILURE() << "backend exited at start three times";
    return nullptr;
}

}  // namespace orv::test::backend_run
