// A model pull of 100,000 progress lines from a loopback engine: status changes
// per second of pull_model (one log line, one status-file replacement and one
// event per line) against a bare loop that writes and renames the same status
// bytes as many times, the physical cost of the status file. The two take
// turns, first one then the other, round by round, after one round that is not
// counted; prints each round's ratio and the min/median/max of the paired ratios.
//   bench_engine_pull [lines] [rounds]      (default 100000 and 5)
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/common/bench_support.hpp"
#include "engine/pull.hpp"
#include "launcher/app.hpp"
#include "launcher/config.hpp"
#include "launcher/status.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_app.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using orv::bench::paired_ratios;
using orv::bench::print_summary;
using orv::bench::summarise;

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
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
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

    // The two sides take turns, first one then the other, and each round's
    // ratio pairs two runs taken next to each other.
    std::vector<double> ours_rates, bare_rates;
    const int changes = lines + 1;
    orv::launcher::DesktopStatus s = orv::launcher::initial_status();
    s.phase = "downloading";
    s.message = "Descargando el modelo " + model + " - 50%";
    s.percent = 50;
    const std::string bytes = orv::launcher::status_to_json(s);
    // Data other work left unwritten goes to disk first, and one round of each
    // side is not counted, so that neither side meets the write-back burst
    // that follows a run of the window benchmarks.
    ::sync();
    for (int r = -1; r < rounds; ++r) {
        double ours = 0, bare = 0;
        for (int k = 0; k < 2; ++k) {
            if ((r + 1 + k) % 2 == 0) {
                orv::shell::HeadlessShell shell;
                orv::test::LazyApp lazy(shell);
                orv::launcher::App& app = *lazy;
                auto t0 = Clock::now();
                bool ok = orv::engine::pull_model(app, engine, model);
                ours = seconds_since(t0);
                if (!ok) {
                    std::fprintf(stderr, "pull failed\n");
                    return 1;
                }
            } else {
                auto t0 = Clock::now();
                for (int i = 0; i < changes; ++i) bare_write(data, bytes);
                bare = seconds_since(t0);
            }
        }
        if (r < 0) continue;
        ours_rates.push_back(changes / ours);
        bare_rates.push_back(changes / bare);
        std::printf("round %d: pull_model %.0f changes/s, bare write+rename %.0f/s, ratio %.3f\n", r + 1,
                    ours_rates.back(), bare_rates.back(), ours_rates.back() / bare_rates.back());
        std::fflush(stdout);
    }
    server.stop();
    thread.join();

    std::printf("\n%d status changes per run\n", changes);
    print_summary("pull_model status changes per second", summarise(ours_rates), "/s");
    print_summary("bare write+rename per second", summarise(bare_rates), "/s");
    print_summary("ratio pull_model / bare (speed, paired)", summarise(paired_ratios(ours_rates, bare_rates)), "x",
                  ">= 0.5");
    return 0;
}
