// Chorvin's portable engine download with the real curl and tar against a
// loopback server: the size probe, the progress, both candidates, the digest
// and entry checks, the zstd fallback, the executable search, and a shutdown
// in the middle of a transfer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include <httplib.h>

#include "editions/brand/download.hpp"
#include "engine/digest.hpp"
#include "tests/editions/brand/brand_support.hpp"
#include "tests/engine/archive_builder.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/disk_figures.hpp"
#include "tests/support/staging_folders.hpp"
#include "tests/support/tls_release.hpp"
#include "tests/engine/hostile_archives.hpp"
#include "tests/engine/staging_archives.hpp"

namespace {

using namespace orv;
using test::BrandWorld;
using test::json;

// Writes the bytes to one scratch file under the temporary home and digests it with the same
// `engine::sha256_file` the launcher's check uses, so a served list always agrees with what that
// check computes. Each call overwrites the same file, so calls must not run at once. `value()`
// throws instead of giving an empty digest if the read fails.
std::string sha256_of(const BrandWorld& w, const std::string& bytes) {
    const std::string path = w.file("digest-input").string();
    platform::replace_file(path, bytes);
    return engine::sha256_file(path).value();
}

// The release's server on loopback: whole files with their size (also after a
// redirect whose own length is 0), files without a size, missing files, and a
// body that trickles until the test ends.
class ReleaseServer {
public:
    ReleaseServer() {
        // The one pattern ".*" sends every path to `handle`, which decides between a route and a
        // 404.
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        // Port 0 is never used: `bind_to_any_port` picks a free one on loopback, so tests can run
        // side by side.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The listen loop runs on its own thread. The constructor returns only once `is_running()`
        // is true, so `url()` can be requested right away.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~ReleaseServer() {
        // `stopping_` is set before `stop()` so that a trickling provider returns false and ends
        // its stream. Otherwise that stream would never finish, and `stop()` and `join()` could
        // wait on it forever.
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Each setter replaces whatever route the path had before (`insert_or_assign`), so a test can
    // publish different bytes at the same path.
    void file(const std::string& path, std::string bytes) { set(path, {Route::Sized, std::move(bytes)}); }
    void unsized(const std::string& path, std::string bytes) { set(path, {Route::Unsized, std::move(bytes)}); }
    void redirect(const std::string& path, const std::string& to) { set(path, {Route::Redirect, to}); }
    void trickle(const std::string& path) { set(path, {Route::Trickle, {}}); }
    // `operator[]` adds a zero entry for a path never requested, so the answer is 0 rather than an
    // error. Only GETs are counted; see `handle`.
    int gets(const std::string& path) {
        std::lock_guard g(lock_);
        return gets_[path];
    }

private:
    // One path's answer: `Sized` sends a Content-Length, `Unsized` streams chunks without one,
    // `Redirect` sends a 302 to `data`, and `Trickle` streams ten bytes at a time with no end.
    struct Route {
        enum Kind { Sized, Unsized, Redirect, Trickle } kind;
        std::string data;  // the bytes, or the redirect's target
    };
    void set(const std::string& path, Route r) {
        std::lock_guard g(lock_);
        routes_.insert_or_assign(path, std::move(r));
    }
    void handle(const httplib::Request& req, httplib::Response& res) {
        // The route is copied out under the lock and the response is built after the lock is
        // released. A `set()` during a long transfer therefore never changes an answer already
        // under way.
        Route r;
        {
            std::lock_guard g(lock_);
            // Only requests whose method is GET raise the count. `gets()` thus counts real
            // transfers of a path, not other requests to it.
            if (req.method == "GET") ++gets_[req.path];
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                res.set_content("no", "text/plain");
                return;
            }
            r = it->second;
        }
        // The bytes go into a shared pointer because the chunked provider below is called after
        // `handle` has returned; the lambda keeps its own reference.
        auto bytes = std::make_shared<std::string>(r.data);
        switch (r.kind) {
            case Route::Sized:
                // `set_content` gives the response a Content-Length equal to the byte count, so
                // the size probe can read a total.
                res.set_content(*bytes, "application/octet-stream");
                return;
            case Route::Redirect:
                // The explicit "Content-Length: 0" means a probe that follows the redirect sees
                // two lengths, 0 and then the real one. Only a probe that takes the last length
                // reports the true size.
                res.status = 302;
                res.set_header("Location", r.data);
                res.set_header("Content-Length", "0");
                return;
            case Route::Unsized:
                // A chunked response carries no Content-Length, so the download cannot know a
                // total. Each call sends at most 64 KiB from `offset`: 150 KiB goes out as 64, 64
                // and 22 KiB, and the next call, with `offset` at the size, ends the stream.
                res.set_chunked_content_provider("application/octet-stream",
                                                 [bytes](size_t offset, httplib::DataSink& sink) {
                                                     if (offset >= bytes->size()) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     size_t n = std::min<size_t>(64 * 1024, bytes->size() - offset);
                                                     return sink.write(bytes->data() + offset, n);
                                                 });
                return;
            case Route::Trickle:
                // Writes ten bytes every 20 ms for as long as the server runs. Returning false
                // once `stopping_` is set aborts the stream, which is how the destructor gets out.
                res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
                    if (stopping_) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return sink.write("0123456789", 10);
                });
                return;
        }
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    // Both maps are read and written from the server's worker threads and the test thread, always
    // under `lock_`.
    std::map<std::string, Route> routes_;
    std::map<std::string, int> gets_;
};

class BrandDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // The launcher starts the engine on port 11434, so a test must not begin while anything
        // else still answers there.
        ASSERT_TRUE(test::wait_until(test::engine_port_quiet, 60000)) << "something serves 11434";
        // The wait for a started engine, shortened fifty times, left it 0.4 s
        // to come up: too little on a loaded machine. A tenth leaves 2 s.
        w.settings.pacing.divisor = 10;
        // An empty scenario is written so that the fake engine, once started, has a scenario file
        // to read.
        w.scenario(json::object());
        // The archive the good sources serve: a bin folder holding the fake engine as bin/ollama
        // with mode 0755, plus an empty lib folder, packed as tar with zstd.
        engine_archive = test::build_archive({test::dir_entry("bin"),
                                              test::file_entry("bin/ollama", test::read_text(test::fake_ollama_path()), 0755),
                                              test::dir_entry("lib")},
                                             test::ArchiveFormat::TarZstd);
    }

    launcher::DownloadSource source(const std::string& path, const std::string& file_name) {
        // Every source points at the same "/sha256sum.txt", so one `digests` call serves the list
        // for all of a test's candidates.
        return {server.url(path), file_name, server.url("/sha256sum.txt")};
    }
    // The digest list: each name with the digest of its bytes.
    void digests(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string list;
        // One line per file, the hex digest, two spaces and then the name, as sha256sum prints
        // them. An empty vector still publishes an empty list rather than leaving the path to 404.
        for (const auto& [name, bytes] : files) list += sha256_of(w, bytes) + "  " + name + "\n";
        server.file("/sha256sum.txt", list);
    }
    std::vector<std::string> download_log() {
        std::vector<std::string> out;
        // Lines beginning "perfil " are dropped so that the expected sequences hold only the
        // download step's own lines. `rfind` with position 0 tests only for that prefix.
        for (const auto& l : w.log())
            if (l.rfind("perfil ", 0) != 0) out.push_back(l);
        return out;
    }
    std::vector<json> progress() {
        std::vector<json> out;
        // Only statuses of phase "download-engine" are kept. The extract and start phases that
        // follow a good download are left out.
        for (const auto& s : w.statuses())
            if (s["phase"] == "download-engine") out.push_back(s);
        return out;
    }
    std::filesystem::path cache(const std::string& name) const { return w.ollama_dir() / "cache" / name; }

    BrandWorld w;
    ReleaseServer server;
    std::string engine_archive;
};

// Neither path has a route, so both GETs get a 404. The expected lines show curl failing with exit
// status 22 for each candidate in turn. The cause of the last failure is repeated in the final
// line and in the warning status.
TEST_F(BrandDownload, BothCandidatesFail) {
    w.settings.download_sources = {source("/gone/a.tar.zst", "ollama-test.tar.zst"),
                                   source("/gone/b.tar.zst", "ollama-test.tar.zst")};
    EXPECT_EQ(brand::download_portable_engine(w.app()), brand::DownloadEnd::Failed);
    const std::string a = server.url("/gone/a.tar.zst"), b = server.url("/gone/b.tar.zst");
    const std::string second = "curl no pudo descargar Ollama (exit status: 22) desde " + b;
    EXPECT_EQ(download_log(),
              (std::vector<std::string>{"Probando archivo portable " + a,
                                        "Descarga fallida (" + a + "): curl no pudo descargar Ollama (exit status: 22) desde " + a,
                                        "Probando archivo portable " + b, "Descarga fallida (" + b + "): " + second,
                                        "No se pudo obtener Ollama portable: " + second}));
    EXPECT_EQ(w.last_status()["phase"], "warning");
    EXPECT_EQ(w.last_status()["message"],
              "No se pudo preparar Ollama (" + second + "). La app abrirá; la IA quedará desconectada.");
    // A percent of -1 is how a status carries no figure; here it marks the warning as not a
    // progress report.
    EXPECT_EQ(w.last_status()["percent"], -1);
    // A failed transfer leaves neither the partial file nor a cached archive behind.
    EXPECT_FALSE(std::filesystem::exists(cache("ollama-test.tar.partial")));
    EXPECT_FALSE(std::filesystem::exists(cache("ollama-test.tar.zst")));
}

TEST_F(BrandDownload, FirstFailsSecondIsUnpackedStartedAndKept) {
    server.file("/release/ollama-test.tar.zst", engine_archive);
    digests({{"ollama-test.tar.zst", engine_archive}});
    w.settings.download_sources = {source("/gone/ollama-test.tar.zst", "ollama-test.tar.zst"),
                                   source("/release/ollama-test.tar.zst", "ollama-test.tar.zst")};
    // The first source 404s and the second serves bytes whose digest is on the list, so the step
    // ends `Answered`, with the engine running.
    EXPECT_EQ(brand::download_portable_engine(w.app()), brand::DownloadEnd::Answered);

    const std::string archive = cache("ollama-test.tar.zst").string();
    const std::string binary = (w.ollama_dir() / "bin" / "ollama").string();
    auto log = download_log();
    const std::vector<std::string> tail = {"Extrayendo " + archive + " en " + w.ollama_dir().string(),
                                           "Binario portable listo: " + binary,
                                           "Iniciando '" + binary + "' serve en 127.0.0.1:11434 (portable=true)"};
    // Earlier log lines depend on the failed first candidate. The search starts at the extraction
    // line, and the next three lines must follow it in that order.
    auto at = std::find(log.begin(), log.end(), tail[0]);
    ASSERT_NE(at, log.end()) << ::testing::PrintToString(log);
    EXPECT_EQ(std::vector<std::string>(at, at + 3), tail);
    // The verified archive stays in the cache byte for byte, while the partial download file is
    // gone.
    EXPECT_EQ(test::read_text(archive), engine_archive);
    EXPECT_FALSE(std::filesystem::exists(cache("ollama-test.tar.partial")));
    ASSERT_TRUE(w.owned());
    // The phases of the step, in order.
    std::vector<std::string> phases;
    for (const auto& s : w.statuses())
        if (phases.empty() || phases.back() != s["phase"]) phases.push_back(s["phase"]);
    EXPECT_EQ(phases, (std::vector<std::string>{"download-engine", "extract", "start"}));
}

// An archive whose declared sizes do not fit on the disk with the margin is
// refused before anything is written, and the next source tried; the archive
// itself is sound and stays in the cache for a start after room was made.
TEST_F(BrandDownload, AnArchiveTooLargeForTheDiskIsKeptAndTheNextSourceTried) {
    // The fake disk reports the engine's size plus 4 MiB free, and the margin is 0. The comparison
    // therefore rests on the archive's declared sizes alone.
    const std::uint64_t mib = 1 << 20;
    const std::uint64_t engine_bytes = std::filesystem::file_size(test::fake_ollama_path());
    w.settings.unpack_room.margin_bytes = 0;
    w.settings.unpack_room.disk = test::disk_with_free_bytes(engine_bytes + 4 * mib);
    // Twice the room the engine leaves, whatever the engine's size in this build.
    const std::uint64_t zeros = engine_bytes + 8 * mib;
    // A sound archive whose "lib/zeros" alone declares 4 MiB more than the disk has free.
    const std::string bomb = test::build_archive(
        {test::file_entry("bin/ollama", "x", 0755), test::file_entry("lib/zeros", std::string(zeros, '\0'))},
        test::ArchiveFormat::TarZstd);
    server.file("/mirror/a.tar.zst", bomb);
    server.file("/mirror/b.tar.zst", engine_archive);
    digests({{"a.tar.zst", bomb}, {"b.tar.zst", engine_archive}});
    w.settings.download_sources = {source("/mirror/a.tar.zst", "a.tar.zst"), source("/mirror/b.tar.zst", "b.tar.zst")};
    // Source a is refused, its archive kept, and source b is unpacked and started, so the step
    // still answers.
    EXPECT_EQ(brand::download_portable_engine(w.app()), brand::DownloadEnd::Answered);

    // The bytes of both files and one block (of one byte here) for each of
    // the folders bin and lib.
    const std::string refused = "Extracción fallida: no cabe en el disco: necesita " +
                                std::to_string((zeros + 1 + 2 + mib - 1) / mib) + " MiB y quedan " +
                                std::to_string((engine_bytes + 4 * mib) / mib) + " MiB libres";
    EXPECT_TRUE(test::any_of_log(w, refused)) << ::testing::PrintToString(w.log());
    // The refusal is about room, not about the archive, so a.tar.zst stays in the cache unchanged.
    EXPECT_EQ(test::read_text(cache("a.tar.zst")), bomb);
    EXPECT_FALSE(std::filesystem::exists(w.ollama_dir() / "lib" / "zeros"));
    // What ended up in the engine folder is b's engine, and nothing of a was written.
    EXPECT_TRUE(test::read_text(w.ollama_dir() / "bin" / "ollama") == test::read_text(test::fake_ollama_path()));
    ASSERT_TRUE(w.owned());
}

TEST_F(BrandDownload, AnArchiveTheDigestListDoesNotVouchForIsDeleted) {
    std::string tampered = engine_archive;
    // XOR with 0x55 always changes the byte, so the tampered bytes are certain to differ from the
    // listed digest.
    tampered[tampered.size() / 2] ^= 0x55;
    server.file("/mirror/a.tar.zst", tampered);
    server.file("/mirror/b.tar.zst", engine_archive);
    // Only a's true digest is listed. a fails because its bytes do not match, and b fails because
    // the list does not name it.
    digests({{"a.tar.zst", engine_archive}});
    w.settings.download_sources = {source("/mirror/a.tar.zst", "a.tar.zst"), source("/mirror/b.tar.zst", "b.tar.zst")};
    EXPECT_EQ(brand::download_portable_engine(w.app()), brand::DownloadEnd::Failed);

    const std::string a = server.url("/mirror/a.tar.zst"), b = server.url("/mirror/b.tar.zst");
    // A failure line matches when it starts with the failure prefix for that URL and the SHA-256
    // check, and contains `text` anywhere after that.
    auto failed_with = [&](const std::string& url, const std::string& text) {
        for (const auto& l : w.log())
            if (l.rfind("Descarga fallida (" + url + "): verificacion SHA-256: ", 0) == 0 &&
                l.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(failed_with(a, "a.tar.zst no coincide con la lista publicada")) << ::testing::PrintToString(w.log());
    EXPECT_TRUE(failed_with(b, "la lista publicada no incluye b.tar.zst")) << ::testing::PrintToString(w.log());
    // Neither was kept, unpacked or run.
    EXPECT_FALSE(std::filesystem::exists(cache("a.tar.zst")));
    EXPECT_FALSE(std::filesystem::exists(cache("b.tar.zst")));
    EXPECT_FALSE(std::filesystem::exists(w.ollama_dir() / "bin"));
    EXPECT_FALSE(test::any_of_log(w, "Extrayendo "));
}

TEST_F(BrandDownload, SizeProbeFollowsRedirectsAndTheLastLengthCounts) {
    server.file("/release/ollama-test.tar.zst", engine_archive);
    // The source's path answers with a redirect of length 0. The total must come from the real
    // file at the redirect's target.
    server.redirect("/latest/ollama-test.tar.zst", "/release/ollama-test.tar.zst");
    digests({{"ollama-test.tar.zst", engine_archive}});
    w.settings.download_sources = {source("/latest/ollama-test.tar.zst", "ollama-test.tar.zst")};
    EXPECT_EQ(brand::download_portable_engine(w.app()), brand::DownloadEnd::Answered);

    auto shown = progress();
    ASSERT_GE(shown.size(), 3u);
    // The first status names the file at 0 percent. The second, worded as a percentage, shows that
    // the probe did find a total; without one it would count bytes.
    EXPECT_EQ(shown.front()["message"], "Descargando Ollama (ollama-test.tar.zst)…");
    EXPECT_EQ(shown.front()["percent"], 0);
    EXPECT_EQ(shown[1]["message"], "Descargando Ollama — 0%");
    EXPECT_EQ(shown.back()["message"], "Descargando Ollama — 100%");
    EXPECT_EQ(shown.back()["percent"], 100);
    // No status in the run falls back to -1, so the total was known from the start.
    for (const auto& s : shown) EXPECT_GE(s["percent"].get<int>(), 0) << s.dump();
}

TEST_F(BrandDownload, WithoutALengthProgressCountsBytesAndEndsAtHundred) {
    // Chunked with no Content-Length, so the probe finds no total.
    server.unsized("/release/ollama-test.tar.zst", engine_archive);
    digests({{"ollama-test.tar.zst", engine_archive}});
    w.settings.download_sources = {source("/release/ollama-test.tar.zst", "ollama-test.tar.zst")};
    EXPECT_EQ(brand::download_portable_engine(w.app()), brand::DownloadEnd::Answered);

    auto shown = progress();
    ASSERT_GE(shown.size(), 3u);
    // Without a total, the progress reports the byte count with percent -1.
    EXPECT_EQ(shown[1]["message"], "Descargando Ollama (0 bytes)…");
    EXPECT_EQ(shown[1]["percent"], -1);
    EXPECT_EQ(shown.back()["message"], "Descargando Ollama — 100%");
    EXPECT_EQ(shown.back()["percent"], 100);
    // The status just before the last still has -1. The closing 100 % therefore comes from the
    // transfer's end, not from a computed share.
    EXPECT_EQ(shown[shown.size() - 2]["percent"], -1);
}

TEST(BrandSizeProbe, HeadersTable) {
    struct Row {
        std::string headers;
        std::optional<std::uint64_t> total;
    } rows[] = {
        {"HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: /x\r\n\r\nHTTP/1.1 200 OK\r\ncontent-LENGTH: 1234\r\n\r\n",
         1234},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", std::nullopt},
        {"Content-Length: +77\nContent-Length: junk\n", 77},
        {"Content-Length: 5:6\n", 5},
        {"Content-Length:   42   ", 42},
        {"Content-Length: -1\n", std::nullopt},
        {"X-Content-Length: 9\n", std::nullopt},
        {"Content-Length: 18446744073709551616\n", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(brand::probed_total(r.headers), r.total) << r.headers;
}

TEST(BrandProgress, PercentOrBytes) {
    BrandWorld w;
    // 50 of 200 gives 25 %, and 500 of 200 is capped at 100 %.
    brand::report_download_progress(w.app(), 50, 200);
    brand::report_download_progress(w.app(), 500, 200);
    // A total of 0 is handled like a missing total: a byte count with percent -1, with no division
    // by zero.
    brand::report_download_progress(w.app(), 7, 0);
    brand::report_download_progress(w.app(), 7, std::nullopt);
    // The largest 64-bit value over itself must still give 100. Multiplying 2^64-1 by 100 in 64
    // bits would wrap, so this row pins that case.
    brand::report_download_progress(w.app(), 18446744073709551615ull, 18446744073709551615ull);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& s : w.statuses()) got.emplace_back(s["message"], s["percent"]);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"Descargando Ollama — 25%", 25},
                                                            {"Descargando Ollama — 100%", 100},
                                                            {"Descargando Ollama (7 bytes)…", -1},
                                                            {"Descargando Ollama (7 bytes)…", -1},
                                                            {"Descargando Ollama — 100%", 100}}));
}

TEST_F(BrandDownload, SkippedInstallerNames) {
    // Names ending in .exe and .MSI (matched in any letter case, as "MSI" shows) are installers,
    // not portable archives. Each is announced in the log and then passed over.
    w.settings.download_sources = {source("/x", "OllamaSetup.exe"), source("/y", "ollama.MSI")};
    EXPECT_EQ(brand::download_portable_engine(w.app()), brand::DownloadEnd::Failed);
    EXPECT_EQ(download_log(), (std::vector<std::string>{"Probando archivo portable " + server.url("/x"),
                                                        "Probando archivo portable " + server.url("/y"),
                                                        "No se pudo obtener Ollama portable: no se encontró un archivo portable de Ollama"}));
    // Skipped names are never requested from the server.
    EXPECT_EQ(server.gets("/x") + server.gets("/y"), 0);
}

// A tar that cannot read a compressed file by itself (it fails on any file
// name) but unpacks its standard input, first on PATH.
struct FailingTar {
    std::filesystem::path record;
    // The shim logs its arguments, one line per call, to tar-calls.txt. It hands off to the real
    // tar only when the second argument is "-" (reading standard input); any other call exits 2.
    explicit FailingTar(const BrandWorld& w) : record(w.file("tar-calls.txt")) {
        const auto dir = w.file("shims");
        std::filesystem::create_directories(dir);
        platform::replace_file((dir / "tar").string(), "#!/bin/sh\necho \"$*\" >> '" + record.string() +
                                                         "'\n[ \"$2\" = - ] && exec /usr/bin/tar \"$@\"\nexit 2\n");
        ::chmod((dir / "tar").c_str(), 0755);
        // The shim folder goes first on PATH so the launcher finds this tar before /usr/bin/tar.
        platform::env_set("PATH", dir.string() + ":/usr/bin:/bin");
    }
    std::vector<std::string> calls() const { return test::lines_of(test::read_text(record)); }
};

TEST_F(BrandDownload, ZstdFallbackWhenTarCannotReadTheArchive) {
    // The file tar is asked to read exits 2, so only the zstd-to-stdin path can unpack the
    // archive.
    FailingTar tar(w);
    const std::string archive = w.file("ollama-test.tar.zst").string();
    platform::replace_file(archive, engine_archive);
    const std::string dest = w.ollama_dir().string();
    EXPECT_TRUE(brand::unpack_engine_archive(w.app(), archive, dest));
    const std::string keep = " --no-same-owner --no-same-permissions -C ";
    std::vector<std::string> calls = tar.calls();
    // The staging folder's name differs on each run, so `with_staging_named` replaces it with
    // "<staging>" in each recorded call.
    for (auto& call : calls) call = test::with_staging_named(call, dest);
    // First "tar -xf ARCHIVE", which the shim refuses, then "tar -xf -" fed by zstd. Both keep
    // neither owner nor permissions and extract into staging.
    EXPECT_EQ(calls, (std::vector<std::string>{"-xf " + archive + keep + "<staging>", "-xf -" + keep + "<staging>"}));
    EXPECT_EQ(test::read_text(w.ollama_dir() / "bin" / "ollama"), test::read_text(test::fake_ollama_path()));
    EXPECT_EQ(w.last_status()["phase"], "extract");
    EXPECT_EQ(w.last_status()["message"], "Extrayendo Ollama…");
}

// Same refusing tar, but a .tgz name: the zstd fallback is not tried.
TEST_F(BrandDownload, NoFallbackForAGzipArchive) {
    FailingTar tar(w);
    const std::string archive = w.file("ollama-darwin.tgz").string();
    platform::replace_file(archive, test::build_archive({test::file_entry("ollama", "x")}, test::ArchiveFormat::TarGz));
    auto unpacked = brand::unpack_engine_archive(w.app(), archive, w.ollama_dir().string());
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error(), "no se pudo extraer " + archive + ", (tar/zstd no disponibles o archivo dañado)");
    // One recorded call: the failed `tar -xf` and nothing after it.
    EXPECT_EQ(tar.calls().size(), 1u);
}

// One clean unpacking per attempt: when `tar -xf` fails, `zstd -d -c | tar
// -xf -` starts in a fresh, empty staging folder, and counts only when zstd
// and tar both succeeded. A release that tar takes only over its own
// leftovers, and a zstd that fails after giving tar all its data, are
// refused, the earlier copy and the launcher's files staying as they were; a
// first pass that leaves a file behind leaves it out of the copy.
TEST_F(BrandDownload, TheFallbackStartsOverEmptyAndCountsOnlyWhenZstdAndTarBothSucceed) {
    // Each case starts from a folder holding an "earlier engine" and owned.pid "77\n". It puts its
    // own tool first on PATH and restores PATH right after the call, so the shims never reach the
    // checks that follow.
    const std::string engine = test::read_text(test::fake_ollama_path());
    const auto listing = w.file("fallback-folder.txt");
    struct Case {
        const char* what;
        std::string archive;
        const char* tool;  // stands in first on PATH; none for nullptr
        std::string script;
        bool unpacks;
    };
    // The first case uses no shim, only a release built to fail one clean pass. The second uses a
    // zstd shim and the third a tar shim, whose helpers write the listing file.
    const std::vector<Case> cases = {
        {"a release one clean pass fails on", test::relinking_release(engine), nullptr, "", false},
        {"a zstd that fails after its data", engine_archive, "zstd", test::zstd_failing_after_its_data(), false},
        {"a first pass that leaves a file", engine_archive, "tar",
         test::tar_leaving_a_file_on_its_first_pass(listing.string()), true},
    };
    const auto dest = w.ollama_dir();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dest);
        std::filesystem::remove(listing);
        std::filesystem::create_directories(dest / "bin");
        (void)platform::replace_file((dest / "bin" / "ollama").string(), "earlier engine");
        (void)platform::replace_file((dest / "owned.pid").string(), "77\n");
        // Each case gets its own tool folder, named after its description, so an earlier case's
        // shim cannot linger on PATH.
        const auto tools = w.file("tools") / c.what;
        std::filesystem::create_directories(tools);
        if (c.tool) {
            (void)platform::replace_file((tools / c.tool).string(), c.script);
            ::chmod((tools / c.tool).c_str(), 0755);
        }
        const std::string archive = w.file("ollama-test.tar.zst").string();
        (void)platform::replace_file(archive, c.archive);
        platform::env_set("PATH", tools.string() + ":/usr/bin:/bin");
        auto unpacked = brand::unpack_engine_archive(w.app(), archive, dest.string());
        platform::env_set("PATH", "/usr/bin:/bin");
        // Whatever the outcome, no staging folder is left behind, and the launcher's owned.pid
        // keeps its content.
        EXPECT_EQ(test::staging_folders(dest), std::set<std::string>{});
        EXPECT_EQ(test::read_text(dest / "owned.pid"), "77\n");
        if (!c.unpacks) {
            ASSERT_FALSE(unpacked);
            EXPECT_EQ(unpacked.error(), "no se pudo extraer " + archive + ", (tar/zstd no disponibles o archivo dañado)");
            EXPECT_EQ(test::read_text(dest / "bin" / "ollama"), "earlier engine");
            // `symlink_status` makes even a dangling link named a count as present, so nothing at
            // all may exist there.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest / "a")));
            continue;
        }
        ASSERT_TRUE(unpacked) << unpacked.error();
        // The listing comes from the tar shim's fallback pass. Its absence would mean the fallback
        // never ran, and any content would mean its folder was not empty.
        ASSERT_TRUE(std::filesystem::exists(listing)) << "the fallback did not run";
        EXPECT_EQ(test::read_text(listing), "") << "the fallback's folder was not empty";
        EXPECT_EQ(test::read_text(dest / "bin" / "ollama"), engine);
        // A file left by the first pass must not reach the final copy.
        EXPECT_FALSE(std::filesystem::exists(dest / "planted"));
    }
}

TEST_F(BrandDownload, EntriesLeavingTheFolderAreNeverUnpacked) {
    // An entry whose path climbs out of the engine folder with "..". The archive is still
    // well-formed and its digest is listed, so only the entry check can stop it.
    const std::string hostile =
        test::build_archive({test::file_entry("bin/ollama", "x", 0755), test::file_entry("../escaped", "x")},
                            test::ArchiveFormat::TarZstd);
    server.file("/release/ollama-test.tar.zst", hostile);
    digests({{"ollama-test.tar.zst", hostile}});
    w.settings.download_sources = {source("/release/ollama-test.tar.zst", "ollama-test.tar.zst")};
    EXPECT_EQ(brand::download_portable_engine(w.app()), brand::DownloadEnd::Failed);
    EXPECT_TRUE(w.log_has("Extracción fallida: archivo inseguro: la entrada ../escaped sale de la carpeta del motor"))
        << ::testing::PrintToString(w.log());
    // data_dir is the engine folder's parent, exactly where "../escaped" would have landed.
    EXPECT_FALSE(std::filesystem::exists(w.data_dir() / "escaped"));
    EXPECT_FALSE(std::filesystem::exists(w.ollama_dir() / "bin"));
    // The refused archive is removed from the cache as well, not only left unextracted.
    EXPECT_FALSE(std::filesystem::exists(cache("ollama-test.tar.zst")));
}

// The archives every product refuses, and those that would reach the
// launcher's own files beside the engine: refused before tar runs, the
// archive removed, the folder's files as they were.
TEST_F(BrandDownload, HostileArchivesAreRefusedAndWriteNothing) {
    // The shared hostile cases, plus three aimed at this launcher's own files in the engine
    // folder: a pipe over active_model.txt, a file over owned.pid, and a link into the archive
    // cache.
    auto cases = test::hostile_archives(test::read_text(test::fake_ollama_path()));
    cases.push_back({"a pipe over the model file", {test::fifo_entry("active_model.txt")},
                     "archivo inseguro: la entrada active_model.txt no es un archivo, una carpeta ni un enlace"});
    cases.push_back({"a file over the ownership file", {test::file_entry("owned.pid", "1")},
                     "archivo inseguro: la entrada owned.pid pisa un archivo del lanzador"});
    cases.push_back({"a link into the archive cache", {test::symlink_entry("c", "cache/ollama-test.tar.zst")},
                     "archivo inseguro: el enlace c apunta a un archivo del lanzador"});
    const auto dest = w.ollama_dir();
    // The folder is given models, owned.pid and active_model.txt first, so there are launcher
    // files for the archives to reach.
    std::filesystem::create_directories(dest / "models");
    (void)platform::replace_file((dest / "owned.pid").string(), "77\n");
    (void)platform::replace_file((dest / "active_model.txt").string(), "llama3.2:3b\n");
    auto listing = [&] {
        std::vector<std::string> out;
        for (auto it = std::filesystem::recursive_directory_iterator(dest);
             it != std::filesystem::recursive_directory_iterator(); ++it)
            out.push_back(it->path().string());
        // Sorted, so that directory iteration order does not affect the comparison.
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto before = listing();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string archive = w.file("ollama-test.tar.zst").string();
        (void)platform::replace_file(archive, test::build_archive(c.entries, c.format));
        auto unpacked = brand::unpack_engine_archive(w.app(), archive, dest.string());
        // Every case is refused, and a cpio archive fails as unreadable rather than with a
        // specific entry message.
        ASSERT_FALSE(unpacked);
        if (c.format == test::ArchiveFormat::CpioZstd) {
            // Read as tar reads it, a cpio archive is no archive at all.
            EXPECT_EQ(unpacked.error().rfind("archivo no legible: ", 0), 0u) << unpacked.error();
        } else {
            EXPECT_EQ(unpacked.error(), c.message);
        }
        // After each refusal the archive file is gone and the folder's listing is exactly what it
        // was before any case ran.
        EXPECT_FALSE(std::filesystem::exists(archive));
        EXPECT_EQ(listing(), before);
        EXPECT_EQ(test::read_text(dest / "active_model.txt"), "llama3.2:3b\n");
    }
}

// A tar that writes more than the archive holds: what it left is checked on
// disk, and the copy goes as a refused archive does (the archive removed, the
// next source tried), the launcher's files kept.
TEST_F(BrandDownload, WhatTarLeftIsCheckedOnDiskAndAnUnsoundCopyIsRemoved) {
    const auto dir = w.file("shims");
    std::filesystem::create_directories(dir);
    // The shim runs the real tar and, if that succeeds, makes a FIFO under "$6". For the call
    // shape "-xf ARCHIVE --no-same-owner --no-same-permissions -C DIR", the sixth argument is DIR,
    // the staging folder.
    platform::replace_file((dir / "tar").string(),
                           "#!/bin/sh\n/usr/bin/tar \"$@\" || exit $?\nmkfifo \"$6/lib/pipe\"\n");
    ::chmod((dir / "tar").c_str(), 0755);
    platform::env_set("PATH", dir.string() + ":/usr/bin:/bin");
    const auto dest = w.ollama_dir();
    std::filesystem::create_directories(dest / "models");
    (void)platform::replace_file((dest / "owned.pid").string(), "77\n");
    const std::string archive = w.file("ollama-test.tar.zst").string();
    platform::replace_file(archive, engine_archive);

    auto unpacked = brand::unpack_engine_archive(w.app(), archive, dest.string());
    platform::env_set("PATH", "/usr/bin:/bin");
    ASSERT_FALSE(unpacked);
    // The archive's entries passed, but the check of what is on disk after tar finds the FIFO, and
    // the copy is rejected.
    EXPECT_EQ(unpacked.error(), "copia insegura: lib/pipe es un FIFO");
    EXPECT_TRUE(w.log_has("Copia de Ollama rechazada tras extraer: lib/pipe es un FIFO; copia eliminada"))
        << ::testing::PrintToString(w.log());
    EXPECT_FALSE(std::filesystem::exists(archive));
    // Neither lib (not even as a link) nor bin survives, while models and owned.pid, which were
    // there before, remain.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dest / "lib")));
    EXPECT_FALSE(std::filesystem::exists(dest / "bin"));
    EXPECT_EQ(test::staging_folders(dest), std::set<std::string>{});
    EXPECT_TRUE(std::filesystem::is_directory(dest / "models"));
    EXPECT_EQ(test::read_text(dest / "owned.pid"), "77\n");
}

// A tar that writes more bytes than the archive's files declare: the copy
// goes as a refused archive does, with the declared figure in its cause.
TEST_F(BrandDownload, ACopyLargerThanTheArchiveDeclaresIsRefused) {
    const auto dir = w.file("shims");
    std::filesystem::create_directories(dir);
    // Appends 5000 zero bytes to bin/ollama after a successful extraction, so the copy on disk
    // outgrows what the archive declared.
    platform::replace_file((dir / "tar").string(),
                           "#!/bin/sh\n/usr/bin/tar \"$@\" || exit $?\nhead -c 5000 /dev/zero >> \"$6/bin/ollama\"\n");
    ::chmod((dir / "tar").c_str(), 0755);
    platform::env_set("PATH", dir.string() + ":/usr/bin:/bin");
    const auto dest = w.ollama_dir();
    const std::string archive = w.file("ollama-test.tar.zst").string();
    platform::replace_file(archive, engine_archive);

    auto unpacked = brand::unpack_engine_archive(w.app(), archive, dest.string());
    platform::env_set("PATH", "/usr/bin:/bin");
    ASSERT_FALSE(unpacked);
    // The expected figure is the fake engine's size, because bin/ollama is the only file in
    // `engine_archive`.
    const auto declared = std::filesystem::file_size(test::fake_ollama_path());
    EXPECT_EQ(unpacked.error(),
              "copia insegura: la copia escrita pasa de los " + std::to_string(declared) + " bytes declarados");
    EXPECT_FALSE(std::filesystem::exists(archive));
    EXPECT_FALSE(std::filesystem::exists(dest / "bin"));
    EXPECT_EQ(test::staging_folders(dest), std::set<std::string>{});
}

// Setgid and sticky folders are unpacked by tar without those bits.
TEST_F(BrandDownload, SpecialBitsOnFoldersAreDropped) {
    std::vector<test::ArchiveEntry> entries{test::dir_entry("lib/"), test::dir_entry("lib/ollama/"),
                                            test::dir_entry("tmp/"),
                                            test::file_entry("bin/ollama", "x", 0755)};
    // 02755 sets the setgid bit and 01777 the sticky bit.
    entries[1].mode = 02755;
    entries[2].mode = 01777;
    const std::string archive = w.file("ollama-test.tar.zst").string();
    platform::replace_file(archive, test::build_archive(entries, test::ArchiveFormat::TarZstd));
    auto unpacked = brand::unpack_engine_archive(w.app(), archive, w.ollama_dir().string());
    ASSERT_TRUE(unpacked) << unpacked.error();
    for (const char* folder : {"lib/ollama", "tmp"}) {
        struct stat st {};
        ASSERT_EQ(::stat((w.ollama_dir() / folder).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The bits above the permission bits (setuid, setgid and sticky) must all be clear after
        // unpacking.
        EXPECT_EQ(st.st_mode & 07000, 0u) << folder;
    }
}

TEST_F(BrandDownload, ShutdownKillsTheTransferAndShowsNoFailure) {
    // This transfer never ends by itself. The second source must never be reached, because a
    // shutdown is not a failure that moves on to the next candidate.
    server.trickle("/slow/ollama-test.tar.zst");
    digests({});
    w.settings.download_sources = {source("/slow/ollama-test.tar.zst", "ollama-test.tar.zst"),
                                   source("/never/ollama-test.tar.zst", "ollama-test.tar.zst")};
    // -1 means the step has not returned yet. The value is atomic because the step thread writes
    // it while the test thread polls it.
    std::atomic<int> end{-1};
    std::thread step([&] { end = static_cast<int>(brand::download_portable_engine(w.app())); });
    // Joins the step thread even when an ASSERT below returns early. Otherwise a still-joinable
    // `std::thread` would be destroyed and call `std::terminate`.
    struct Joined {
        std::thread& t;
        ~Joined() {
            if (t.joinable()) t.join();
        }
    } joined{step};
    ASSERT_TRUE(test::wait_until([&] {
        std::error_code ec;
        // With the `error_code` overload, a file that does not exist yet yields the largest
        // `uintmax_t` instead of throwing, which is why `!ec` is checked too.
        return std::filesystem::file_size(cache("ollama-test.tar.partial"), ec) > 0 && !ec;
    })) << ::testing::PrintToString(w.log());
    std::set<pid_t> running;
    {
        std::lock_guard g(w->tools.lock);
        running = w->tools.value;
    }
    // Exactly one helper process, the transfer, is recorded as running while the bytes arrive.
    ASSERT_EQ(running.size(), 1u);

    // Stopping the services must kill that process and make the step return `Stopped`, with no
    // failure text in the log and the last status still the download's.
    brand::shutdown_services(w.app());
    ASSERT_TRUE(test::wait_until([&] { return end >= 0; }));
    EXPECT_EQ(end, static_cast<int>(brand::DownloadEnd::Stopped));
    EXPECT_FALSE(platform::pid_exists(*running.begin()));
    EXPECT_TRUE(w->tools.value.empty());
    EXPECT_FALSE(test::any_of_log(w, "Descarga fallida"));
    EXPECT_FALSE(test::any_of_log(w, "No se pudo obtener"));
    EXPECT_EQ(w.last_status()["phase"], "download-engine");
    EXPECT_EQ(server.gets("/never/ollama-test.tar.zst"), 0);
}

TEST(BrandExecutableSearch, OrderSkippedFoldersAndDepth) {
    struct Row {
        const char* what;
        // Each path is relative to the search root; a trailing "/" creates a folder instead of a
        // file.
        std::vector<std::string> files;  // below the root; a trailing "/" makes a folder
        std::optional<std::string> found;
    } rows[] = {
        {"bin/ollama before a top-level one", {"ollama", "bin/ollama"}, "bin/ollama"},
        {"the top-level file", {"ollama", "other/ollama"}, "ollama"},
        {"a folder named ollama holding bin/ollama", {"ollama/bin/ollama", "ollama/ollama"}, "ollama/bin/ollama"},
        {"a folder named ollama holding ollama", {"ollama/ollama"}, "ollama/ollama"},
        {"letter case counts", {"Ollama", "x/OLLAMA"}, std::nullopt},
        {"models, logs and cache are not searched", {"models/ollama", "logs/ollama", "cache/ollama"}, std::nullopt},
        {"four levels below are searched", {"a/b/c/d/ollama"}, "a/b/c/d/ollama"},
        {"five levels below are not", {"a/b/c/d/e/ollama"}, std::nullopt},
        {"files of a folder before its sub-folders", {"p/q/ollama", "p/ollama"}, "p/ollama"},
        {"a folder named ollama is not the executable", {"x/ollama/"}, std::nullopt},
    };
    // Each row gets its own world and root, so files from one row never affect the next.
    for (const auto& r : rows) {
        BrandWorld w;
        const auto root = w.file("root");
        std::filesystem::create_directories(root);
        for (const auto& f : r.files) {
            const auto p = root / f;
            if (f.back() == '/') {
                std::filesystem::create_directories(p);
            } else {
                std::filesystem::create_directories(p.parent_path());
                platform::replace_file(p.string(), "x");
            }
        }
        // The expected result is the absolute path under root, or none when the row expects
        // nothing.
        auto found = brand::find_ollama_binary(root.string());
        EXPECT_EQ(found, r.found ? std::optional<std::string>((root / *r.found).string()) : std::nullopt) << r.what;
    }
    BrandWorld w;
    // A root that does not exist gives no result rather than an error.
    EXPECT_FALSE(brand::find_ollama_binary(w.file("missing").string()));
    // A link named ollama to a file counts: the search follows links.
    const auto root = w.file("linked");
    std::filesystem::create_directories(root / "sub");
    platform::replace_file((root / "engine").string(), "x");
    // sub/ollama is a symbolic link to a regular file. It is returned as the link's own path, not
    // its target.
    std::filesystem::create_symlink(root / "engine", root / "sub" / "ollama");
    EXPECT_EQ(brand::find_ollama_binary(root.string()), (root / "sub" / "ollama").string());
}

// Behind a proxy that only tunnels, with the release's certificate given only
// through CURL_CA_BUNDLE: `curl` and the digest list's client both reach the
// release through the proxy (its host name is known to the proxy alone) and
// both trust that bundle, so the engine is installed and started.
TEST_F(BrandDownload, CurlAndTheDigestListTrustAndTunnelAlike) {
    const std::filesystem::path tls = w.file("tls");
    std::filesystem::create_directories(tls);
    // An HTTPS release whose certificate is for release.orvanta.test. Only the proxy resolves that
    // name, so a direct connection cannot reach it.
    test::TlsRelease release(tls, "DNS:release.orvanta.test");
    release.use_host("release.orvanta.test");
    test::ConnectProxy proxy("release.orvanta.test", static_cast<std::uint16_t>(release.port()));
    release.publish("ollama-test.tar.zst", engine_archive);
    w.settings.download_sources = {release.source("ollama-test.tar.zst")};
    // The CA file and the proxy are given only through the environment and are unset right after
    // the call, so later tests start without them.
    platform::env_set("CURL_CA_BUNDLE", release.ca_file());
    platform::env_set("https_proxy", proxy.url());
    const brand::DownloadEnd end = brand::download_portable_engine(w.app());
    platform::env_unset("CURL_CA_BUNDLE");
    platform::env_unset("https_proxy");

    EXPECT_EQ(end, brand::DownloadEnd::Answered) << ::testing::PrintToString(download_log());
    EXPECT_TRUE(w.owned());
    // The digest list was fetched through the same route once.
    EXPECT_EQ(release.hits(std::string(test::TlsRelease::kFolder) + "sha256sum.txt"), 1);
    // The size probe, the download and the digest list.
    const std::string target = "release.orvanta.test:" + std::to_string(release.port());
    // The proxy saw three CONNECT requests, one for each of the three fetches, all to the
    // release's host and port.
    EXPECT_EQ(proxy.requests(), (std::vector<std::string>{target, target, target}));
}

}  // namespace
