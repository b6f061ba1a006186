// Download of a 512 MiB file from a loopback server: the launcher's download
// step (streamed through one 64 KiB buffer, progress published) against
// `curl -o` of the same file, in the same run. Prints the ratio of speeds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "engine/download.hpp"
#include "engine/portable.hpp"
#include "launcher/app.hpp"
#include "tests/support/test_app.hpp"
#include "launcher/config.hpp"
#include "launcher/status.hpp"
#include "platform/process.hpp"
#include "shell/headless_shell.hpp"
#include "tests/support/file_server.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 512) * 1024 * 1024;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;

    orv::test::TempHome home;
    fs::path source = home.root / "source.bin";
    {
        std::vector<char> block(1 << 20);
        std::mt19937 gen(1);
        for (auto& c : block) c = static_cast<char>(gen());
        std::ofstream out(source, std::ios::binary);
        for (std::uint64_t done = 0; done < size; done += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    orv::test::FileServer server;
    server.serve_file("/ollama.tar.zst", source.string());
    const std::string url = server.url("/ollama.tar.zst");

    orv::shell::HeadlessShell shell;
    orv::test::LazyApp lazy(shell);
    orv::launcher::App& app = *lazy;
    const orv::engine::DownloadClient client{orv::engine::download_user_agent(app.run), {}};
    fs::path dir = home.root / "out";
    fs::create_directories(dir);
    std::string partial = (dir / "ollama.tar.partial").string();
    std::string archive = (dir / "ollama.tar.zst").string();
    std::string curl_out = (dir / "curl.bin").string();

    double best_ours = 1e9, best_curl = 1e9;
    int published = 0;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        auto ok = orv::engine::download_archive(url, partial, archive, [&](const std::string& m, int p) {
            ++published;
            orv::launcher::change_status(app, [&](orv::launcher::DesktopStatus& s) {
                s.phase = "downloading";
                s.message = m;
                s.percent = p;
            });
        }, client);
        double ours = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ok || fs::file_size(archive) != size) {
            std::fprintf(stderr, "download failed: %s\n", ok ? "wrong size" : ok.error().c_str());
            return 1;
        }
        fs::remove(archive);

        t0 = Clock::now();
        auto c = orv::platform::run_command({"curl", "-s", "-o", curl_out, url});
        double theirs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!c || c->exit_code != 0 || fs::file_size(curl_out) != size) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        fs::remove(curl_out);
        std::printf("round %d: launcher %.3f s, curl -o %.3f s\n", r + 1, ours, theirs);
        best_ours = std::min(best_ours, ours);
        best_curl = std::min(best_curl, theirs);
    }
    double mib = static_cast<double>(size) / (1024 * 1024);
    std::printf("download %.0f MiB: launcher %.0f MiB/s, curl -o %.0f MiB/s, %d progress changes per run\n", mib,
                mib / best_ours, mib / best_curl, published / rounds);
    std::printf("ratio (launcher speed / curl speed): %.3f (goal >= 0.95)\n", best_curl / best_ours);
    return 0;
}
