// The three programs after a good run left their engine, with the record of
// an unfinished unpacking made a link to a user's file, then a folder holding
// such a link. The next run must take the copy as unfinished, clear it
// without following anything, download the engine again (the release served
// over loopback HTTPS through a proxy that stands in for the internet) and
// end its start-up with a working engine; the run after must need no
// download. Each program runs for real in a window under Xvfb.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/product.hpp"
#include "platform/process.hpp"
#include "tests/engine/archive_builder.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/planted_files.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/test_files.hpp"
#include "tests/support/tls_release.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace orv::test;

struct ProductCase {
    const char* name;
    const char* exe;
    // The folder the engine is unpacked into, inside the data folder.
    const char* engine_folder;
    // The product's line for a cleared copy.
    const char* cleared;
    // Tallyra and Pennaro write desktop_status.json; Chorvin keeps its status
    // to its page.
    bool status_file;
    // Tallyra downloads in process, trusting the system's certificates only;
    // the others run `curl`, which trusts CURL_CA_BUNDLE.
    bool system_trust;
};

void PrintTo(const ProductCase& p, std::ostream* out) { *out << p.name; }

const ProductCase kProducts[] = {
    {"Tallyra", ORV_TALLYRA_EXE, "ollama/runtime", "Extraccion de Ollama sin terminar; copia incompleta eliminada",
     true, true},
    {"Pennaro", ORV_PENNARO_EXE, "ollama", "Extraccion de Ollama sin terminar; copia incompleta eliminada", true,
     false},
    {"Chorvin", ORV_CHORVIN_EXE, "ollama", "Extracción de Ollama sin terminar; copia incompleta eliminada.", false,
     false},
};

// The test's certificate as the system's only one, by file and by hash name.
bool certificate_folder(const std::string& cert, const fs::path& certs) {
    auto hash = orv::platform::run_command({"openssl", "x509", "-hash", "-noout", "-in", cert});
    if (!hash || hash->exit_code != 0) return false;
    std::string name = hash->out.substr(0, hash->out.find('\n'));
    fs::create_directories(certs);
    fs::copy_file(cert, certs / "ca-certificates.crt");
    fs::copy_file(cert, certs / (name + ".0"));
    return true;
}

// How many times a run of this product reached its end of start-up with its
// engine in this data folder (the status file is removed before each start).
int readies(const ProductCase& p, const ProgramRun& run) {
    if (!p.status_file) return static_cast<int>(count_of(run.log_text(), "GET /ui/ 200"));
    if (!is_regular_file_here(run.data / "desktop_status.json")) return 0;
    auto s = nlohmann::json::parse(read_text(run.data / "desktop_status.json"), nullptr, false);
    return s.is_object() && s.value("phase", "") == "ready" && s.value("ollamaDone", false) ? 1 : 0;
}

class StrayRecord : public ::testing::TestWithParam<ProductCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(wait_until([] { return port_free(11434); }, 90s)) << "something else serves the engine port";
    }
};

TEST_P(StrayRecord, ALinkOrAFolderAtTheRecordIsClearedAndTheNextRunsReachAWorkingEngine) {
    const ProductCase& p = GetParam();
    struct Shape {
        const char* what;
        // Plants the shape at the record's place.
        void (*plant)(PlantedFiles&, const fs::path& record);
    };
    const Shape shapes[] = {
        {"a link to a user's file",
         [](PlantedFiles& f, const fs::path& record) { f.plant(record, Planted::LinkToUserFile); }},
        {"a folder holding a link to a user's file",
         [](PlantedFiles& f, const fs::path& record) { f.plant(record / "inside", Planted::LinkToUserFile); }},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        ProgramRun run{p.name};
        const fs::path folder = run.data / p.engine_folder;
        const fs::path record = folder / ".unpacking";
        const fs::path tls = run.home.root / "tls";
        fs::create_directories(tls);
        TlsRelease release(tls, "DNS:github.com");
        const std::string name = orv::launcher::engine_archive_name();
        const std::string engine = read_text(ORV_FAKE_ENGINE_EXE);
        release.publish(name, build_archive({dir_entry("bin/"), file_entry("bin/ollama", engine, 0755)},
                                            ArchiveFormat::TarZstd));
        const std::string archive_path = std::string(TlsRelease::kFolder) + name;
        ConnectProxy proxy("github.com", static_cast<std::uint16_t>(release.port()));

        ProgramRun::StartOptions how;
        if (p.system_trust) {
            ASSERT_TRUE(certificate_folder(release.ca_file(), run.home.root / "certs"));
            // A mount namespace of the program's own whose system certificate
            // folder holds only the release's.
            how.wrapper = {ORV_WITH_TEST_CA, (run.home.root / "certs").string()};
            ORV_SKIP_ONLY_IF_REFUSED(probe_namespace_wrapper(how.wrapper),
                                     "this system lets a test give a program no certificates of its own");
        }
        const fs::path scenario = run.home.root / "engine-scenario.json";
        nlohmann::json lines = nlohmann::json::array({R"({"status":"pulling manifest"})"});
        lines.push_back(nlohmann::json{{"status", "pulling abc"}, {"total", 200}, {"completed", 200}}.dump());
        lines.push_back(R"({"status":"success"})");
        std::ofstream(scenario) << nlohmann::json{{"pulls", {{"default", {{"lines", lines}, {"line_delay_ms", 50}}}}}}.dump();
        // No engine on PATH: the copy in the data folder or the download is the engine.
        const orv::platform::EnvPairs env{{"PATH", "/usr/bin:/bin"},
                                          {"https_proxy", proxy.url()},
                                          {"no_proxy", "127.0.0.1,localhost"},
                                          {"CURL_CA_BUNDLE", release.ca_file()},
                                          {"FAKE_OLLAMA_SCENARIO", scenario.string()},
                                          {"ORVANTA_ALLOW_LOW_RAM", "1"}};

        // What a good run left, and the record made something else.
        fs::create_directories(folder / "bin");
        fs::copy_file(ORV_FAKE_ENGINE_EXE, folder / "bin" / "ollama");
        fs::permissions(folder / "bin" / "ollama", fs::perms::owner_all, fs::perm_options::add);
        PlantedFiles planted(run.home.root / "user");
        shape.plant(planted, record);

        auto run_once = [&](int expected_readies) {
            fs::remove(run.data / "desktop_status.json");
            ASSERT_TRUE(wait_until([] { return port_free(11434); }, 60s)) << "the engine port is still held";
            run.start(p.exe, env, how);
            ASSERT_TRUE(wait_until([&] { return readies(p, run) >= expected_readies; }, kProgramStepLimit)) << run.log_text();
            ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
            ASSERT_TRUE(wait_until([&] { return run.exited(); }, 60s)) << "no exit after SIGTERM";
            EXPECT_EQ(run.exit_status, 0);
            EXPECT_TRUE(wait_until([&] { return processes_with_home(run.home.root.string()).empty(); }, kProgramStepLimit))
                << "processes of the run are left";
        };

        run_once(1);
        if (HasFatalFailure()) return;
        const std::string first = run.log_text();
        EXPECT_EQ(count_of(first, std::string(p.cleared) + "\n"), 1u) << first;
        EXPECT_GE(release.hits(archive_path), 1) << "downloaded again" << first;
        EXPECT_TRUE(planted.user_files_unchanged());
        EXPECT_FALSE(fs::exists(fs::symlink_status(record))) << "no record once the unpacking finished";
        EXPECT_EQ(read_text(folder / "bin" / "ollama"), engine);
        const int downloads = release.hits(archive_path);

        run_once(p.status_file ? 1 : 2);
        if (HasFatalFailure()) return;
        const std::string both = run.log_text();
        EXPECT_EQ(release.hits(archive_path), downloads) << "the run after needs no download";
        EXPECT_EQ(count_of(both, std::string(p.cleared) + "\n"), 1u) << both;
        EXPECT_TRUE(planted.user_files_unchanged());
    }
}

INSTANTIATE_TEST_SUITE_P(Products, StrayRecord, ::testing::ValuesIn(kProducts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
