// Pennaro's download step with the system's `curl` against a release folder on
// loopback HTTPS: the statuses and files of a good download, each way a
// download fails (and what it leaves), curl's exact arguments, and a shutdown
// in the middle of a download.
#include <dirent.h>
#include <unistd.h>

#include <future>

#include "editions/expenses/bootstrap.hpp"
#include "editions/expenses/portable.hpp"
#include "tests/editions/expenses/pennaro_support.hpp"
#include "tests/support/connect_proxy.hpp"

namespace orv::expenses {
namespace {

namespace fs = std::filesystem;
using test::json;
using test::PennaroTest;

// Runs Pennaro's portable engine install against a loopback HTTPS release server that each test
// gets fresh, with paths for the final archive and its `.part` file in the download folder.
// `install()` runs `install_portable_engine` for the fixture's app and data folder. The tests
// cover four things: the statuses and log lines of a good install, each failure and what it leaves
// on disk, the exact arguments curl receives, and a shutdown while curl is still running. Tests
// change `PATH`, `FAKE_CURL_*` and `https_proxy`, so each test sets what it needs before calling
// `install()`.
class Download : public PennaroTest {
protected:
    // A new server per fixture, so the hit counts checked at the end of each test come from that
    // test alone.
    std::unique_ptr<test::TlsRelease> release = release_server();
    const std::string name = launcher::engine_archive_name();
    fs::path archive() const { return download_dir() / name; }
    // Replaces the last extension with `.part`; for `x.tar.zst`, `rfind('.')` finds the dot before
    // `zst` and the result is `x.tar.part`. A name with no dot gives `npos`, and `substr` then
    // keeps the whole name, so `x` becomes `x.part`.
    fs::path part() const { return download_dir() / (name.substr(0, name.rfind('.')) + ".part"); }
    std::string url() const { return release->source(name).url; }

    Result<std::optional<std::string>> install() { return install_portable_engine(*app, data_dir().string()); }
};

TEST_F(Download, DownloadsVerifiesUnpacksAndFindsTheEngine) {
    release->publish(name, test::engine_archive());
    // Left by an interrupted earlier run.
    fs::create_directories(download_dir());
    std::ofstream(archive()) << "stale archive";
    std::ofstream(part()) << "stale part";

    auto installed = install();
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(installed.value());
    const fs::path engine = ollama_dir() / "bin" / "ollama";
    EXPECT_EQ(*installed.value(), engine.string());
    EXPECT_EQ(test::read_text(engine), test::fake_engine_bytes());
    // Masks out every bit but `owner_exec`, so the check passes whatever the other permission bits
    // are.
    EXPECT_EQ(fs::status(engine).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(fs::is_empty(download_dir())) << "neither the archive nor the partial file stays";

    const std::vector<std::string> shown{
        "download|-1|Descargando Ollama (copia portable)...",
        "download|-1|Descargando Ollama con curl...",
        "extract|0|Extrayendo Ollama...",
        "extract|-1|Extrayendo Ollama (1 archivos)...",
        "extract|100|Extrayendo Ollama — 100%",
    };
    // Each entry is phase, percent and message joined by `|`.
    EXPECT_EQ(status_trail(), shown);
    // Each status text is also a log line, in the same order.
    std::vector<std::string> logged;
    // Keeps what follows the last `|`, so `extract|100|Extrayendo Ollama — 100%` gives `Extrayendo
    // Ollama — 100%`.
    for (const auto& s : shown) logged.push_back(s.substr(s.rfind('|') + 1));
    EXPECT_EQ(log(), logged);
    // One hit each for the archive and `sha256sum.txt` shows that each file was fetched once.
    EXPECT_EQ(release->hits(test::TlsRelease::kFolder + name), 1);
    EXPECT_EQ(release->hits(std::string(test::TlsRelease::kFolder) + "sha256sum.txt"), 1);
}

TEST_F(Download, EachFailureIsReportedWithItsCauseAndLeavesNoUnverifiedArchive) {
    const std::string good = test::engine_archive();
    const std::string list_url = release->source(name).digest_list_url;
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string error;     // the step's whole failure text
        bool archive_kept;
    };
    const std::string wrong = test::sha256_hex("something else");
    // The first half of the archive; the "broken archive" case expects the failure after the
    // download and expects this exact content kept at `archive()`.
    std::string cut = good.substr(0, good.size() / 2);
    const std::string no_engine =
        test::build_archive({test::file_entry("a/b/c/d/ollama", "too deep", 0755)}, test::ArchiveFormat::TarZstd);
    // Prefix shared by the download errors; each expected text closes its parenthesis with a
    // trailing `)`.
    const std::string failed = "No se pudo descargar Ollama (" + url() + ": ";
    const std::vector<Case> cases{
        {"curl missing", [&] { platform::env_set("PATH", (home.root / "nothing").string()); },
         failed + "fallaron los descargadores del sistema: no se pudo ejecutar curl: "
                  "No such file or directory (os error 2))",
         false},
        {"HTTP error", [&] { release->serve_status(test::TlsRelease::kFolder + name, 404); },
         failed + "fallaron los descargadores del sistema: curl termino con exit status: 22)", false},
        {"digest mismatch",
         [&] {
             // The cases run in order against one server, so each `arrange` only changes what the
             // case before it left. This call re-serves the good archive that "HTTP error" set to
             // 404, and "not in the list" then relies on that same archive.
             release->serve(test::TlsRelease::kFolder + name, good);
             release->serve_list(wrong + "  ./" + name + "\n");
         },
         failed + "verificacion SHA-256: " + name + " no coincide con la lista publicada (esperado " + wrong +
             ", recibido " + test::sha256_hex(good) + "); archivo eliminado)",
         false},
        {"not in the list", [&] { release->serve_list(wrong + "  ./ollama-windows-amd64.zip\n"); },
         failed + "verificacion SHA-256: la lista publicada no incluye " + name + ")", false},
        {"no list", [&] { release->serve_status(std::string(test::TlsRelease::kFolder) + "sha256sum.txt", 404); },
         failed + "verificacion SHA-256: no se pudo obtener la lista " + list_url + ": HTTP 404)", false},
        {"broken archive", [&] { release->publish(name, cut); }, "", true},
        {"no engine inside", [&] { release->publish(name, no_engine); },
         "El archivo se extrajo en " + ollama_dir().string() + " pero no aparece ollama", false},
    };
    // Every case resets `PATH`, because "curl missing" points it at a folder with no programs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::env_set("PATH", "/usr/bin:/bin");
        // Removes any unpacked copy from an earlier case, so "no engine inside" unpacks into an
        // empty folder.
        fs::remove_all(ollama_dir());
        c.arrange();
        auto installed = install();
        ASSERT_FALSE(installed);
        // An empty expected error marks the broken-archive case. For it, only the start of the
        // message is checked, and it must not be the download prefix, so the failure comes after
        // the download.
        if (c.error.empty()) {
            // `rfind` from position 0 tests whether the string starts with the prefix.
            EXPECT_EQ(installed.error().rfind("No se pudo descargar", 0), std::string::npos) << installed.error();
        } else {
            EXPECT_EQ(installed.error(), c.error);
        }
        EXPECT_FALSE(fs::exists(part()));
        EXPECT_EQ(fs::exists(archive()), c.archive_kept);
        if (c.archive_kept) {
            // The kept archive is the truncated body exactly as served.
            EXPECT_EQ(test::read_text(archive()), cut);
        }
    }
}

// A stand-in `curl` first on PATH: records its arguments, then does what
// FAKE_CURL_MODE says; the cases the real program cannot show.
TEST_F(Download, CurlGetsExactlyItsArgumentsAndWhatItLeavesIsChecked) {
    const fs::path bin = home.root / "fakebin";
    fs::create_directories(bin);
    const fs::path args = home.root / "curl-args.txt";
    // The stub writes one argument per line to `$FAKE_CURL_ARGS`. It then scans the arguments for
    // the value after `--output`; the loop stops before the last argument, which is the URL. Mode
    // `empty` creates an empty output file, and `killed` sends SIGKILL to itself. Any other mode,
    // including `none`, exits 0 without writing a file.
    std::ofstream(bin / "curl") << "#!/bin/sh\n"
                                   "printf '%s\\n' \"$@\" > \"$FAKE_CURL_ARGS\"\n"
                                   "while [ $# -gt 1 ]; do [ \"$1\" = --output ] && out=\"$2\"; shift; done\n"
                                   "case \"$FAKE_CURL_MODE\" in\n"
                                   "  empty) : > \"$out\" ;;\n"
                                   "  killed) kill -9 $$ ;;\n"
                                   "esac\n"
                                   "exit 0\n";
    // `owner_all` includes the execute bit that the shell needs to run the script.
    fs::permissions(bin / "curl", fs::perms::owner_all);
    // `fakebin` comes first on `PATH`, so the stub is found before the system's curl.
    platform::env_set("PATH", bin.string() + ":/usr/bin:/bin");
    platform::env_set("FAKE_CURL_ARGS", args.string());

    const std::string failed = "No se pudo descargar Ollama (" + url() + ": fallaron los descargadores del sistema: ";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"none", part().string() + " no fue creado: No such file or directory (os error 2)"},
        {"empty", part().string() + " quedo vacio"},
        {"killed", "curl termino con signal: 9 (SIGKILL)"},
    };
    // Each mode is a success exit with nothing written, an empty file, or a death by signal; each
    // case maps to the error text the install must report.
    for (const auto& [mode, why] : cases) {
        SCOPED_TRACE(mode);
        platform::env_set("FAKE_CURL_MODE", mode);
        auto installed = install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), failed + why + ")");
        EXPECT_FALSE(fs::exists(part())) << "a failed download leaves no partial file";
        // The argument list is compared whole and in order. `--max-time 21600` is 6 hours (21600 /
        // 3600), `--proto` and `--proto-redir =https` keep curl and its redirects on HTTPS, and
        // the output goes to the `.part` path, not to `archive()`.
        EXPECT_EQ(test::lines_of(test::read_text(args)),
                  (std::vector<std::string>{"--fail", "--location", "--silent", "--show-error", "--proto", "=https",
                                            "--proto-redir", "=https", "--connect-timeout", "30", "--max-time",
                                            "21600", "--retry", "2", "--retry-delay", "2", "--output",
                                            part().string(), url()}));
    }
}

// The pids of this process's children running `name`.
std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        // Non-numeric entries such as `self` parse to 0 and are skipped by the next line.
        pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0) continue;
        std::string stat = test::read_text(e.path() / "stat");
        // `/proc/<pid>/stat` reads as `pid (comm) state ppid ...`. The last `)` is used because
        // the command name may itself contain `)` or spaces.
        auto close = stat.rfind(')');
        auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        // `close + 4` skips `) `, the one-letter state and a space. In `123 (curl) S 456`, `)` is
        // at index 9, and index 13 starts `456`.
        pid_t ppid = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
        if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == name) out.push_back(pid);
    }
    return out;
}

TEST_F(Download, ShutdownDuringTheDownloadKillsCurlDeletesItsFileAndReportsNothing) {
    // 4 MiB (`4 << 20` = 4194304 bytes) served by a stalling server, so curl is still running when
    // shutdown comes.
    release->serve_stalled(test::TlsRelease::kFolder + name, std::string(4 << 20, 'z'));
    // Bootstrap runs on its own thread because it blocks in the download; the test thread calls
    // shutdown meanwhile.
    auto bootstrap = std::async(std::launch::async, [this] {
        bootstrap_thread(*app, test::free_port(), test::free_port(), false);
    });
    // A non-empty `.part` file shows that curl is running and has written data; the wait gives up
    // after 30000 ms.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(part()) && fs::file_size(part()) > 0; }, 30000))
        << "the download never began";
    std::vector<pid_t> curl = children_named("curl");
    // Exactly one curl child, so `curl.front()` is the process that shutdown must kill.
    ASSERT_EQ(curl.size(), 1u);

    // Shutdown returns once the download is stopped: the launcher may end right after.
    launcher::shutdown_app(*app, "prueba");
    EXPECT_FALSE(platform::pid_exists(curl.front()));
    EXPECT_FALSE(fs::exists(part()));
    ASSERT_EQ(bootstrap.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the download held shutdown";
    EXPECT_TRUE(children_named("curl").empty());
    EXPECT_FALSE(fs::exists(archive()));
    // The last status is still the curl one: the stopped download publishes no failure status.
    EXPECT_EQ(statuses().back()["message"], "Descargando Ollama con curl...");
    EXPECT_FALSE(log_has_prefix("Ollama portable no disponible"));
    EXPECT_FALSE(log_has("ollama_done=false; el fallo no se publica como 100%"));
}

// Behind a proxy that only tunnels, with the release's certificate given only
// through CURL_CA_BUNDLE: `curl` and the digest list's client both reach the
// release through the proxy (its host name is known to the proxy alone) and
// both trust that bundle, so the engine is installed.
class DownloadBehindProxy : public PennaroTest {
protected:
    // Clears the proxy variable so that later tests in the same process do not connect through
    // this test's proxy.
    ~DownloadBehindProxy() override { platform::env_unset("https_proxy"); }
};

TEST_F(DownloadBehindProxy, CurlAndTheDigestListTrustAndTunnelAlike) {
    const fs::path tls = home.root / "tls";
    fs::create_directories(tls);
    // The certificate names only `release.orvanta.test`, and only the proxy resolves that name to
    // the server's port.
    test::TlsRelease release(tls, "DNS:release.orvanta.test");
    release.use_host("release.orvanta.test");
    test::ConnectProxy proxy("release.orvanta.test", static_cast<std::uint16_t>(release.port()));
    const std::string name = launcher::engine_archive_name();
    release.publish(name, test::engine_archive());
    // The settings list this release as the only download source.
    app.settings.download_sources = {release.source(name)};
    platform::env_set("CURL_CA_BUNDLE", release.ca_file());
    platform::env_set("https_proxy", proxy.url());

    auto installed = install_portable_engine(*app, data_dir().string());
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_TRUE(installed.value());
    EXPECT_EQ(*installed.value(), (ollama_dir() / "bin" / "ollama").string());
    EXPECT_EQ(release.hits(test::TlsRelease::kFolder + name), 1);
    EXPECT_EQ(release.hits(std::string(test::TlsRelease::kFolder) + "sha256sum.txt"), 1);
    const std::string target = "release.orvanta.test:" + std::to_string(release.port());
    // One CONNECT for curl's archive download and one for the digest list's client. Both have the
    // same `host:port` target, so their order does not affect the check.
    EXPECT_EQ(proxy.requests(), (std::vector<std::string>{target, target}));
}

}  // namespace
}  // namespace orv::expenses
