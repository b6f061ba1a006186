// Pennaro's engine folder on a file system too small for the unpacking: the
// bootstrap runs in a program of its own inside a user and mount namespace of
// the test's own, with a tmpfs over the data folder's "ollama" folder. The
// unpacking must fail with its cause in Spanish and leave nothing of itself
// (its staging folder goes at once, and with it the space it took), and the
// next run, with room, must download again and unpack the archive whole.
#include <random>

#include "tests/support/planted_files.hpp"

#include "editions/expenses/bootstrap.hpp"
#include "engine/unfinished.hpp"
#include "launcher/config.hpp"
#include "tests/editions/expenses/pennaro_support.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/support/staging_folders.hpp"

namespace orv::expenses {
namespace {

namespace fs = std::filesystem;
using test::json;

class FullDisk : public test::PennaroTest {
protected:
    std::uint16_t backend_port = test::free_port();  // no backend: the finish step waits for the UI
};

TEST_F(FullDisk, AnUnpackingOutOfSpaceLeavesNothingAndTheNextRunWithRoomUnpacksTheArchiveWhole) {
    const std::vector<std::string> ns = test::own_mount_namespace(home.root);
    if (ns.empty()) GTEST_SKIP() << "this system lets a test mount no file system of its own (unshare -rm, unshare -m)";

    auto release = release_server();
    const std::string name = launcher::engine_archive_name();
    // Bytes that do not compress, so the archive is as large as what it holds.
    std::string big(5'000'000, '\0');
    std::mt19937 random(22);
    for (char& c : big) c = static_cast<char>(random());
    const std::string engine = test::fake_engine_bytes();
    const std::string archive = test::build_archive(
        {test::dir_entry("bin/"), test::file_entry("bin/ollama", engine, 0755), test::dir_entry("lib/ollama/"),
         test::file_entry("lib/ollama/big", big)},
        test::ArchiveFormat::TarZstd);
    release->publish(name, archive);
    scenario(json::object());
    const launcher::DownloadSource source = release->source(name);

    // Room for the download, the engine and 2 MiB of the big file: the
    // unpacking runs out of space in the middle of it. Its disk check is told
    // there is room, as when another program fills the disk while it writes.
    const std::size_t mib = 1 << 20;
    const std::size_t room = ((archive.size() + engine.size() + 2 * mib) / mib + 1) * mib;
    fs::create_directories(ollama_dir());
    const std::string ollama = fs::canonical(ollama_dir()).string();
    // What the small file system held once the run was over, kept on disk.
    const fs::path kept = home.root / "kept";
    fs::create_directories(kept);
    std::vector<std::string> argv = ns;
    argv.insert(argv.end(), {"sh", "-c",
                             "mount -t tmpfs -o size=\"$1\" tmpfs \"$2\" || exit 90\n"
                             "\"$3\" \"$4\" \"$5\" \"$6\" \"$7\" \"$9\"\n"
                             "ended=$?\n"
                             "cp -a \"$2/.\" \"$8/\" || exit 91\n"
                             "exit $ended\n",
                             "sh", std::to_string(room), ollama, PENNARO_INSTALL_PROBE, source.url,
                             source.digest_list_url, name, std::to_string(test::free_port()), kept.string(),
                             std::to_string(1ull << 40)});
    auto first = platform::run_command(argv, {.bound = test::kProgramStepLimit});
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->exit_code, 0) << first->err;

    EXPECT_TRUE(test::contains_line(test::lines_of(test::with_staging_named(test::read_text(log_file()), ollama)),
                                   "Ollama portable no disponible: no se pudo escribir <staging>/lib/ollama/big: "
                                   "no queda espacio en el disco"))
        << test::read_text(log_file());
    EXPECT_FALSE(log_has("Extrayendo Ollama — 100%"));
    EXPECT_FALSE(log_has_prefix("Ollama portable listo"));
    const std::vector<std::string> shown = test::lines_of(first->out);
    ASSERT_FALSE(shown.empty());
    for (const auto& s : shown) EXPECT_EQ(s.find("|100|"), std::string::npos) << s;
    EXPECT_EQ(shown.back(), "warning|-1|No se pudo descargar Ollama. Revise logs/ollama.log.");
    EXPECT_EQ(test::staging_folders(kept), std::set<std::string>{}) << "nothing of the unpacking is left";
    EXPECT_FALSE(fs::exists(kept / "bin"));

    // The next run finds what the small file system held, now with room.
    fs::remove_all(ollama_dir());
    fs::rename(kept, ollama_dir());
    const std::uint16_t port = test::free_port();
    app->engine_port.register_port(port);
    bootstrap_thread(*app, port, backend_port, false);

    EXPECT_EQ(release->hits(test::TlsRelease::kFolder + name), 2) << "downloaded again";
    EXPECT_FALSE(log_has("Extraccion de Ollama sin terminar; copia incompleta eliminada"));
    EXPECT_TRUE(test::read_text(ollama_dir() / "lib" / "ollama" / "big") == big) << "byte for byte the archive's";
    EXPECT_TRUE(test::read_text(ollama_dir() / "bin" / "ollama") == engine);
    EXPECT_EQ(test::staging_folders(ollama_dir()), std::set<std::string>{});
    EXPECT_TRUE(log_has("Ollama portable listo en http://127.0.0.1:" + std::to_string(port)))
        << test::read_text(log_file());
    EXPECT_EQ(statuses().back()["ollamaDone"], true);
}

}  // namespace
}  // namespace orv::expenses
