// The whole download step ending in a started engine: the fake engine program
// inside a real release archive served on loopback.
#include "tests/engine/install_fixture.hpp"
#include "tests/support/engine_port.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/staging_folders.hpp"
#include "tests/support/test_files.hpp"

using namespace orv;
using namespace orv::test;
namespace fs = std::filesystem;

namespace {

using InstallAndStart = InstallFixture;

std::string fake_engine_binary() { return read_text(FAKE_OLLAMA_PATH_VALUE); }

}  // namespace

TEST_F(InstallAndStart, DownloadVerifyUnpackTestAndStart) {
    // The engine's start wait keeps its real length: a loaded machine may need
    // more than a shortened wait, and an answering engine ends it at once.
    pause_divisor = 1;
    const std::string name = "ollama-linux-amd64.tar.zst";
    std::string bytes = build_archive({dir_entry("bin/"), file_entry("bin/ollama", fake_engine_binary(), 0644),
                                       file_entry("lib/ollama/libggml.so", noise(300 * 1024)),
                                       symlink_entry("lib/ollama/libggml.so.0", "libggml.so")},
                                      ArchiveFormat::TarZstd);
    publish(name, bytes);
    // Leftovers of an earlier, interrupted run.
    fs::create_directories(download_dir());
    std::ofstream(download_dir() / "ollama-linux-amd64.tar.partial") << "stale partial";
    fs::create_directories(runtime() / "old");
    std::ofstream(runtime() / "old" / "ollama") << "#!/bin/sh\nexit 1\n";

    install(name);

    const std::string engine = (runtime() / "bin" / "ollama").string();
    auto pid = engine_pid();
    ASSERT_TRUE(pid) << "the started engine is recorded";

    auto s = statuses();
    ASSERT_GE(s.size(), 5u);
    EXPECT_EQ(s[0].message, "Ollama no esta instalado. Descargando motor de IA portatil...");
    EXPECT_EQ(s[1].phase, "downloading");
    EXPECT_EQ(s[1].message, "Descargando Ollama (motor de IA portatil)...");
    EXPECT_EQ(s[1].percent, -1);
    size_t i = 2;
    int last = -1;
    for (; i < s.size() && s[i].phase == "downloading"; ++i) {
        EXPECT_GT(s[i].percent, last);
        last = s[i].percent;
    }
    EXPECT_EQ(last, 100);
    ASSERT_EQ(s.size(), i + 2);
    EXPECT_EQ(s[i].phase, "ollama");
    EXPECT_EQ(s[i].message, "Extrayendo Ollama...");
    EXPECT_EQ(s[i + 1].phase, "ollama");
    EXPECT_EQ(s[i + 1].message, "Iniciando el servicio de IA...");

    auto lines = log();
    const std::string archive = (download_dir() / name).string();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Descargando " + candidate(name).url);
    EXPECT_EQ(lines[1], "Extrayendo " + archive + " -> " + runtime().string());
    EXPECT_EQ(lines[2], "Ollama portable listo: " + engine);
    EXPECT_EQ(lines[3], "Ollama iniciado por Tallyra (pid " + std::to_string(*pid) + "); se detendra al cerrar la app");
    EXPECT_EQ(lines[4], "Ollama HTTP API lista en 127.0.0.1:11434");

    // Only the runtime folder and an empty download folder are left.
    EXPECT_TRUE(files_in(download_dir()).empty());
    EXPECT_EQ(files_in(runtime()), (std::vector<std::string>{"bin", "lib"}));
    EXPECT_EQ(fs::status(engine).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(read_text(engine), fake_engine_binary());
}

namespace {

// The engine first, then a library: an unpacking cut short after the engine
// leaves a copy whose engine answers "--version" all the same.
std::string engine_then_library() {
    return build_archive({dir_entry("bin/"), file_entry("bin/ollama", fake_engine_binary(), 0755),
                          file_entry("lib/ollama/libggml.so", noise(300 * 1024))},
                         ArchiveFormat::TarZstd);
}

void ready_backend(httplib::Server& s) {
    s.Get("/api/health", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
    s.Get("/api/desktop-ui", [](const httplib::Request&, httplib::Response& r) {
        r.set_content(R"({"indexExists":true})", "application/json");
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& r) {
        r.set_content("<!DOCTYPE html><html></html>", "text/html");
    });
}

}  // namespace

// An unpacking that failed or never finished, then the next run: it must not
// start what the first left, but download again, unpack whole and reach
// "ready". A failure the launcher sees leaves nothing of its unpacking; a
// crash leaves its staging folder, which the next run removes.
TEST_F(InstallAndStart, AnUnpackingCutShortIsClearedAndTheNextRunDownloadsAgain) {
    pause_divisor = 1;
    const std::string name = "ollama-linux-amd64.tar.zst";
    const std::string good = engine_then_library();
    const fs::path tools = home.root / "tools";
    fs::create_directories(tools);
    // A tar killed while it writes the library: the engine is whole, the
    // library cut.
    std::ofstream(tools / "tar") << "#!/bin/sh\n/usr/bin/tar \"$@\"\n"
                                    "truncate -s 1000 \"$7/lib/ollama/libggml.so\"\nkill -9 $$\n";
    fs::permissions(tools / "tar", fs::perms::owner_all);
    struct Row {
        std::string what;
        std::string first_archive;
        std::string first_path;
        bool crashed;  // the first run ended while tar wrote: its staging folder is left
    };
    const std::vector<Row> rows{
        {"tar killed half way", good, tools.string() + ":/usr/bin:/bin", false},
        {"truncated archive", good.substr(0, good.size() * 2 / 3), "/usr/bin:/bin", false},
        {"the launcher killed while tar wrote", good, "/usr/bin:/bin", true},
    };
    LoopbackServer backend(ready_backend);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ASSERT_TRUE(wait_until(engine_port_quiet, 60000)) << "something already answers on 11434";
        fs::remove_all(data_dir());
        const int hits_before = server.hits(release + name);
        int downloads = 2;

        if (row.crashed) {
            // What the crash left: the copy as far as tar got, apart.
            const fs::path left = runtime().parent_path() / ".unpacking-Xy12Zw";
            fs::create_directories(left / "bin");
            fs::copy_file(FAKE_OLLAMA_PATH_VALUE, left / "bin" / "ollama");
            write_text(left / "lib" / "ollama" / "libggml.so", std::string(1000, 'g'));
            downloads = 1;
        } else {
            publish(name, row.first_archive);
            platform::env_set("PATH", row.first_path);
            install(name);
            platform::env_set("PATH", "/usr/bin:/bin");
            ASSERT_FALSE(engine_pid());
            EXPECT_FALSE(fs::exists(runtime()));
            EXPECT_EQ(test::staging_folders(runtime().parent_path()), std::set<std::string>{})
                << "nothing of it is left";
        }

        publish(name, good);
        auto app = std::make_unique<LazyApp>(
            shell, launcher::core_composition(engine::bootstrap_thread, engine::kill_ollama_child));
        app->settings.download_sources = {candidate(name)};
        apps.push_back(std::move(app));
        engine::bootstrap_thread(*apps.back(), backend.port);

        auto pid = engine_pid();
        ASSERT_TRUE(pid) << ::testing::PrintToString(log());
        EXPECT_EQ(server.hits(release + name), hits_before + downloads) << "the next run downloaded again";
        EXPECT_EQ(read_text(runtime() / "lib" / "ollama" / "libggml.so"), noise(300 * 1024));
        EXPECT_EQ(files_in(runtime()), (std::vector<std::string>{"bin", "lib"}));
        EXPECT_EQ(contains_line(log(), "Extraccion de Ollama sin terminar; copia incompleta eliminada"),
                  row.crashed);
        EXPECT_EQ(test::staging_folders(runtime().parent_path()), std::set<std::string>{});
        EXPECT_TRUE(contains_line(log(), "Ollama portable listo: " + (runtime() / "bin" / "ollama").string()));
        EXPECT_EQ(statuses().back().phase, "ready");
        stop_engine();
    }
}
