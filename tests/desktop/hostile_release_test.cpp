// The three programs against a release whose archive hides its entries from a
// reader that guesses its filters: a first entry that such a reader takes for
// a uuencoded, empty gzip file, then the engine, a link to a file outside by
// its absolute name, a link climbing ten folders up, a FIFO, and files onto
// the launcher's models folder and ownership file. Each program runs for real
// in a window under Xvfb, no engine on the machine, and downloads the archive
// from the release address, which a proxy on loopback tunnels to an HTTPS
// release folder of the test's own. Each refuses the archive and goes on as
// for any refused archive: nothing outside is written, nothing of the archive
// lands in the data folder, no engine starts, and the window still closes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/product.hpp"
#include "platform/process.hpp"
#include "tests/engine/hostile_archives.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/window_close.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/tls_release.hpp"
#include "tests/support/x_close.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

struct ProductCase {
    const char* name;
    const char* exe;
    // The folder the engine is unpacked into, below the data folder.
    const char* engine_folder;
    // Trusts only the system's certificate store (libcurl in process), where
    // the others run the system's `curl`, which honours CURL_CA_BUNDLE.
    bool system_store_only;
    // Log lines of the refusal, in this order.
    std::vector<std::string> refusal;
    // The log line or status that ends the product's start-up without AI.
    bool (*ended)(const ProgramRun& run);
};

void PrintTo(const ProductCase& p, std::ostream* out) { *out << p.name; }

const std::string kRefused = "archivo inseguro: el enlace lib/outside apunta fuera de la carpeta del motor";

bool status_ready(const ProgramRun& run) {
    auto s = nlohmann::json::parse(read_text(run.data / "desktop_status.json"), nullptr, false);
    return s.is_object() && s.value("phase", "") == "ready";
}

const ProductCase kProducts[] = {
    {"Tallyra", ORV_TALLYRA_EXE, "ollama/runtime", true,
     {"No se pudo instalar Ollama portable: " + kRefused + "\n", "Omitiendo pull: API Ollama no disponible\n"},
     status_ready},
    // Its chosen ending: the splash stays on the failure, the application is not opened.
    {"Pennaro", ORV_PENNARO_EXE, "ollama", false,
     {"Ollama portable no disponible: " + kRefused + "\n", "No se pudo descargar Ollama. Revise logs/ollama.log.\n",
      "ollama_done=false; el fallo no se publica como 100%\n"},
     [](const ProgramRun& run) { return run.log_text().find("ollama_done=false") != std::string::npos; }},
    // The first source is one the proxy does not reach; the second is the release.
    {"Chorvin", ORV_CHORVIN_EXE, "ollama", false,
     {"Descarga fallida (https://ollama.com/download/", "Extracción fallida: " + kRefused + "\n",
      "No se pudo obtener Ollama portable: " + kRefused + "\n"},
     [](const ProgramRun& run) { return run.log_text().find("GET /ui/ 200") != std::string::npos; }},
};

// Every path below `root` with what it is (and, with `contents`, what its
// files hold), links not followed.
std::vector<std::string> listing(const fs::path& root, bool contents = true) {
    std::vector<std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status st = it->symlink_status();
        std::string line = it->path().lexically_relative(root).string();
        if (fs::is_symlink(st)) line += " -> " + fs::read_symlink(it->path()).string();
        if (contents && fs::is_regular_file(st)) line += ": " + read_text(it->path());
        if (fs::is_fifo(st) || fs::is_socket(st) || fs::is_block_file(st) || fs::is_character_file(st))
            line += " (special)";
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class HostileRelease : public ::testing::TestWithParam<ProductCase> {};

TEST_P(HostileRelease, TheDecoyArchiveIsRefusedAndTheRunGoesOnWithoutAnEngine) {
    const ProductCase& p = GetParam();
    ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    ProgramRun run{p.name};

    // What the archive's links aim at, in a folder nothing else writes.
    const fs::path outside = run.home.root / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "system-file") << "the system's";
    std::ofstream(outside / "climbed-to") << "the user's";
    const std::vector<std::string> outside_before = listing(outside);

    const fs::path tls = run.home.root / "tls";
    fs::create_directories(tls);
    TlsRelease release(tls, "DNS:github.com");
    const std::string name = orv::launcher::engine_archive_name();
    ASSERT_FALSE(name.empty());
    const std::string engine = read_text(ORV_FAKE_ENGINE_EXE);
    release.publish(name, decoy_release_archive(engine, (outside / "system-file").string(),
                                                (outside / "climbed-to").string()));
    ConnectProxy proxy("github.com", static_cast<std::uint16_t>(release.port()));

    ProgramRun::StartOptions how;
    if (p.system_store_only) {
        // A mount namespace of the program's own in which the system's
        // certificate folder holds the release's certificate alone.
        const fs::path store = run.home.root / "store";
        fs::create_directories(store);
        fs::copy_file(release.ca_file(), store / "release.pem");
        how.wrapper = {ORV_WITH_TEST_CA, store.string()};
        ORV_SKIP_ONLY_IF_REFUSED(probe_namespace_wrapper(how.wrapper),
                                 p.name << " cannot be made to trust the test release");
    }
    run.start(p.exe,
              {{"PATH", "/usr/bin:/bin"},
               {"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())},
               {"no_proxy", "127.0.0.1,localhost"},
               {"CURL_CA_BUNDLE", release.ca_file()},
               {"ORVANTA_ALLOW_LOW_RAM", "1"}},
              how);

    ASSERT_TRUE(wait_until([&] { return p.ended(run); }, 180s)) << run.log_text();
    const std::string text = run.log_text();
    expect_in_order(text, p.refusal);
    // Chorvin asks for the size first (HEAD), then downloads.
    EXPECT_GE(release.hits(std::string(TlsRelease::kFolder) + name), 1) << text;
    for (const char* started : {"Ollama portable listo", "Binario portable listo", "Ollama iniciado por",
                                "Ollama propio registrado", "Ollama portable iniciado"})
        EXPECT_EQ(text.find(started), std::string::npos) << started << "\n" << text;

    // Nothing outside was written, nothing of the archive is in the data
    // folder: no link, no FIFO, no engine, nothing on the launcher's names.
    EXPECT_EQ(listing(outside), outside_before);
    const fs::path ollama = run.data / "ollama";
    for (const auto& line : listing(ollama, false)) {
        EXPECT_EQ(line.find(" -> "), std::string::npos) << line;
        EXPECT_EQ(line.find(" (special)"), std::string::npos) << line;
    }
    const fs::path copy = run.data / p.engine_folder;
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "lib")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "bin")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy / ".unpacking")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ollama / "owned.pid")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(ollama / "models" / "planted")));

    ASSERT_TRUE(close_window_and_wait(run));
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit))
        << "processes of the run are left";
}

INSTANTIATE_TEST_SUITE_P(Products, HostileRelease, ::testing::ValuesIn(kProducts),
                         [](const ::testing::TestParamInfo<ProductCase>& info) { return info.param.name; });

}  // namespace
