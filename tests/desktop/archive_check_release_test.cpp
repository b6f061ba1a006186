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
//   a tmpfs of 384 MiB in a mount namespace of the test's own.
// Each program refuses the archive with the cause in its log and goes on as
// for any refused archive: nothing of it lands, no engine starts, the disk
// keeps its margin, and the window still closes.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

    // start_trusting, true once started; a failure other than the system's
    // refusal is added to the test's failures.
    bool start(ProgramRun& run, const Release& release, const fs::path& folder, std::vector<std::string> wrapper = {}) {
        const NamespaceAnswer answer = start_trusting(run, release, folder, std::move(wrapper));
        if (!answer.failed.empty()) ADD_FAILURE() << answer.failed;
        return answer.allowed();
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

// The least free space seen on a file system, read every few milliseconds
// until the watch ends.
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
    int readings() const { return readings_; }

private:
    void watch() {
        while (!done_) {
            struct statvfs fs {};
            if (::statvfs(path_.c_str(), &fs) == 0 && fs.f_blocks * fs.f_frsize <= kTmpfsSize) {
                least_ = std::min<std::uint64_t>(least_, static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize);
                ++readings_;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string path_;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> least_{UINT64_MAX};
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
    std::vector<std::string> wrapper = ns;
    wrapper.insert(wrapper.end(), {"sh", "-c",
                                   "mount -t tmpfs -o size=" + std::to_string(FreeSpaceWatch::kTmpfsSize) +
                                       " tmpfs \"$1\" || exit 90\nshift\nexec \"$@\"",
                                   "sh", library.string()});
    ORV_SKIP_ONLY_IF_REFUSED(start_trusting(run, release, run.home.root / "release", wrapper),
                             p.name << " cannot be made to trust the test release");
    // The data folder is on the program's own mount: seen through its root.
    const fs::path inside = fs::path("/proc/" + std::to_string(run.pid) + "/root");
    const fs::path data = inside / run.data.relative_path();
    run.log = data / "logs" / "ollama.log";
    FreeSpaceWatch watch((inside / library.relative_path()).string());

    const std::uint64_t need = (engine.size() + zeros + kMargin + kMiB - 1) / kMiB;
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

INSTANTIATE_TEST_SUITE_P(Products, ArchiveCheckRelease, ::testing::ValuesIn(kProducts),
                         [](const ::testing::TestParamInfo<ProductCase>& info) { return info.param.name; });

}  // namespace
