// The three programs against releases that only a check reading the archive
// as tar reads it refuses, each run for real in a window under Xvfb with no
// engine on the machine, downloading the archive from the release address
// through a proxy on loopback to an HTTPS release folder of the test's own:
// - global pax headers that make tar write the launcher's active_model.txt
//   and a file in models/ where the check reads two notes in bin/;
// - a file that is a zstd release to the check and, to a tar left to guess
//   (Chorvin's `tar -xf`), a bare tar planting models/, owned.pid and an
//   engine that was never checked;
// - a release of a few kilobytes declaring 512 MiB, with the data folder on
//   a tmpfs of 384 MiB in a mount namespace of the test's own;
// - releases of many tiny files on such a tmpfs: one-byte files that declare
//   a few kilobytes but take a block of the disk each, and empty files that
//   take more inodes than the tmpfs has left.
// Each program refuses the archive with the cause in its log and goes on as
// for any refused archive: nothing of it lands, no engine starts, the disk
// keeps its margin of bytes and inodes, and the window still closes.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/product.hpp"
#include "platform/process.hpp"
#include "tests/engine/check_archives.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/tls_release.hpp"
#include "tests/support/window_close.hpp"
#include "tests/support/x_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

constexpr std::uint64_t kMiB = 1ull << 20;
// The margin every product keeps free beyond what an archive declares.
constexpr std::uint64_t kMargin = 256 * kMiB;

struct ProductCase {
    const char* name;
    const char* exe;
    // The folder the engine is unpacked into, below the data folder.
    const char* engine_folder;
    // Trusts only the system's certificate store (libcurl in process), where
    // the others run the system's `curl`, which honours CURL_CA_BUNDLE.
    bool system_store_only;
    // Reads the archive by its content, whatever its name (Pennaro).
    bool by_content;
    // The log lines of a refusal with this cause, in this order; `whole`
    // when the cause is the whole rest of its line.
    std::vector<std::string> (*refusal)(const std::string& cause, bool whole);
};

void PrintTo(const ProductCase& p, std::ostream* out) { *out << p.name; }

std::string line_end(bool whole) { return whole ? "\n" : ""; }

const ProductCase kProducts[] = {
    {"Tallyra", ORV_TALLYRA_EXE, "ollama/runtime", true, false,
     [](const std::string& cause, bool whole) {
         return std::vector<std::string>{"No se pudo instalar Ollama portable: " + cause + line_end(whole),
                                         "Omitiendo pull: API Ollama no disponible\n"};
     }},
    {"Pennaro", ORV_PENNARO_EXE, "ollama", false, true,
     [](const std::string& cause, bool whole) {
         return std::vector<std::string>{"Ollama portable no disponible: " + cause + line_end(whole),
                                         "No se pudo descargar Ollama. Revise logs/ollama.log.\n",
                                         "ollama_done=false; el fallo no se publica como 100%\n"};
     }},
    // The first source is one the proxy does not reach; the second is the release.
    {"Chorvin", ORV_CHORVIN_EXE, "ollama", false, false,
     [](const std::string& cause, bool whole) {
         return std::vector<std::string>{"Descarga fallida (https://ollama.com/download/",
                                         "Extracción fallida: " + cause + line_end(whole),
                                         "No se pudo obtener Ollama portable: " + cause + line_end(whole)};
     }},
};

// The lines that say an engine was installed or started.
const char* const kStarted[] = {"Ollama portable listo", "Binario portable listo", "Ollama iniciado por",
                                "Ollama propio registrado", "Ollama portable iniciado"};

// The release folder and the proxy that leads the release address to it.
struct Release {
    std::unique_ptr<TlsRelease> server;
    std::unique_ptr<ConnectProxy> proxy;
};

class ArchiveCheckRelease : public ::testing::TestWithParam<ProductCase> {
protected:
    const std::string engine = read_text(ORV_FAKE_ENGINE_EXE);

    // Publishes `archive` as the release, its files in `folder`.
    Release publish(const fs::path& folder, const std::string& archive) {
        fs::create_directories(folder / "tls");
        Release r;
        r.server = std::make_unique<TlsRelease>(folder / "tls", "DNS:github.com");
        r.server->publish(orv::launcher::engine_archive_name(), archive);
        r.proxy = std::make_unique<ConnectProxy>("github.com", static_cast<std::uint16_t>(r.server->port()));
        return r;
    }

    // Starts the product against the release, inside `wrapper` when given.
    // Tallyra is first made to trust it in a mount namespace of its own; where
    // that is refused or fails nothing starts, and the answer says why.
    NamespaceAnswer start_trusting(ProgramRun& run, const Release& release, const fs::path& folder,
                                   std::vector<std::string> wrapper = {}) {
        const ProductCase& p = GetParam();
        if (p.system_store_only) {
            // A mount namespace of the program's own in which the system's
            // certificate folder holds the release's certificate alone.
            const fs::path store = folder / "store";
            fs::create_directories(store);
            fs::copy_file(release.server->ca_file(), store / "release.pem", fs::copy_options::overwrite_existing);
            const std::vector<std::string> with_store = {ORV_WITH_TEST_CA, store.string()};
            const NamespaceAnswer answer = probe_namespace_wrapper(with_store);
            if (!answer.allowed()) return answer;
            wrapper.insert(wrapper.end(), with_store.begin(), with_store.end());
        }
        ProgramRun::StartOptions how;
        how.wrapper = wrapper;
        run.start(p.exe,
                  {{"PATH", "/usr/bin:/bin"},
                   {"https_proxy", "http://127.0.0.1:" + std::to_string(release.proxy->port())},
                   {"no_proxy", "127.0.0.1,localhost"},
                   {"CURL_CA_BUNDLE", release.server->ca_file()},
                   {"ORVANTA_ALLOW_LOW_RAM", "1"}},
                  how);
        return {};
    }

    // The refusal is logged in order, the product's start-up ends without an
    // engine, and nothing says one was installed or started.
    void expect_refused(ProgramRun& run, const std::string& cause, bool whole) {
        const ProductCase& p = GetParam();
        const std::vector<std::string> lines = p.refusal(cause, whole);
        ASSERT_TRUE(wait_until([&] { return run.log_text().find(lines.back()) != std::string::npos; }, 180s))
            << run.evidence();
        const std::string text = run.log_text();
        expect_in_order(text, lines);
        for (const char* started : kStarted) EXPECT_EQ(text.find(started), std::string::npos) << started << "\n" << text;
    }

    void close(ProgramRun& run) {
        ASSERT_TRUE(close_window_and_wait(run));
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit))
            << "processes of the run are left";
    }
};

TEST_P(ArchiveCheckRelease, GlobalHeadersThatRenameWhatTarWritesAreRefused) {
    const ProductCase& p = GetParam();
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    ProgramRun run{p.name};
    const Release release = publish(run.home.root, global_renames_release(engine, "another-model:70b"));
    ORV_SKIP_ONLY_IF_REFUSED(start_trusting(run, release, run.home.root),
                             p.name << " cannot be made to trust the test release");

    expect_refused(run, kChangesFor + "path en las entradas que siguen (antes de la entrada bin/notes.txt)", true);
    const fs::path ollama = run.data / "ollama";
    // The launcher's own model file names the profile's model, as the
    // launcher wrote it.
    const auto profile = nlohmann::json::parse(read_text(ollama / "active_profile.json"), nullptr, false);
    ASSERT_TRUE(profile.is_object() && profile.contains("model"));
    const std::string model = read_text(ollama / "active_model.txt");
    EXPECT_NE(model.find(profile["model"].get<std::string>()), std::string::npos) << model;
    EXPECT_EQ(model.find("another-model"), std::string::npos) << model;
    EXPECT_FALSE(fs::exists(fs::symlink_status(ollama / "models" / "planted-by-archive")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(run.data / p.engine_folder / "bin")));
    if (std::string(p.engine_folder) != "ollama") {
        EXPECT_FALSE(fs::exists(fs::symlink_status(run.data / p.engine_folder / "active_model.txt")));
    }
    close(run);
}

TEST_P(ArchiveCheckRelease, AFileThatATarLeftToGuessReadsAsABareTarIsRefused) {
    const ProductCase& p = GetParam();
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    ProgramRun run{p.name};
    // The engine the bare tar would plant leaves a mark if it ever runs.
    const fs::path mark = run.home.root / "unchecked-engine-ran";
    const std::string hidden = raw_file("models/planted-by-archive", "planted") + raw_file("owned.pid", "1\n") +
                               raw_file("bin/ollama", "#!/bin/sh\ntouch '" + mark.string() + "'\nexit 0\n") +
                               raw_end();
    const std::string shown = compressed(raw_file("bin/ollama", engine) + raw_end(), ArchiveFormat::TarZstd);
    const Release release = publish(run.home.root, skippable_frame_polyglot(hidden, shown));
    ORV_SKIP_ONLY_IF_REFUSED(start_trusting(run, release, run.home.root),
                             p.name << " cannot be made to trust the test release");

    expect_refused(run, (p.by_content ? kNotAnyLayer : kNotZstd) + "empieza con 50 2a 4d 18)", true);
    const fs::path ollama = run.data / "ollama";
    EXPECT_FALSE(fs::exists(fs::symlink_status(ollama / "owned.pid")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ollama / "models" / "planted-by-archive")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(run.data / p.engine_folder / "bin")));
    close(run);
    EXPECT_FALSE(fs::exists(mark)) << "the unchecked engine ran";
}

// The wrapper that runs a program with a tmpfs of FreeSpaceWatch::kTmpfsSize
// (and `options`, each after a comma) over `folder`, in the mount namespace
// `ns` names.
std::vector<std::string> on_own_tmpfs(std::vector<std::string> ns, const fs::path& folder, const std::string& options);

// The tmpfs's block: the page.
std::uint64_t block() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }
std::uint64_t in_blocks(std::uint64_t bytes) { return (bytes + block() - 1) / block() * block(); }

// The least free space and free inodes seen on a file system, read every few
// milliseconds until the watch ends.
class FreeSpaceWatch {
public:
    // The size of the program's tmpfs: readings of a larger file system are
    // of the disk below it, before the tmpfs is mounted.
    static constexpr std::uint64_t kTmpfsSize = 384 * kMiB;

    explicit FreeSpaceWatch(std::string path) : path_(std::move(path)), thread_([this] { watch(); }) {}
    ~FreeSpaceWatch() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t least() const { return least_; }
    std::uint64_t least_inodes() const { return least_inodes_; }
    int readings() const { return readings_; }

private:
    void watch() {
        while (!done_) {
            struct statvfs fs {};
            if (::statvfs(path_.c_str(), &fs) == 0 && fs.f_blocks * fs.f_frsize <= kTmpfsSize) {
                least_ = std::min<std::uint64_t>(least_, static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize);
                least_inodes_ = std::min<std::uint64_t>(least_inodes_, static_cast<std::uint64_t>(fs.f_favail));
                ++readings_;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string path_;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> least_{UINT64_MAX};
    std::atomic<std::uint64_t> least_inodes_{UINT64_MAX};
    std::atomic<int> readings_{0};
    std::thread thread_;
};

TEST_P(ArchiveCheckRelease, AReleaseDeclaringMoreThanTheDiskHoldsIsRefusedAndTheDiskKeepsItsMargin) {
    const ProductCase& p = GetParam();
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    ProgramRun run{p.name};
    const fs::path library = run.home.root / "Library";
    fs::create_directories(library);
    const MountNamespace own = probe_mount_namespace(library);
    ORV_SKIP_ONLY_IF_REFUSED(own.answer, "this system lets a test mount no file system of its own");
    const std::vector<std::string>& ns = own.head;

    const std::uint64_t zeros = 512 * kMiB;
    const Release release = publish(run.home.root / "release", zeros_release(engine, zeros));
    ORV_SKIP_ONLY_IF_REFUSED(start_trusting(run, release, run.home.root / "release", on_own_tmpfs(ns, library, "")),
                             p.name << " cannot be made to trust the test release");
    // The data folder is on the program's own mount: seen through its root.
    const fs::path inside = fs::path("/proc/" + std::to_string(run.pid) + "/root");
    const fs::path data = inside / run.data.relative_path();
    run.log = data / "logs" / "ollama.log";
    FreeSpaceWatch watch((inside / library.relative_path()).string());

    // The two files in the tmpfs's blocks, and a block each for bin and lib.
    const std::uint64_t need = (in_blocks(engine.size()) + zeros + 2 * block() + kMargin + kMiB - 1) / kMiB;
    expect_refused(run, "no cabe en el disco: necesita " + std::to_string(need) + " MiB y quedan ", false);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / p.engine_folder / "lib")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / p.engine_folder / "bin")));
    const std::string log = run.log_text();
    watch.stop();
    EXPECT_GT(watch.readings(), 0) << "the program's file system was never seen";
    EXPECT_GE(watch.least(), kMargin) << "least free: " << watch.least() / kMiB << " MiB";
    close(run);
    if (::testing::Test::HasFailure()) std::cout << "--- the run's log ---\n" << log;
}

// A release of the engine and `count` files of `data` each in one folder.
std::string tiny_files_release(const std::string& engine, int count, const std::string& data) {
    std::string tar = raw_file("bin/ollama", engine);
    char name[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "many/f%06d", i);
        tar += raw_file(name, data);
    }
    return compressed(tar + raw_end(), ArchiveFormat::TarZstd);
}

// Many tiny files on a small disk: refused before anything is written, by
// the blocks they take (one-byte files) or by their inodes (empty files on a
// tmpfs with few), and the disk keeps its margin of both meanwhile.
TEST_P(ArchiveCheckRelease, ManyTinyFilesAreCountedAsTheDiskCountsThem) {
    const ProductCase& p = GetParam();
    struct Case {
        const char* what;
        int files;
        std::string data;
        std::string tmpfs_options;
    };
    constexpr int kFiles = 40'000;
    // The inodes each product keeps free beyond the archive's entries.
    constexpr std::uint64_t kMarginFiles = 1000;
    const Case cases[] = {
        // 40,000 bytes declared; about 156 MiB of blocks, with the margin
        // more than the tmpfs holds.
        {"one-byte files", kFiles, "x", ""},
        // No data at all, and more files than the tmpfs has inodes.
        {"empty files", kFiles, "", ",nr_inodes=30000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
        ProgramRun run{p.name};
        const fs::path library = run.home.root / "Library";
        fs::create_directories(library);
        const MountNamespace own = probe_mount_namespace(library);
        ORV_SKIP_ONLY_IF_REFUSED(own.answer, "this system lets a test mount no file system of its own");
        const Release release = publish(run.home.root / "release", tiny_files_release(engine, c.files, c.data));
        ORV_SKIP_ONLY_IF_REFUSED(
            start_trusting(run, release, run.home.root / "release", on_own_tmpfs(own.head, library, c.tmpfs_options)),
            p.name << " cannot be made to trust the test release");
        const fs::path inside = fs::path("/proc/" + std::to_string(run.pid) + "/root");
        const fs::path data = inside / run.data.relative_path();
        run.log = data / "logs" / "ollama.log";
        FreeSpaceWatch watch((inside / library.relative_path()).string());

        // The engine and the files, bin and many.
        const std::uint64_t entries = static_cast<std::uint64_t>(c.files) + 1 + 2;
        if (c.data.empty()) {
            expect_refused(run,
                           "no caben sus archivos en el disco: necesita " + std::to_string(entries + kMarginFiles) +
                               " y quedan ",
                           false);
        } else {
            const std::uint64_t bytes =
                in_blocks(engine.size()) + static_cast<std::uint64_t>(c.files) * in_blocks(c.data.size()) +
                2 * block() + kMargin;
            expect_refused(run, "no cabe en el disco: necesita " + std::to_string((bytes + kMiB - 1) / kMiB) +
                                    " MiB y quedan ",
                           false);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / p.engine_folder / "many")));
        EXPECT_FALSE(fs::exists(fs::symlink_status(data / p.engine_folder / "bin")));
        const std::string log = run.log_text();
        watch.stop();
        EXPECT_GT(watch.readings(), 0) << "the program's file system was never seen";
        EXPECT_GE(watch.least(), kMargin) << "least free: " << watch.least() / kMiB << " MiB";
        EXPECT_GE(watch.least_inodes(), kMarginFiles) << "least free inodes: " << watch.least_inodes();
        close(run);
        if (::testing::Test::HasFailure()) {
            std::cout << "--- the run's log ---\n" << log;
            return;
        }
    }
}

std::vector<std::string> on_own_tmpfs(std::vector<std::string> ns, const fs::path& folder, const std::string& options) {
    ns.insert(ns.end(), {"sh", "-c",
                         "mount -t tmpfs -o size=" + std::to_string(FreeSpaceWatch::kTmpfsSize) + options +
                             " tmpfs \"$1\" || exit 90\nshift\nexec \"$@\"",
                         "sh", folder.string()});
    return ns;
}

INSTANTIATE_TEST_SUITE_P(Products, ArchiveCheckRelease, ::testing::ValuesIn(kProducts),
                         [](const ::testing::TestParamInfo<ProductCase>& info) { return info.param.name; });

}  // namespace
