#pragma once
// A release folder served over loopback HTTPS with a certificate of the
// test's own: the system's `curl` and the digest list's client fetch from it
// as they would from the real release.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "launcher/run.hpp"
#include "platform/process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/sha256_hex.hpp"
#include "tests/support/slow_machine.hpp"

namespace orv::test {

namespace fs = std::filesystem;

// A self-signed certificate for `names` ("IP:127.0.0.1", "DNS:github.com") and
// its key, written into `dir`; the certificate is also the CA file to trust.
inline bool make_certificate(const fs::path& dir, const std::string& names) {
    auto made = platform::run_command({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1",
                                       "-subj", "/CN=orvanta-test", "-addext", "subjectAltName=" + names},
                                      {.bound = kProgramStepLimit});
    return made && made->exit_code == 0;
}

// An HTTPS server on an ephemeral loopback port serving a release folder:
// whole files, error statuses, and a body that stalls after its first bytes
// until the client goes away or the server stops.
class TlsRelease {
public:
    explicit TlsRelease(const fs::path& dir, const std::string& names = "IP:127.0.0.1") : dir_(dir) {
        if (!make_certificate(dir, names)) {
            ADD_FAILURE() << "openssl could not make the test certificate";
            return;
        }
        server_ = std::make_unique<httplib::SSLServer>((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
        allow_a_slow_machine(*server_);
        server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TlsRelease() {
        stopping_ = true;
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    TlsRelease(const TlsRelease&) = delete;
    TlsRelease& operator=(const TlsRelease&) = delete;

    std::string ca_file() const { return (dir_ / "cert.pem").string(); }
    int port() const { return port_; }
    std::string url(const std::string& path) const { return "https://" + host_ + ":" + std::to_string(port_) + path; }
    // URLs name the server by `host` from now on (one the certificate lists).
    void use_host(const std::string& host) { host_ = host; }

    void serve(const std::string& path, std::string bytes) { set(path, {Route::Whole, std::move(bytes), 200}); }
    void serve_status(const std::string& path, int status) { set(path, {Route::Status, "", status}); }
    // Announces `bytes` and sends only its first 64 KiB.
    void serve_stalled(const std::string& path, std::string bytes) {
        set(path, {Route::Stalled, std::move(bytes), 200});
    }
    int hits(const std::string& path) {
        std::lock_guard g(lock_);
        return hits_[path];
    }

    // The release folder's archive and its digest list, as the release publishes them.
    static constexpr const char* kFolder = "/ollama/ollama/releases/latest/download/";
    launcher::DownloadSource source(const std::string& name) const {
        return {url(kFolder + name), name, url(std::string(kFolder) + "sha256sum.txt")};
    }
    void publish(const std::string& name, const std::string& bytes) {
        serve(kFolder + name, bytes);
        serve_list(sha256_hex("other") + "  ./ollama-windows-amd64.zip\n" + sha256_hex(bytes) + "  ./" + name + "\n");
    }
    void serve_list(const std::string& text) { serve(std::string(kFolder) + "sha256sum.txt", text); }

private:
    struct Route {
        enum Kind { Whole, Status, Stalled } kind = Whole;
        std::string bytes;
        int status = 200;
    };

    void set(const std::string& path, Route r) {
        std::lock_guard g(lock_);
        routes_[path] = std::make_shared<Route>(std::move(r));
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        std::shared_ptr<Route> r;
        {
            std::lock_guard g(lock_);
            ++hits_[req.path];
            auto it = routes_.find(req.path);
            if (it == routes_.end()) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            r = it->second;
        }
        if (r->kind == Route::Status) {
            res.status = r->status;
            res.set_content("error", "text/plain");
            return;
        }
        const bool stall = r->kind == Route::Stalled;
        res.set_content_provider(r->bytes.size(), "application/octet-stream",
                                 [this, r, stall](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const size_t first = 64 * 1024;
                                     if (stall && offset >= first) {
                                         while (!stopping_ && sink.is_writable())
                                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         return false;
                                     }
                                     size_t n = std::min({length, r->bytes.size() - offset, size_t(16 * 1024)});
                                     return sink.write(r->bytes.data() + offset, n);
                                 });
    }

    fs::path dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Route>> routes_;
    std::map<std::string, int> hits_;
};

}  // namespace orv::test
