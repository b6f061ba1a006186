// Pure pieces of the portable download: names, sizes, progress, digests,
// the platform's candidates and the extractor runner.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/digest.hpp"
#include "engine/download.hpp"
#include "engine/portable.hpp"
#include "launcher/product.hpp"
#include "tests/support/temp_home.hpp"

using namespace orv::engine;
using Clock = std::chrono::steady_clock;

// Each single quote becomes the sequence quote, backslash, quote, quote; nothing else changes and
// no outer quotes are added, so the result is meant to sit inside single quotes, where $,
// backquote, double quote and backslash need no escape.
TEST(QuoteForShell, ReplacesEverySingleQuoteOnly) {
    EXPECT_EQ(quote_for_shell(""), "");
    EXPECT_EQ(quote_for_shell("/home/ana/x y"), "/home/ana/x y");
    EXPECT_EQ(quote_for_shell("O'Brien"), "O'\\''Brien");
    // Each of the two quotes is replaced on its own: two copies of the four-character sequence.
    EXPECT_EQ(quote_for_shell("''"), "'\\'''\\''");
    EXPECT_EQ(quote_for_shell("a\"$b`c\\"), "a\"$b`c\\");
}

// Only the last extension is replaced, and a name with no extension gets ".partial" added.
TEST(PartialName, ReplacesTheLastExtension) {
    EXPECT_EQ(partial_name("ollama-darwin.tgz"), "ollama-darwin.partial");
    EXPECT_EQ(partial_name("ollama-linux-amd64.tar.zst"), "ollama-linux-amd64.tar.partial");
    EXPECT_EQ(partial_name("ollama"), "ollama.partial");
    // A leading dot does not count as an extension, so nothing is cut.
    EXPECT_EQ(partial_name(".hidden"), ".hidden.partial");
}

// Anything other than plain decimal digits that fit in 64 bits gives 0, the same value that means
// "no size" to DownloadProgress.
TEST(ContentLength, OnlyAnUnsignedDecimalCounts) {
    EXPECT_EQ(parse_content_length("1000000"), 1000000u);
    EXPECT_EQ(parse_content_length("0"), 0u);
    EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ull);
    // One more than the largest 64-bit value overflows, so it gives 0 rather than wrapping round.
    EXPECT_EQ(parse_content_length("18446744073709551616"), 0u);  // does not fit
    EXPECT_EQ(parse_content_length(""), 0u);
    EXPECT_EQ(parse_content_length("-5"), 0u);
    EXPECT_EQ(parse_content_length("12abc"), 0u);
    EXPECT_EQ(parse_content_length("1.5"), 0u);
}

// Every whole percent reached after a read is shown once, rising, ending at 100,
// whatever the sizes of the reads.
TEST(DownloadProgress, KnownSizePublishesEachWholePercentOnce) {
    // Each pattern is repeated cyclically until the total is reached.
    const std::vector<std::vector<std::uint64_t>> read_patterns = {
        {65536},                 // steady 64 KiB reads
        {1, 9999, 1, 30000, 7},  // tiny and irregular
        {1000000},               // one read
        {123457, 1},
    };
    for (const auto& pattern : read_patterns) {
        DownloadProgress p;
        p.total = 1000000;
        std::uint64_t received = 0;
        std::vector<int> shown;
        size_t i = 0;
        int expected_previous = -1;
        while (received < p.total) {
            // The last read is clamped, so received never goes past the total.
            received = std::min<std::uint64_t>(p.total, received + pattern[i++ % pattern.size()]);
            // For the pattern 1, 9999: after 1 byte whole is 0, after 10000 bytes it is 1; each
            // change publishes once.
            int whole = static_cast<int>(received * 100 / p.total);
            auto u = p.after_read(received, Clock::now());
            // expected_previous starts at -1, so the first read always publishes, even at 0%.
            if (whole == expected_previous) {
                EXPECT_FALSE(u) << "a read that keeps the percent publishes nothing";
            } else {
                ASSERT_TRUE(u);
                EXPECT_EQ(u->percent, whole);
                EXPECT_EQ(u->message, "Descargando Ollama (motor de IA) - " + std::to_string(whole) + "%");
                shown.push_back(u->percent);
                expected_previous = whole;
            }
        }
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.back(), 100);
        EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    }
}

TEST(DownloadProgress, FirstReadShowsZeroAndOverrunStaysAtHundred) {
    DownloadProgress p;
    // 4e9 bytes: a 10-byte read gives 10*100/4e9, which rounds down to 0, and is still shown.
    p.total = 4'000'000'000ull;
    auto first = p.after_read(10, Clock::now());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->percent, 0);
    // Bytes past the announced total clamp the percent to 100.
    auto full = p.after_read(5'000'000'000ull, Clock::now());  // more than announced
    ASSERT_TRUE(full);
    EXPECT_EQ(full->percent, 100);
    // 100 has already been shown, so a further read publishes nothing.
    EXPECT_FALSE(p.after_read(6'000'000'000ull, Clock::now()));
}

TEST(DownloadProgress, UnknownSizeShowsWholeMegabytesAtMostFourTimesASecond) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    DownloadProgress p;  // total 0: no size given
    auto t0 = Clock::now();
    // With no size, updates count whole MiB, and 0 MiB is never shown.
    EXPECT_FALSE(p.after_read(MiB - 1, t0)) << "nothing before the first whole MiB";
    auto u = p.after_read(MiB, t0);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->message, "Descargando Ollama (motor de IA) - 1 MB...");
    EXPECT_EQ(u->percent, -1);
    // The MiB count has not changed, so nothing is shown even after a long gap.
    EXPECT_FALSE(p.after_read(MiB + 5, t0 + std::chrono::seconds(5))) << "same MiB again";
    // At 100 ms the update is held back; at 250 ms the same count is let through.
    EXPECT_FALSE(p.after_read(3 * MiB, t0 + std::chrono::milliseconds(100))) << "too soon after the last";
    auto later = p.after_read(3 * MiB, t0 + std::chrono::milliseconds(250));
    ASSERT_TRUE(later);
    EXPECT_EQ(later->message, "Descargando Ollama (motor de IA) - 3 MB...");
    // A fast link over one second of reads: never more than four updates.
    int updates = 0;
    std::uint64_t received = 3 * MiB;
    auto t = t0 + std::chrono::milliseconds(250);
    // The last update was shown at t, so updates pass at 250, 500, 750 and 1000 ms: the gap is
    // counted from the last update shown.
    for (int ms = 1; ms <= 1000; ++ms) {
        received += MiB;
        if (p.after_read(received, t + std::chrono::milliseconds(ms))) ++updates;
    }
    EXPECT_EQ(updates, 4);
}

// The digest list's client after the system's `curl`: trust and proxy read as
// `curl` reads them, from the launcher's environment.
TEST(SystemCurlClient, TrustsAndTunnelsAsCurlReadsItsEnvironment) {
    using Env = std::map<std::string, std::string>;
    // Order checked: the run's CA file, then CURL_CA_BUNDLE, then SSL_CERT_FILE with SSL_CERT_DIR;
    // proxy from the lowercase scheme variable, then the uppercase one for HTTPS only, then
    // all_proxy, then ALL_PROXY; a variable set to empty counts as set.
    struct Case {
        const char* what;
        std::string run_ca;
        std::string url;
        Env env;
        std::string ca_file, ca_path, proxy, no_proxy;
    } cases[] = {
        {"nothing set", "", "https://r/x", {}, "", "", "", ""},
        {"the run's file first", "/run.pem", "https://r/x",
         {{"CURL_CA_BUNDLE", "/b.pem"}, {"SSL_CERT_FILE", "/f.pem"}, {"SSL_CERT_DIR", "/d"}}, "/run.pem", "", "", ""},
        {"CURL_CA_BUNDLE over SSL_CERT_*", "", "https://r/x",
         {{"CURL_CA_BUNDLE", "/b.pem"}, {"SSL_CERT_FILE", "/f.pem"}, {"SSL_CERT_DIR", "/d"}}, "/b.pem", "", "", ""},
        {"SSL_CERT_FILE with SSL_CERT_DIR", "", "https://r/x", {{"SSL_CERT_FILE", "/f.pem"}, {"SSL_CERT_DIR", "/d"}},
         "/f.pem", "/d", "", ""},
        {"empty CURL_CA_BUNDLE counts as unset", "", "https://r/x", {{"CURL_CA_BUNDLE", ""}, {"SSL_CERT_FILE", "/f.pem"}},
         "/f.pem", "", "", ""},
        {"https_proxy over HTTPS_PROXY and all_proxy", "", "https://r/x",
         {{"https_proxy", "http://p1"}, {"HTTPS_PROXY", "http://p2"}, {"all_proxy", "http://p3"}}, "", "", "http://p1", ""},
        {"HTTPS_PROXY", "", "https://r/x", {{"HTTPS_PROXY", "http://p2"}, {"all_proxy", "http://p3"}}, "", "",
         "http://p2", ""},
        {"a set but empty https_proxy means none", "", "https://r/x",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://p2"}, {"ALL_PROXY", "http://p4"}}, "", "", "", ""},
        {"all_proxy over ALL_PROXY", "", "https://r/x", {{"all_proxy", "http://p3"}, {"ALL_PROXY", "http://p4"}}, "",
         "", "http://p3", ""},
        {"ALL_PROXY", "", "https://r/x", {{"ALL_PROXY", "http://p4"}}, "", "", "http://p4", ""},
        {"plain http reads http_proxy", "", "http://r/x", {{"http_proxy", "http://p5"}, {"https_proxy", "http://p1"}},
         "", "", "http://p5", ""},
        {"never HTTP_PROXY", "", "http://r/x", {{"HTTP_PROXY", "http://p6"}, {"ALL_PROXY", "http://p4"}}, "", "",
         "http://p4", ""},
        {"no_proxy over NO_PROXY", "", "https://r/x",
         {{"https_proxy", "http://p1"}, {"no_proxy", "r"}, {"NO_PROXY", "s"}}, "", "", "http://p1", "r"},
        {"NO_PROXY", "", "https://r/x", {{"NO_PROXY", "s"}}, "", "", "", "s"},
    };
    for (const auto& c : cases) {
        // Stands in for the environment: a name not present gives nullopt, while one set to empty
        // gives an empty string, so the two cases stay distinct.
        auto env = [&c](const std::string& name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        const orv::engine::DownloadClient client = orv::engine::system_curl_client("agent", c.run_ca, c.url, env);
        EXPECT_EQ(client.user_agent, "agent") << c.what;
        EXPECT_EQ(client.ca_file, c.ca_file) << c.what;
        EXPECT_EQ(client.ca_path, c.ca_path) << c.what;
        // The proxy settings are always present; an empty proxy string means no proxy.
        ASSERT_TRUE(client.proxy) << c.what;
        EXPECT_EQ(client.proxy->proxy, c.proxy) << c.what;
        EXPECT_EQ(client.proxy->no_proxy, c.no_proxy) << c.what;
    }
    // With a run CA file, the spawned curl is given CURL_CA_BUNDLE pointing at it; without one, no
    // variable is added.
    EXPECT_TRUE(orv::engine::system_curl_env("").empty());
    EXPECT_EQ(orv::engine::system_curl_env("/run.pem"),
              (std::vector<std::pair<std::string, std::string>>{{"CURL_CA_BUNDLE", "/run.pem"}}));
}

TEST(DigestList, FindsTheEntryOfTheFile) {
    const std::string a(64, 'a');
    const std::string B(64, 'B');
    const std::string c(64, 'c');
    // The list mixes a "./" prefix, a "*" binary marker, CRLF line ends, a line with non-hex
    // digits and a 63-digit line.
    const std::string list = a + "  ./ollama-darwin.tgz\n" + B + " *ollama-linux-amd64.tar.zst\r\n" + c +
                             "  ollama-linux-arm64.tar.zst\n" + "zz" + std::string(62, '0') + "  broken.tgz\n" +
                             std::string(63, 'd') + "  short.tgz\n";
    EXPECT_EQ(find_listed_sha256(list, "ollama-darwin.tgz"), a);
    // Uppercase hex is returned in lowercase.
    EXPECT_EQ(find_listed_sha256(list, "ollama-linux-amd64.tar.zst"), std::string(64, 'b'));
    EXPECT_EQ(find_listed_sha256(list, "ollama-linux-arm64.tar.zst"), c);
    EXPECT_FALSE(find_listed_sha256(list, "broken.tgz"));
    EXPECT_FALSE(find_listed_sha256(list, "short.tgz"));
    // Names must match whole, so a .tgz name does not match a .tar.zst line.
    EXPECT_FALSE(find_listed_sha256(list, "ollama-linux-amd64.tgz"));
    EXPECT_FALSE(find_listed_sha256("", "ollama-darwin.tgz"));
}

TEST(DigestFile, MatchesTheKnownDigestAndReportsAMissingFile) {
    orv::test::TempHome home;
    auto path = (home.root / "abc.bin").string();
    std::ofstream(path) << "abc";
    // The digest is read from the file on disk and returned as lowercase hex.
    auto d = sha256_file(path);
    ASSERT_TRUE(d) << d.error();
    // The expected hex is the SHA-256 of the three bytes written above.
    EXPECT_EQ(d.value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = sha256_file((home.root / "none").string());
    ASSERT_FALSE(missing);
    // The error is only the system's text for the failure, with no path or prefix.
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(PortableCandidates, OneHttpsArchiveOfThisPlatformWithItsReleaseList) {
    auto list = orv::launcher::tallyra_product().engine_downloads;
    // Exactly one candidate per platform.
    ASSERT_EQ(list.size(), 1u);
    const std::string folder = "https://github.com/ollama/ollama/releases/latest/download/";
#if defined(__APPLE__)
    EXPECT_EQ(list[0].file_name, "ollama-darwin.tgz");
#elif defined(__x86_64__)
    EXPECT_EQ(list[0].file_name, "ollama-linux-amd64.tar.zst");
#elif defined(__aarch64__)
    EXPECT_EQ(list[0].file_name, "ollama-linux-arm64.tar.zst");
#endif
    // The archive and its list share one release folder.
    EXPECT_EQ(list[0].url, folder + list[0].file_name);
    EXPECT_EQ(list[0].digest_list_url, folder + "sha256sum.txt");
}

TEST(RunExtractor, ReportsStartFailuresExitCodesAndSignals) {
    // Output on stdout or stderr does not count as failure; only the exit status does.
    EXPECT_TRUE(run_extractor({"sh", "-c", "echo noise; echo more >&2; exit 0"}));
    auto code = run_extractor({"sh", "-c", "exit 3"});
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error(), "extractor salio con exit status: 3");
    auto signal = run_extractor({"sh", "-c", "kill -9 $$"});
    ASSERT_FALSE(signal);
    // A signal is reported by number and by name.
    EXPECT_EQ(signal.error(), "extractor salio con signal: 9 (SIGKILL)");
    auto missing = run_extractor({"/nonexistent/tar", "-xf", "a"});
    ASSERT_FALSE(missing);
    // A program that cannot be started is reported with the OS error text and its number.
    EXPECT_EQ(missing.error(), "no se pudo extraer: No such file or directory (os error 2)");
}
