// Redirects of the download over TLS on loopback: HTTPS hops are followed up
// to five, a sixth fails, and a hop back to plain HTTP is refused.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/download.hpp"
#include "engine/portable.hpp"
#include "launcher/run.hpp"
#include "platform/process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/slow_machine.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_files.hpp"

namespace fs = std::filesystem;
using namespace orv::engine;

namespace {

// Binds a free loopback port, listens on the given thread and returns once running; it is a
// template so it serves both the TLS and the plain server, and the server must outlive the thread.
template <class S>
int start(S& server, std::thread& thread) {
    int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([&server] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return port;
}

// Each test gets fresh servers and a new self-signed certificate under a temporary home; the
// client trusts that certificate through ca_file.
class Redirects : public ::testing::Test {
protected:
    orv::test::TempHome home;
    fs::path cert = home.root / "cert.pem";
    fs::path key = home.root / "key.pem";
    // Built in SetUp, after openssl has written the certificate and key it loads.
    std::unique_ptr<httplib::SSLServer> tls;
    httplib::Server plain;
    std::thread tls_thread, plain_thread;
    int tls_port = 0, plain_port = 0;
    std::mutex lock;
    // User-Agent of each /hop request, appended under lock.
    std::vector<std::string> agents;
    // Requests that reached the plain /payload; the refusal test expects none.
    int plain_hits = 0;
    // Tallyra's client, trusting the test's own certificate once it exists.
    DownloadClient client{download_user_agent(orv::launcher::make_run(orv::launcher::tallyra_product())), {}};

    void SetUp() override {
        auto made = orv::platform::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                                key.string(), "-out", cert.string(), "-days", "1", "-subj",
                                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                               {.bound = orv::test::kProgramStepLimit});
        ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
        tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        ASSERT_TRUE(tls->is_valid());
        // /hop/N redirects N more times over HTTPS, then the payload.
        tls->Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard g(lock);
                agents.push_back(req.get_header_value("User-Agent"));
            }
            // /hop/2 redirects to /hop/1, then to /hop/0, which sends the payload: two redirects
            // in all.
            int n = std::stoi(req.matches[1]);
            if (n == 0)
                res.set_content("payload", "application/octet-stream");
            else
                res.set_redirect(https("/hop/" + std::to_string(n - 1)), 302);
        });
        // A redirect with a body and a length of its own, then the payload.
        tls->Get("/moved", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content("moved elsewhere", "text/plain");
            res.set_redirect(https("/hop/0"), 302);
        });
        tls->Get("/to-plain", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(http("/payload"), 302);
        });
        plain.Get("/payload", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard g(lock);
            ++plain_hits;
            res.set_content("payload", "application/octet-stream");
        });
        // One plain-to-HTTPS redirect first, so /start/N makes N+1 hops in all.
        plain.Get(R"(/start/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(https("/hop/" + std::string(req.matches[1])), 302);
        });
        orv::test::allow_a_slow_machine(*tls);
        orv::test::allow_a_slow_machine(plain);
        tls_port = start(*tls, tls_thread);
        plain_port = start(plain, plain_thread);
        // Only now does the certificate file exist for the client to trust.
        client.ca_file = cert.string();
    }
    void TearDown() override {
        // tls is null and the threads are unstarted if SetUp stopped at an assertion, hence these
        // checks.
        if (tls) tls->stop();
        plain.stop();
        if (tls_thread.joinable()) tls_thread.join();
        if (plain_thread.joinable()) plain_thread.join();
    }

    std::string https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(tls_port) + path; }
    std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(plain_port) + path; }

    // Removes any final file first, so an existence check reflects this call only; the default
    // publish ignores progress.
    orv::Status get(const std::string& url, const PublishProgress& publish = [](const std::string&, int) {}) {
        fs::create_directories(home.root / "dl");
        fs::remove(home.root / "dl" / "a.tar.zst");
        return download_archive(url, (home.root / "dl" / "a.tar.partial").string(),
                                (home.root / "dl" / "a.tar.zst").string(), publish, client);
    }
};

}  // namespace

TEST_F(Redirects, FiveHttpsHopsAreFollowedFromAPlainStart) {
    // /hop/4 down to /hop/0 each record an agent, hence five entries.
    auto r = get(http("/start/4"));  // one hop to HTTPS, then four more
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(orv::test::read_text(home.root / "dl" / "a.tar.zst"), "payload");
    std::lock_guard g(lock);
    EXPECT_EQ(agents, std::vector<std::string>(5, "Tallyra-HVN portable-ollama"));
}

// The percent is reckoned against the final response's Content-Length, not a
// redirect's before it.
TEST_F(Redirects, TheFinalResponsesLengthGivesThePercent) {
    std::vector<std::string> shown;
    // The payload is 7 bytes and the redirect's own body 15, so a single message at 100% shows the
    // final length was used.
    auto r = get(https("/moved"), [&](const std::string& message, int) { shown.push_back(message); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(orv::test::read_text(home.root / "dl" / "a.tar.zst"), "payload");
    EXPECT_EQ(shown, std::vector<std::string>{"Descargando Ollama (motor de IA) - 100%"});
}

TEST_F(Redirects, ASixthHopFails) {
    // Five hops still succeed.
    auto ok = get(https("/hop/5"));
    ASSERT_TRUE(ok) << ok.error();
    auto r = get(https("/hop/6"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "descarga Ollama: Maximum (5) redirects followed");
    // Nothing reaches the final path when the chain fails.
    EXPECT_FALSE(fs::exists(home.root / "dl" / "a.tar.zst"));
}

TEST_F(Redirects, AHopBackToPlainHttpIsRefused) {
    auto r = get(https("/to-plain"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("descarga Ollama: ", 0), 0u) << r.error();
    // No request reached the plain server, so the hop was refused before it was made.
    EXPECT_EQ(plain_hits, 0);
    // fetch_small_text refuses the same hop but follows HTTPS hops.
    auto list = fetch_small_text(https("/to-plain"), client);
    ASSERT_FALSE(list);
    EXPECT_EQ(plain_hits, 0);
    auto followed = fetch_small_text(https("/hop/2"), client);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed.value(), "payload");
}

TEST_F(Redirects, AnUntrustedCertificateFails) {
    // Without the test certificate, the self-signed chain cannot be verified.
    client.ca_file.clear();
    auto r = get(https("/hop/0"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("descarga Ollama: ", 0), 0u) << r.error();
}
