// Unpacking a large .tar.zst: the launcher's unpacking (the disk's room,
// `tar --zstd -xf` through run_extractor into a folder of its own, the walk
// of what it wrote, the move into place) against `tar --zstd -xf` run
// directly, in the same run. The archive's entry check runs beside the digest
// before the unpacking; a second comparison shows what it adds to that step.
// The runs take turns in a rotating order, after one round that is not
// counted; prints each round and the min/median/max of the paired ratios of
// speeds (goal: unpacking >= 0.95 of tar).
//   bench_engine_unpack [MiB] [rounds]      (default 512 and 5)
#include <archive.h>
#include <archive_entry.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "engine/digest.hpp"
#include "engine/portable.hpp"
#include "engine/unpack.hpp"
#include "bench/common/archive_entries.hpp"
#include "bench/common/bench_support.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Files like an engine release: a few large libraries, many small ones, some
// links; half random bytes, half repetitive, so zstd has work of both kinds.
void write_archive(const fs::path& path, std::uint64_t total) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_zstd(a);
    archive_write_open_filename(a, path.c_str());
    std::mt19937 gen(3);
    std::uint64_t written = 0;
    int n = 0;
    const orv::bench::BlockFill fill = [&](char* block, std::size_t len, std::uint64_t) {
        for (std::size_t i = 0; i < len; ++i) block[i] = (i & 1024) ? static_cast<char>(gen()) : static_cast<char>(i >> 4);
    };
    auto add = [&](const std::string& name, std::uint64_t size) {
        orv::bench::add_archive_file(a, name, size, fill);
        written += size;
    };
    add("bin/ollama", 32ull << 20);
    while (written < total) {
        if (n % 8 == 0)
            add("lib/ollama/libbig" + std::to_string(n) + ".so", 64ull << 20);
        else
            add("lib/ollama/small/part" + std::to_string(n) + ".bin", 256 * 1024);
        orv::bench::add_archive_link(a, "lib/ollama/link" + std::to_string(n), "../../bin/ollama");
        ++n;
    }
    archive_write_close(a);
    archive_write_free(a);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t size = (argc > 1 ? std::stoull(argv[1]) : 512) << 20;
    const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 5;
    orv::test::TempHome home;
    fs::path archive = home.root / "ollama-linux-amd64.tar.zst";
    write_archive(archive, size);
    fs::path runtime = home.root / "runtime";
    fs::path direct = home.root / "direct";

    const orv::engine::CheckedEntries checked = orv::engine::check_archive_entries(archive.string());
    if (!checked) {
        std::fprintf(stderr, "entry check failed: %s\n", checked.error().c_str());
        return 1;
    }

    // The three runs take turns in a rotating order, so that a burst of load
    // from elsewhere on the machine does not always fall on the same one.
    std::vector<double> full_times, extractor_times, tar_times;
    // The archive just written goes to disk first, and one round is not
    // counted, so that no side meets that write-back.
    ::sync();
    for (int r = -1; r < rounds; ++r) {
        double full = 0, extractor = 0, tar = 0;
        for (int k = 0; k < 3; ++k) {
            int which = (r + 3 + k) % 3;
            if (which == 0) {
                auto t0 = Clock::now();
                auto ok = orv::engine::extract_into_runtime(archive.string(), runtime.string(), &checked);
                full = seconds_since(t0);
                if (!ok) {
                    std::fprintf(stderr, "unpacking failed: %s\n", ok.error().c_str());
                    return 1;
                }
                fs::remove_all(runtime);
            } else if (which == 1) {
                fs::create_directories(runtime);
                auto t0 = Clock::now();
                auto ok = orv::engine::run_extractor({"tar", "--zstd", "-xf", archive.string(), "-C", runtime.string()});
                extractor = seconds_since(t0);
                if (!ok) return 1;
                fs::remove_all(runtime);
            } else {
                fs::create_directories(direct);
                auto t0 = Clock::now();
                auto c = orv::platform::run_command({"tar", "--zstd", "-xf", archive.string(), "-C", direct.string()},
                                                    {.bound = std::chrono::hours(1)});
                tar = seconds_since(t0);
                if (!c || c->exit_code != 0) return 1;
                fs::remove_all(direct);
            }
        }
        if (r < 0) continue;
        std::printf("round %d: unpacking %.3f s, run_extractor %.3f s, tar directly %.3f s\n", r + 1, full, extractor,
                    tar);
        full_times.push_back(full);
        extractor_times.push_back(extractor);
        tar_times.push_back(tar);
    }
    using orv::bench::paired_ratios;
    using orv::bench::print_summary;
    using orv::bench::summarise;
    // The digest alone against the digest with the entry check beside it, in
    // alternating order.
    std::vector<double> digest_times, both_times;
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            auto t0 = Clock::now();
            if ((r + k) % 2 == 0) {
                auto d = orv::engine::sha256_file(archive.string());
                digest_times.push_back(seconds_since(t0));
                if (!d) return 1;
            } else {
                auto entries = std::async(std::launch::async,
                                          [&] { return orv::engine::check_archive_entries(archive.string()); });
                auto d2 = orv::engine::sha256_file(archive.string());
                auto e = entries.get();
                both_times.push_back(seconds_since(t0));
                if (!d2 || !e) return 1;
            }
        }
    }
    std::printf("\narchive %.0f MiB packed, %.0f MiB unpacked\n", fs::file_size(archive) / 1048576.0, size / 1048576.0);
    print_summary("launcher unpacking (s)", summarise(full_times), "");
    print_summary("run_extractor alone (s)", summarise(extractor_times), "");
    print_summary("tar directly (s)", summarise(tar_times), "");
    // Speed ratios: the reference's time over ours.
    print_summary("ratio run_extractor / tar (speed, paired)", summarise(paired_ratios(tar_times, extractor_times)),
                  "x");
    print_summary("ratio launcher unpacking / tar (speed, paired)", summarise(paired_ratios(tar_times, full_times)),
                  "x", ">= 0.95");
    print_summary("ratio digest+entry check / digest (speed, paired)",
                  summarise(paired_ratios(digest_times, both_times)), "x");
    return 0;
}
