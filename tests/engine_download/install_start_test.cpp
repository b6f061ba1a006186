// The whole download step ending in a started engine: the fake engine program
// inside a real release archive served on loopback.
#include "tests/engine_download/install_fixture.hpp"

using namespace orv::test;
namespace fs = std::filesystem;

namespace {

using InstallAndStart = InstallFixture;

std::string fake_engine_binary() { return read_bytes(FAKE_OLLAMA_PATH_VALUE); }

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
    EXPECT_EQ(read_bytes(engine), fake_engine_binary());
}
