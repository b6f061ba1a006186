// A model pull of 100,000 progress lines from a loopback engine: status changes
// per second of pull_model (one log line, one status-file replacement and one
// event per line) against a bare loop that writes and renames the same status
// bytes as many times, the physical cost of the status file. Prints the ratio.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/pull.hpp"
#include "launcher/app.hpp"
#include "launcher/config.hpp"
#include "launcher/status.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_app.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The same bytes the status path writes, written and renamed into place.
void bare_write(const std::string& dir, const std::string& bytes) {
    std::string tmp = dir + "/.desktop_status.json.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    (void)w;
    ::close(fd);
    std::rename(tmp.c_str(), (dir + "/desktop_status.json").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int lines = argc > 1 ? std::stoi(argv[1]) : 100000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
    const std::string model = "llama3.2:3b";
    const std::uint64_t total = 2019377376;

    std::string body;
    body.reserve(static_cast<size_t>(lines) * 96);
    for (int i = 0; i < lines; ++i) {
        body += R"({"status":"pulling dde5aa3fc5ff","digest":"sha256:dde5aa3fc5ff","total":)" + std::to_string(total) +
                R"(,"completed":)" + std::to_string(total * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(lines)) +
                "}\n";
    }
    body += "{\"status\":\"success\"}\n";

    httplib::Server server;
    server.Post("/api/pull", [&](const httplib::Request&, httplib::Response& res) {
        auto offset = std::make_shared<size_t>(0);
        res.set_chunked_content_provider("application/x-ndjson", [&body, offset](size_t, httplib::DataSink& sink) {
            if (*offset >= body.size()) {
                sink.done();
                return true;
            }
            size_t n = std::min<size_t>(16384, body.size() - *offset);
            bool ok = sink.write(body.data() + *offset, n);
            *offset += n;
            return ok;
        });
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const orv::launcher::EngineEndpoint engine{static_cast<std::uint16_t>(port)};

    orv::test::TempHome home;
    const std::string data = home.data_dir().string();
    fs::create_directories(data);

    double best_ours = 1e9, best_bare = 1e9;
    const int changes = lines + 1;
    for (int r = 0; r < rounds; ++r) {
        orv::shell::HeadlessShell shell;
        orv::test::LazyApp lazy(shell);
        orv::launcher::App& app = *lazy;
        auto t0 = Clock::now();
        bool ok = orv::engine::pull_model(app, engine, model);
        best_ours = std::min(best_ours, seconds_since(t0));
        if (!ok) {
            std::fprintf(stderr, "pull failed\n");
            return 1;
        }

        orv::launcher::DesktopStatus s = orv::launcher::initial_status();
        s.phase = "downloading";
        s.message = "Descargando el modelo " + model + " - 50%";
        s.percent = 50;
        const std::string bytes = orv::launcher::status_to_json(s);
        t0 = Clock::now();
        for (int i = 0; i < changes; ++i) bare_write(data, bytes);
        best_bare = std::min(best_bare, seconds_since(t0));
    }
    server.stop();
    thread.join();

    const double ours_rate = changes / best_ours;
    const double bare_rate = changes / best_bare;
    std::printf("pull stream: %d lines, pull_model %.0f changes/s, bare write+rename %.0f/s\n", changes, ours_rate,
                bare_rate);
    std::printf("ratio pull/bare = %.3f (goal >= 0.5)\n", ours_rate / bare_rate);
    return 0;
}
