// The download step's failures, each against a real loopback release folder:
// the exact message, the warning status, and what is left on disk.
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "tests/engine/install_fixture.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/planted_files.hpp"

using namespace orv::test;
namespace fs = std::filesystem;

namespace {

// The served path under the release folder, the name the candidate and the digest list refer to,
// and the base of the partial name the tests check, where only the last extension ".zst" is
// replaced.
const std::string kArchive = "ollama-linux-amd64.tar.zst";

// A tar.zst with an executable engine at bin/ and one library: a run using it can fail only
// because of the fault the test adds, never because of the archive's contents.
std::string good_archive() {
    return build_archive({file_entry("bin/ollama", fake_engine_script(), 0755), file_entry("lib/ollama/libx.so", "x")},
                         ArchiveFormat::TarZstd);
}

using Install = InstallFixture;

}  // namespace

// The archive answers 404, so the run fails before it opens the partial file and before it asks
// for the digest list.
TEST_F(Install, Http404FailsBeforeAnyFileIsCreated) {
    server.serve_status(release + kArchive, 404);
    install(kArchive);
    expect_failure("descarga Ollama HTTP 404");
    // The first log line is written before the request is answered, so it is there even when the
    // download fails.
    EXPECT_EQ(log().front(), "Descargando " + candidate(kArchive).url);
    // Empty because the partial file is created only once a good status has come back.
    EXPECT_TRUE(files_in(download_dir()).empty());
    // The list is asked for only after a whole archive has been received, so a failed download
    // never reaches it.
    EXPECT_EQ(server.hits(release + "sha256sum.txt"), 0);
}

TEST_F(Install, RefusedConnectionGivesTheClientsDescription) {
    auto c = candidate(kArchive);
    // Nothing listens on this port, so the connection is refused; the words come from the HTTP
    // client, so only the prefix and "onnect" (Connect or connect) are checked.
    c.url = "http://127.0.0.1:" + std::to_string(orv::test::unused_loopback_port()) + "/" + kArchive;
    install_from({c});
    auto lines = log();
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 matches only at the start, so this is a starts-with check.
    EXPECT_EQ(lines.back().rfind("No se pudo instalar Ollama portable: descarga Ollama: ", 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find("onnect"), std::string::npos) << lines.back();
    EXPECT_EQ(statuses().back().phase, "warning");
}

// A redirect must stay on HTTPS: a plain-HTTP hop is refused.
TEST_F(Install, RedirectToPlainHttpIsRefused) {
    // The real archive gets a matching list line, so the redirect is the only reason left for the
    // run to fail.
    publish(kArchive, good_archive());
    // The redirect points at a plain-HTTP loopback URL.
    server.serve_redirect(release + "moved.tar.zst", server.url(release + kArchive));
    auto c = candidate(kArchive);
    c.url = server.url(release + "moved.tar.zst");
    install_from({c});
    auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("No se pudo instalar Ollama portable: descarga Ollama: ", 0), 0u) << lines.back();
    // No request reached the target, which shows that the redirect was refused rather than
    // followed.
    EXPECT_EQ(server.hits(release + kArchive), 0);
    EXPECT_EQ(statuses().back().phase, "warning");
}

// Cut halfway: the partial file stays (named with the last extension
// replaced), no archive; the next run truncates and rewrites it.
TEST_F(Install, TruncatedBodyLeavesThePartialFileForTheNextRun) {
    // noise gives bytes that do not compress; the server sends 200 KiB of the 600 KiB and then
    // cuts the connection.
    std::string bytes = noise(600 * 1024);
    server.serve_truncated(release + kArchive, bytes, 200 * 1024);
    install(kArchive);
    auto lines = log();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("No se pudo instalar Ollama portable: lectura descarga: ", 0), 0u) << lines.back();
    EXPECT_EQ(statuses().back().phase, "warning");
    // "tar.zst" loses only its last extension, so the partial name keeps ".tar".
    EXPECT_EQ(files_in(download_dir()), std::vector<std::string>{"ollama-linux-amd64.tar.partial"});
    // Exactly 204800 bytes stay on disk, as many as arrived.
    EXPECT_EQ(fs::file_size(download_dir() / "ollama-linux-amd64.tar.partial"), 200u * 1024);

    // The next run: a shorter, complete body replaces the partial file whole.
    std::string small = noise(1000, 9);
    // 1000 bytes, far fewer than the 204800 already on disk: if the partial file were opened
    // without truncation, its stale tail would survive and the read below would differ.
    server.serve(release + kArchive, small);
    // A 404 list makes the run fail after the rename, which leaves the unverified archive on disk
    // for the checks below.
    server.serve_status(release + "sha256sum.txt", 404);
    install(kArchive);
    // The partial file was renamed to the archive name, so the partial name is gone.
    EXPECT_EQ(files_in(download_dir()), std::vector<std::string>{kArchive});
    EXPECT_EQ(read_text(download_dir() / kArchive), small);
}

TEST_F(Install, DigestMismatchDeletesTheArchiveAndUnpacksNothing) {
    std::string bytes = good_archive();
    server.serve(release + kArchive, bytes);
    // The list line has the form "<64 hex>  <name>", but it carries the digest of some other text.
    std::string wrong = sha256_hex("something else");
    server.serve(release + "sha256sum.txt", wrong + "  " + kArchive + "\n");
    install(kArchive);
    // The message names both the listed digest and the computed one, then says the file was
    // removed.
    expect_failure("verificacion SHA-256: " + kArchive + " no coincide con la lista publicada (esperado " + wrong +
                   ", recibido " + sha256_hex(bytes) + "); archivo eliminado");
    // The archive that does not match is deleted, so the folder is empty.
    EXPECT_TRUE(files_in(download_dir()).empty());
    EXPECT_FALSE(fs::exists(runtime()));
    // No status ever shows the unpacking step, so unpacking never began.
    for (const auto& s : statuses()) EXPECT_NE(s.message, "Extrayendo Ollama...");
}

TEST_F(Install, MissingListOrEntryFailsAndKeepsTheUnverifiedArchive) {
    std::string bytes = good_archive();
    server.serve(release + kArchive, bytes);
    // First case: the list itself cannot be fetched.
    server.serve_status(release + "sha256sum.txt", 404);
    install(kArchive);
    // The message carries the list URL from the candidate, followed by the HTTP status.
    expect_failure("verificacion SHA-256: no se pudo obtener la lista " + candidate(kArchive).digest_list_url +
                   ": HTTP 404");
    // Without a list the archive is kept on disk, but it is not unpacked.
    EXPECT_EQ(files_in(download_dir()), std::vector<std::string>{kArchive});
    EXPECT_FALSE(fs::exists(runtime()));

    // Second case: the list is fetched but holds only another platform's name, so there is no
    // entry for this file.
    server.serve(release + "sha256sum.txt", sha256_hex(bytes) + "  ollama-linux-arm64.tar.zst\n");
    install(kArchive);
    expect_failure("verificacion SHA-256: la lista publicada no incluye " + kArchive);
    EXPECT_FALSE(fs::exists(runtime()));

    auto no_list = candidate(kArchive);
    // Third case: a candidate with no list URL at all gets its own message, distinct from a list
    // that fails to fetch.
    no_list.digest_list_url.clear();
    install_from({no_list});
    expect_failure("verificacion SHA-256: no hay lista SHA-256 publicada para " + kArchive);
}

TEST_F(Install, ArchiveWithoutTheEngineKeepsTheArchive) {
    // The engine appears only five folders deep, beside a directory named "ollama/"; the run does
    // not accept either of them as the binary.
    publish(kArchive, build_archive({file_entry("lib/ollama/libx.so", "x"), dir_entry("ollama/"),
                                     file_entry("a/b/c/d/e/ollama", fake_engine_script(), 0755)},
                                    ArchiveFormat::TarZstd));
    install(kArchive);
    expect_failure("el archivo no contiene el binario ollama");
    EXPECT_EQ(files_in(download_dir()), std::vector<std::string>{kArchive});
    // The library did land in the runtime, so the binary is looked for only after unpacking, and
    // this failure leaves what was unpacked in place.
    EXPECT_TRUE(fs::exists(runtime() / "lib/ollama/libx.so"));
}

TEST_F(Install, EngineThatDoesNotRunKeepsTheArchive) {
    // A .tgz release whose engine sits at the top level of the archive.
    publish("ollama-darwin.tgz",
            build_archive({file_entry("ollama", fake_engine_script(1), 0644)}, ArchiveFormat::TarGz));
    install("ollama-darwin.tgz");
    // The failure names the runtime path of the binary that was tried.
    expect_failure("binario extraido no ejecuta: " + (runtime() / "ollama").string());
    EXPECT_EQ(files_in(download_dir()), std::vector<std::string>{"ollama-darwin.tgz"});
    auto s = statuses();
    // At least the first download status, the unpacking status and the warning.
    ASSERT_GE(s.size(), 3u);
    // The status just before the warning is the unpacking one, so the failure comes after
    // unpacking and before any start.
    EXPECT_EQ(s[s.size() - 2].message, "Extrayendo Ollama...");
    EXPECT_EQ(s[s.size() - 2].phase, "ollama");
    auto lines = log();
    // The log line just before the failure records the archive and the runtime it was unpacked
    // into.
    EXPECT_EQ(lines[lines.size() - 2], "Extrayendo " + (download_dir() / "ollama-darwin.tgz").string() + " -> " +
                                           runtime().string());
}

TEST_F(Install, HostileArchiveFailsWithNothingWrittenOutside) {
    // runtime/bin/up with target "../.." resolves to the data folder's "ollama" folder, so the
    // archive's bin/up/escaped.txt would land here.
    const fs::path outside = data_dir() / "ollama" / "escaped.txt";
    publish(kArchive, build_archive({file_entry("bin/ollama", fake_engine_script(), 0755),
                                     symlink_entry("bin/up", "../.."), file_entry("bin/up/escaped.txt", "x")},
                                    ArchiveFormat::TarZstd));
    install(kArchive);
    // The message names the offending link and its path inside the archive.
    expect_failure("archivo inseguro: el enlace bin/up apunta fuera de la carpeta del motor");
    EXPECT_FALSE(fs::exists(outside));
    // Not even bin exists in the runtime, so nothing from the refused archive is kept.
    EXPECT_FALSE(fs::exists(runtime() / "bin"));
}

TEST_F(Install, NoCandidateForThisPlatform) {
    // An empty source list fails at once, before any request is made.
    install_from({});
    expect_failure("no hay motor portatil para esta plataforma");
}

// Content-Length 1,000,000 sent in odd pieces: each whole percent reached is
// shown once, rising, the last 100; the user agent is the download's own.
TEST_F(Install, SizedDownloadShowsEachWholePercentOnce) {
    server.serve(release + kArchive, noise(1'000'000), 7777);
    server.serve_status(release + "sha256sum.txt", 404);
    install(kArchive);
    std::vector<int> shown;
    for (const auto& s : statuses()) {
        // Only the percent statuses are looked at; the opening status is skipped.
        if (s.message.rfind("Descargando Ollama (motor de IA) - ", 0) != 0) continue;
        EXPECT_EQ(s.phase, "downloading");
        // The number in the text is the same as the percent field.
        EXPECT_EQ(s.message, "Descargando Ollama (motor de IA) - " + std::to_string(s.percent) + "%");
        shown.push_back(s.percent);
    }
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 100);
    // greater_equal finds the first pair that does not rise; finding none means every value is
    // strictly higher than the one before, so no percent appears twice.
    EXPECT_TRUE(std::adjacent_find(shown.begin(), shown.end(), std::greater_equal<int>()) == shown.end())
        << "strictly rising";
    // One request for each path, and both the archive and the list requests send the same user
    // agent.
    EXPECT_EQ(server.user_agents(release + kArchive), std::vector<std::string>{"Tallyra-HVN portable-ollama"});
    EXPECT_EQ(server.user_agents(release + "sha256sum.txt"), std::vector<std::string>{"Tallyra-HVN portable-ollama"});
}

// Without a size the status shows whole MiB received, with percent -1.
TEST_F(Install, UnsizedDownloadShowsMegabytes) {
    // No Content-Length is sent; the body is 3 MiB and 5 bytes.
    server.serve_unsized(release + kArchive, noise(3 * 1024 * 1024 + 5));
    server.serve_status(release + "sha256sum.txt", 404);
    install(kArchive);
    std::vector<int> mib;
    for (const auto& s : statuses()) {
        // Without a size, no status at all carries a percent sign.
        EXPECT_EQ(s.message.find('%'), std::string::npos);
        const std::string prefix = "Descargando Ollama (motor de IA) - ";
        if (s.message.rfind(prefix, 0) != 0) continue;
        EXPECT_EQ(s.percent, -1);
        // atoi reads the digits that follow the prefix and stops at the space.
        int n = std::atoi(s.message.c_str() + prefix.size());
        EXPECT_EQ(s.message, prefix + std::to_string(n) + " MB...");
        mib.push_back(n);
    }
    ASSERT_FALSE(mib.empty());
    EXPECT_EQ(mib.front(), 1);
    // The body holds three whole MiB, but updates are spaced in time, so the last one shown may be
    // below 3.
    EXPECT_LE(mib.back(), 3);
    EXPECT_TRUE(std::adjacent_find(mib.begin(), mib.end(), std::greater_equal<int>()) == mib.end());
    // A 404 list fails only after the rename, so the whole unsized body is on disk.
    EXPECT_EQ(fs::file_size(download_dir() / kArchive), 3u * 1024 * 1024 + 5);
}

// A zip release goes to `tar -xf`; the system's GNU tar cannot read zip.
TEST_F(Install, ZipReleaseNeedsAZipCapableTar) {
    auto version = orv::platform::run_command({"tar", "--version"});
    // The test runs only where tar is GNU tar, which cannot read zip.
    if (!version || version->out.find("GNU tar") == std::string::npos) GTEST_SKIP() << "this tar reads zip";
    publish("ollama-darwin.zip", build_archive({file_entry("ollama", fake_engine_script(), 0755)}, ArchiveFormat::Zip));
    install("ollama-darwin.zip");
    // The archive is kept, because the failure happens before any unpacking.
    expect_failure("no hay extractor zip");
    EXPECT_EQ(files_in(download_dir()), std::vector<std::string>{"ollama-darwin.zip"});
}

// File-system failures while receiving: the partial file cannot be created,
// cannot be written, or cannot be renamed to the archive.
TEST_F(Install, FileFailuresWhileReceiving) {
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::string message;
    };
    const fs::path partial = download_dir() / "ollama-linux-amd64.tar.partial";
    const fs::path archive = download_dir() / kArchive;
    // Saved so that the file-size limit set by one case is restored for the rest of the process.
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const std::vector<Case> cases = {
        {"partial is a folder", [&] { fs::create_directories(partial); },
         "no se pudo crear descarga: Is a directory"},
        // The partial file is never written through a link (to /dev/full, say):
        // a limit on file sizes makes the write itself fail.
        {"file size limit", [&] {
             ::signal(SIGXFSZ, SIG_IGN);
             // A 64 KiB limit under the 100 KiB body makes a write cross it; with SIGXFSZ ignored,
             // the write fails with EFBIG instead of the process being killed.
             rlimit small{64 * 1024, saved.rlim_max};
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         "escritura descarga: File too large"},
        {"archive path is a folder", [&] { fs::create_directories(archive / "inside"); },
         "no se pudo finalizar descarga: Is a directory"},
    };
    // One body for all cases, larger than the 64 KiB limit.
    server.serve(release + kArchive, noise(100 * 1024));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case begins with an empty download folder, so nothing one case prepared is left for
        // the next.
        fs::remove_all(download_dir());
        fs::create_directories(download_dir());
        c.prepare();
        // The limit is lifted straight after the run, before any assertion can return early or
        // write files.
        install(kArchive);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        expect_failure(c.message);
    }
    // Left by the last case: the failed rename did not remove a folder standing at the archive
    // path.
    EXPECT_TRUE(fs::is_directory(archive / "inside")) << "only a file at the archive path is deleted";

    // A link at the partial file's name is replaced, never written through.
    fs::remove_all(download_dir());
    // Files planted under the user's home folder, with their contents recorded so later changes
    // can be detected.
    PlantedFiles planted(home.root / "user");
    // The partial name is a link to a user file; the run must replace the link, and the user file
    // must keep its contents.
    planted.plant(partial, Planted::LinkToUserFile);
    install(kArchive);
    EXPECT_TRUE(planted.user_files_unchanged());
}
