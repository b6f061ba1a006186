// Pennaro's in-process unpacking of a 512 MiB .tar.zst against `tar --zstd
// -xf` of the same file, in the same run: rounds in rotating order; prints
// each round's ratio of speeds, the medians and the min/median/max of the
// paired ratios (goal >= 0.95).
//
//   bench_expenses_unpack [archive MiB] [rounds]
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/common/archive_entries.hpp"
#include "bench/common/bench_support.hpp"
#include "editions/expenses/unpack.hpp"
#include "platform/process.hpp"
#include "tests/support/temp_home.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Files like an engine release: the executable, a few large libraries, many
// small files and version links beside them; each block partly random and
// partly repetitive, so zstd has work of both kinds. Written until the
// compressed archive reaches `packed` bytes.
void write_archive(const fs::path& path, std::uint64_t packed) {
    // Writes a pax-restricted tar through a zstd filter directly to the file at path.
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_zstd(a);
    archive_write_open_filename(a, path.c_str());
    // A fixed seed makes every run write the same archive.
    std::mt19937 gen(11);
    // Bit 2048 of the index alternates 2048-byte runs: indices 0 to 2047 get a pattern and 2048 to
    // 4095 get random bytes. The pattern also mixes in the third argument shifted down by 20 bits.
    const orv::bench::BlockFill fill = [&](char* block, std::size_t len, std::uint64_t done) {
        for (std::size_t i = 0; i < len; ++i)
            block[i] = (i & 2048) ? static_cast<char>(gen()) : static_cast<char>((i >> 3) ^ (done >> 20));
    };
    auto add_file = [&](const std::string& name, std::uint64_t size) { orv::bench::add_archive_file(a, name, size, fill); };
    auto add_link = [&](const std::string& name, const std::string& target) {
        orv::bench::add_archive_link(a, name, target);
    };
    add_file("bin/ollama", 32ull << 20);
    // Before each new entry, the loop checks the compressed size written so far and stops once it
    // reaches packed.
    for (int n = 0;; ++n) {
        std::error_code ec;
        // With the error_code overload, a failed query returns the largest uintmax_t instead of
        // throwing, which is never below packed, so the loop ends.
        if (fs::file_size(path, ec) >= packed) break;
        const std::string lib = "libpart" + std::to_string(n) + ".so";
        // Odd n go to the cuda_v12 subfolder. Every eighth n, starting at n=0, is 64 MiB, and the
        // others are 512 KiB.
        const std::string dir = "lib/ollama/" + std::string(n % 2 ? "cuda_v12/" : "");
        add_file(dir + lib + ".1.0", n % 8 == 0 ? 64ull << 20 : 512 * 1024);
        // The link sits in the same folder as its file and points at it by relative name:
        // libpart3.so.1 points to libpart3.so.1.0.
        add_link(dir + lib + ".1", lib + ".1.0");
    }
    archive_write_close(a);
    archive_write_free(a);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Takes the median from summarise, so it matches the figures print_summary reports.
double median(const std::vector<double>& v) { return orv::bench::summarise(v).median; }

}  // namespace

int main(int argc, char** argv) {
    // MiB scaled to bytes by shifting: 512 << 20 gives 536870912 bytes of compressed archive.
    const std::uint64_t packed = (argc > 1 ? std::stoull(argv[1]) : 512) << 20;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
    orv::test::TempHome home;
    const fs::path archive = home.root / "ollama-linux-amd64.tar.zst";
    write_archive(archive, packed);
    const fs::path ours = home.root / "ours";
    const fs::path theirs = home.root / "theirs";

    std::uint64_t unpacked_bytes = 0;
    std::vector<double> ours_times, tar_times;
    for (int r = 0; r < rounds; ++r) {
        double in_process = 0, tar = 0;
        for (int k = 0; k < 2; ++k) {
            // Alternates which side goes first: round 0 unpacks in process first, and round 1 runs
            // tar first.
            if ((r + k) % 2 == 0) {
                fs::create_directories(ours);
                auto t0 = Clock::now();
                // The progress callback does nothing, so only the unpacking itself is timed.
                auto ok = orv::expenses::extract_ollama_archive(archive.string(), ours.string(),
                                                                [](int, const std::string&) {});
                in_process = seconds_since(t0);
                if (!ok) {
                    std::fprintf(stderr, "unpacking failed: %s\n", ok.error().c_str());
                    return 1;
                }
                // Unpacked bytes are counted once, after the first successful in-process round,
                // outside the timing. Only regular files count, not links.
                if (unpacked_bytes == 0)
                    for (auto& e : fs::recursive_directory_iterator(ours))
                        if (e.is_regular_file() && !e.is_symlink()) unpacked_bytes += e.file_size();
                // Removing the output makes every round unpack into an empty folder.
                fs::remove_all(ours);
            } else {
                fs::create_directories(theirs);
                auto t0 = Clock::now();
                auto c = orv::platform::run_command({"tar", "--zstd", "-xf", archive.string(), "-C", theirs.string()},
                                                    {.bound = std::chrono::hours(1)});
                tar = seconds_since(t0);
                if (!c || c->exit_code != 0) {
                    std::fprintf(stderr, "tar failed\n");
                    return 1;
                }
                fs::remove_all(theirs);
            }
        }
        // Time ratio tar over in-process, which is the ratio of speeds: tar at 2.0 s against 2.5 s
        // in process gives 0.8.
        std::printf("round %d: in process %.3f s, tar --zstd -xf %.3f s, ratio of speeds %.3f\n", r + 1, in_process,
                    tar, tar / in_process);
        std::fflush(stdout);
        ours_times.push_back(in_process);
        tar_times.push_back(tar);
    }
    std::printf("archive %.0f MiB packed, %.0f MiB unpacked\n", fs::file_size(archive) / 1048576.0,
                unpacked_bytes / 1048576.0);
    std::printf("medians: in process %.3f s, tar --zstd -xf %.3f s\n", median(ours_times), median(tar_times));
    // A ratio of medians can differ from the median of per-round ratios, so both are printed.
    std::printf("ratio of medians, in-process unpacking / tar --zstd -xf (speed): %.3f (goal >= 0.95)\n",
                median(tar_times) / median(ours_times));
    // Speed ratio per round: tar's time over the in-process time.
    orv::bench::print_summary("ratio in-process / tar --zstd -xf (speed, paired)",
                              orv::bench::summarise(orv::bench::paired_ratios(tar_times, ours_times)), "x",
                              ">= 0.95");
    return 0;
}
