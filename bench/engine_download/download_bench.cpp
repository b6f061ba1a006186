// The engine download as it really runs: over HTTPS, with one redirect (the
// release address answers 302 with the file's own address, as the release
// host does), here from a loopback TLS server whose certificate is made for
// the run. The launcher's download step (one 64 KiB buffer, progress
// published as status changes) against `curl -L -o` of the same address, in
// alternating order round by round; prints each round's ratio of speeds and
// the min/median/max of the paired ratios (goal: >= 0.95).
//   bench_engine_download [MiB] [rounds]      (default 512 and 5)
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "bench/common/bench_support.hpp"
#include "engine/download.hpp"
#include "engine/portable.hpp"
#include "launcher/app.hpp"
#include "launcher/status.hpp"
#include "platform/process.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_app.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace orv::bench;

namespace {

// Measures wall time on the steady clock as seconds in a double, so changes to the system clock
// during a round cannot skew a timing.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    // The argument is in MiB and is scaled to bytes: the default 512 gives 536870912 bytes. A
    // non-numeric argument makes std::stoull throw.
    const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 512) * 1024 * 1024;
    // Rounds are clamped to at least one, so the per-run average of progress changes printed at
    // the end never divides by zero.
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;

    orv::test::TempHome home;
    const fs::path source = home.root / "source.bin";
    {
        // One MiB of pseudo-random bytes from a fixed seed, so every run serves the same content.
        std::vector<char> block(1 << 20);
        std::mt19937 gen(1);
        for (auto& c : block) c = static_cast<char>(gen());
        std::ofstream out(source, std::ios::binary);
        // Whole blocks are written until the total reaches size, and size is a whole number of
        // MiB, so the file is exactly size bytes. Both the server's declared length and the size
        // checks after each download rely on that.
        for (std::uint64_t done = 0; done < size; done += block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ::sync();  // the file just written goes to disk before either side reads it
    const fs::path cert = home.root / "cert.pem", key = home.root / "key.pem";
    auto made = orv::platform::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                            key.string(), "-out", cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1",
                                            "-addext", "subjectAltName=IP:127.0.0.1"},
                                           {.bound = std::chrono::minutes(5)});
    // Fails when the command could not run at all or openssl exited with an error.
    if (!made || made->exit_code != 0) {
        std::fprintf(stderr, "openssl could not make a certificate\n");
        return 1;
    }
    // The server is not valid if the certificate or key cannot be loaded, and the run then exits
    // with 1.
    httplib::SSLServer server(cert.c_str(), key.c_str());
    if (!server.is_valid()) return 1;
    // Captured by reference in the redirect handler and filled in after binding, so each redirect
    // carries the port actually bound.
    int port = 0;
    // The release address redirects to the file's own address.
    server.Get("/releases/ollama-linux-amd64.tar.zst", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("https://127.0.0.1:" + std::to_string(port) + "/objects/ollama-linux-amd64.tar.zst", 302);
    });
    server.Get("/objects/ollama-linux-amd64.tar.zst", [&](const httplib::Request&, httplib::Response& res) {
        // Each request opens its own descriptor, shared by the provider and the releaser, and the
        // releaser closes it. pread takes an explicit offset, so no shared file position is
        // involved.
        auto fd = std::make_shared<int>(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        // The response declares size bytes up front, and httplib asks the provider for successive
        // offsets until that many are sent.
        res.set_content_provider(
            size, "application/octet-stream",
            [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                char buf[64 * 1024];
                ssize_t n = ::pread(*fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
                // Each call reads at most 64 KiB. A read that returns 0 or fails, or a failed
                // write to the client, returns false and ends the response.
                return n > 0 && sink.write(buf, static_cast<size_t>(n));
            },
            [fd](bool) { ::close(*fd); });
    });
    // Binding before listening gives the port to the handlers and the URL before any request can
    // arrive.
    port = server.bind_to_any_port("127.0.0.1");
    // Listening runs on its own thread, polled every millisecond until it is running, so the first
    // download does not race the listener.
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Every download starts at the release path, so every run goes through the 302 redirect.
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/releases/ollama-linux-amd64.tar.zst";

    orv::shell::HeadlessShell shell;
    orv::test::LazyApp lazy(shell);
    orv::launcher::App& app = *lazy;
    // The client is built with the user agent for this app and the path of the certificate made
    // above.
    const orv::engine::DownloadClient client{orv::engine::download_user_agent(app.run), cert.string()};
    const fs::path dir = home.root / "out";
    fs::create_directories(dir);
    const std::string partial = (dir / "ollama-linux-amd64.tar.partial").string();
    const std::string archive = (dir / "ollama-linux-amd64.tar.zst").string();
    const std::string curl_out = (dir / "curl.bin").string();

    std::vector<double> ours_speed, curl_speed;
    // Counts progress callbacks across all launcher runs. The summary divides it by rounds with
    // integer division.
    int published = 0;
    const double mib = static_cast<double>(size) / (1024 * 1024);
    for (int r = 0; r < rounds; ++r) {
        double ours = 0, theirs = 0;
        for (int k = 0; k < 2; ++k) {
            // Alternates which side goes first: round 0 runs the launcher first, and round 1 gives
            // (1+0)%2 == 1, so curl goes first.
            if ((r + k) % 2 == 0) {
                auto t0 = Clock::now();
                // Each progress callback replaces the app's status with the downloading phase, the
                // message and the percent, as a real download would.
                auto ok = orv::engine::download_archive(url, partial, archive, [&](const std::string& m, int p) {
                    ++published;
                    orv::launcher::change_status(app, [&](orv::launcher::DesktopStatus& s) {
                        s.phase = "downloading";
                        s.message = m;
                        s.percent = p;
                    });
                }, client);
                ours = seconds_since(t0);
                // A download that reports success but leaves a file of the wrong size still fails
                // the run.
                if (!ok || fs::file_size(archive) != size) {
                    std::fprintf(stderr, "download failed: %s\n", ok ? "wrong size" : ok.error().c_str());
                    return 1;
                }
                // Removing the result makes each launcher run start without an existing archive.
                fs::remove(archive);
            } else {
                auto t0 = Clock::now();
                // -L follows the 302, and --cacert trusts the certificate made for this run.
                auto c = orv::platform::run_command(
                    {"curl", "-s", "-L", "--cacert", cert.string(), "-o", curl_out, url},
                    {.bound = std::chrono::hours(1)});
                theirs = seconds_since(t0);
                if (!c || c->exit_code != 0 || fs::file_size(curl_out) != size) {
                    std::fprintf(stderr, "curl failed\n");
                    return 1;
                }
                fs::remove(curl_out);
            }
        }
        // Speed is MiB over seconds: 512 MiB in 2 s gives 256 MiB/s.
        ours_speed.push_back(mib / ours);
        curl_speed.push_back(mib / theirs);
        std::printf("round %d: launcher %.0f MiB/s, curl -L -o %.0f MiB/s, ratio %.3f\n", r + 1, ours_speed.back(),
                    curl_speed.back(), ours_speed.back() / curl_speed.back());
        std::fflush(stdout);
    }
    // Stopping makes the listening thread return, so the join does not hang.
    server.stop();
    thread.join();

    std::printf("\n%.0f MiB over HTTPS with one redirect, %d progress changes per launcher run\n", mib,
                published / rounds);
    print_summary("launcher download (MiB/s)", summarise(ours_speed), "");
    print_summary("curl -L -o (MiB/s)", summarise(curl_speed), "");
    // Pairs each round's launcher speed with that round's curl speed before summarising.
    print_summary("ratio launcher / curl -o (speed, paired)", summarise(paired_ratios(ours_speed, curl_speed)), "x",
                  ">= 0.95");
    return 0;
}
