#pragma once
// The download step run on a real application handle with the headless shell,
// against a loopback release folder: archive, its digest list, and the faults.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "engine/bootstrap.hpp"
#include "engine/portable.hpp"
#include "engine/stop.hpp"
#include "launcher/composition.hpp"
#include "launcher/app.hpp"
#include "launcher/config.hpp"
#include "platform/process.hpp"
#include "tests/engine/archive_builder.hpp"
#include "tests/support/emitted_status.hpp"
#include "tests/support/file_server.hpp"
#include "tests/support/headless_shell.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/sha256_hex.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/test_files.hpp"

namespace orv::test {

namespace fs = std::filesystem;

// Bytes that do not compress, so archives reach a chosen size.
struct Shown {
    std::string phase;
    std::string message;
    int percent = 0;
};

class InstallFixture : public ::testing::Test {
protected:
    TempHome home;
    shell::HeadlessShell shell;
    // One run per install, each with its download sources; the last one is
    // the run the test looks at.
    std::vector<std::unique_ptr<LazyApp>> apps;
    FileServer server;
    const std::string release = "/releases/download/v0.0.0/";
    int pause_divisor = 100;

    void TearDown() override { stop_engine(); }

    fs::path data_dir() const { return home.data_dir(); }
    fs::path download_dir() const { return data_dir() / "ollama" / "download"; }
    fs::path runtime() const { return data_dir() / "ollama" / "runtime"; }

    launcher::DownloadSource candidate(const std::string& name) const {
        return {server.url(release + name), name, server.url(release + "sha256sum.txt")};
    }

    // The download step of a fresh Tallyra run whose sources are `sources`.
    void install_from(std::vector<launcher::DownloadSource> sources) {
        auto app = std::make_unique<LazyApp>(
            shell, launcher::core_composition(engine::bootstrap_thread, engine::kill_ollama_child));
        app->settings.pacing.divisor = pause_divisor;
        app->settings.download_sources = std::move(sources);
        apps.push_back(std::move(app));
        engine::install_portable_ollama(*apps.back(), {});
    }

    // Publishes `bytes` as `name` with a matching line in the release's list.
    void publish(const std::string& name, const std::string& bytes) {
        server.serve(release + name, bytes);
        server.serve(release + "sha256sum.txt",
                     sha256_hex("other") + "  ./ollama-windows-amd64.zip\n" + sha256_hex(bytes) + "  ./" + name + "\n");
    }

    void install(const std::string& name) { install_from({candidate(name)}); }

    std::vector<Shown> statuses() {
        std::vector<Shown> out;
        for (const auto& j : emitted_statuses(shell)) out.push_back({j["phase"], j["message"], j["percent"]});
        return out;
    }

    std::vector<std::string> log() const { return log_lines(data_dir() / "logs" / "ollama.log"); }

    std::vector<std::string> files_in(const fs::path& dir) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::optional<pid_t> engine_pid() {
        if (apps.empty()) return std::nullopt;
        launcher::App& app = *apps.back();
        std::lock_guard g(app.ollama.lock);
        if (!app.ollama.value) return std::nullopt;
        return app.ollama.value->pid;
    }

    void stop_engine() {
        auto pid = engine_pid();
        if (pid) {
            launcher::App& app = *apps.back();
            std::lock_guard g(app.ollama.lock);
            app.ollama.value.reset();
        }
        if (pid && *pid > 1) {
            ::kill(-*pid, SIGKILL);
            platform::wait_child(*pid);
        }
    }

    // The failure ending: its log line and the warning as the last status.
    void expect_failure(const std::string& message) {
        auto lines = log();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "No se pudo instalar Ollama portable: " + message);
        auto s = statuses();
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s.front().phase, "downloading");
        EXPECT_EQ(s.front().message, "Ollama no esta instalado. Descargando motor de IA portatil...");
        EXPECT_EQ(s.back().phase, "warning");
        EXPECT_EQ(s.back().message, "No se pudo descargar Ollama. La app abrira sin IA.");
        EXPECT_EQ(s.back().percent, -1);
        EXPECT_FALSE(engine_pid());
    }
};

}  // namespace orv::test
