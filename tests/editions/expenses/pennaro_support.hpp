#pragma once
// What Pennaro's tests share: a release folder served over loopback HTTPS
// (the system's `curl` refuses anything else) with a certificate of the
// test's own, and a Pennaro run on a headless shell with its data folder, its
// log, its published statuses and the fake engine's scenario.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "editions/expenses/composition.hpp"
#include "launcher/app.hpp"
#include "launcher/config.hpp"
#include "launcher/product.hpp"
#include "launcher/shutdown.hpp"
#include "launcher/status.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "tests/engine/archive_builder.hpp"
#include "tests/launcher/lifecycle_fixture.hpp"
#include "tests/support/emitted_status.hpp"
#include "tests/support/fake_engine_files.hpp"
#include "tests/support/sha256_hex.hpp"
#include "tests/support/tls_release.hpp"

namespace orv::test {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string fake_engine_path() { return FAKE_OLLAMA_PATH_VALUE; }
inline std::string fake_engine_bytes() { return read_text(fake_engine_path()); }

// The release archive of this machine's name holding the fake engine at
// bin/ollama, as the Linux releases lay it out.
inline std::string engine_archive(ArchiveFormat format = ArchiveFormat::TarZstd) {
    return build_archive({dir_entry("bin/"), file_entry("bin/ollama", fake_engine_bytes(), 0755),
                          dir_entry("lib/ollama/"), file_entry("lib/ollama/libggml-base.so", std::string(4096, 'g')),
                          symlink_entry("lib/ollama/libggml-base.so.0", "libggml-base.so")},
                         format);
}

// One Pennaro run on a headless shell: its own HOME, the real edition's
// composition (a test may swap its engine bootstrap before first use), shortened
// pauses, and the sidecar folder where the fake backend can be put.
class PennaroTest : public ::testing::Test {
protected:
    TempHome home;
    // Left alive at the end: detached threads of the run may still hold them.
    shell::HeadlessShell* shell = new shell::HeadlessShell();
    LazyApp app{*shell, expenses::pennaro_composition(), launcher::pennaro_product()};
    fs::path sidecar_dir = home.root / "sidecars";

    PennaroTest() {
        app.keep_alive = true;
        app.settings.pacing.divisor = 20;
        app.settings.memory_bytes = 16.0 * 1073741824.0;
        app.settings.sidecar_dir = sidecar_dir.string();
        fs::create_directories(sidecar_dir);
        for (const char* name : {"FAKE_OLLAMA_SCENARIO", "OLLAMA_HOST", "OLLAMA_MODELS", "CURL_CA_BUNDLE"})
            platform::env_unset(name);
        platform::env_set("PATH", "/usr/bin:/bin");
    }
    ~PennaroTest() override {
        if (!app.made()) return;
        // Nothing the run started may outlive the test, nor its threads the process's statics.
        launcher::shutdown_app(*app, "fin de la prueba");
        wait_until([this] { return app->tasks_running.load() == 0; }, 60000);
    }

    // The release folder on loopback HTTPS becomes the run's only source, and
    // its certificate is trusted by `curl` (through the launcher's
    // environment) and by the digest list's client.
    std::unique_ptr<TlsRelease> release_server() {
        fs::path dir = home.root / "tls";
        fs::create_directories(dir);
        auto server = std::make_unique<TlsRelease>(dir);
        const std::string name = launcher::engine_archive_name();
        app.settings.download_sources = {server->source(name)};
        platform::env_set("CURL_CA_BUNDLE", server->ca_file());
        return server;
    }

    fs::path data_dir() const { return home.data_dir("Pennaro"); }
    fs::path ollama_dir() const { return data_dir() / "ollama"; }
    fs::path download_dir() const { return ollama_dir() / "download"; }
    fs::path owned_pid() const { return ollama_dir() / "owned.pid"; }

    fs::path log_file() const { return data_dir() / "logs" / "ollama.log"; }
    std::vector<std::string> log() const { return log_lines(log_file()); }
    bool log_has(const std::string& line) const { return test::log_has(log_file(), line); }
    bool log_has_prefix(const std::string& prefix) const { return any_line_starts_with(log(), prefix); }
    bool wait_log(const std::string& line, int ms = 30000) const { return test::wait_log(log_file(), line, ms); }

    std::vector<json> statuses() { return emitted_statuses(*shell); }
    // "phase|percent|message" of every published status, for comparing sequences.
    std::vector<std::string> status_trail() {
        std::vector<std::string> out;
        for (const auto& s : statuses())
            out.push_back(s["phase"].get<std::string>() + "|" + std::to_string(s["percent"].get<int>()) + "|" +
                          s["message"].get<std::string>());
        return out;
    }

    // Writes the fake engine's scenario into the launcher's environment.
    fs::path scenario(json s) { return write_scenario(home.root, std::move(s)); }
    // The fake engine's report of its start (waits for it).
    json engine_report() const { return read_report(home.root, "report.json", 10000); }

    std::optional<pid_t> recorded_engine() {
        std::lock_guard g(app->ollama.lock);
        if (!app->ollama.value) return std::nullopt;
        return app->ollama.value->pid;
    }
};

}  // namespace orv::test
