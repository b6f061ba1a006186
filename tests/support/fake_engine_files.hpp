#pragma once
// The fake engine's files in a test's folder: the scenario it follows (named
// in the launcher's environment) and the report it writes when it starts.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "tests/support/test_files.hpp"

namespace orv::test {

// Writes `scenario` to `folder`/scenario.json (its report into `folder`/report.json
// unless it names one) and names it in the environment. Gives the file's path.
inline std::string write_scenario(const std::filesystem::path& folder, nlohmann::json scenario) {
    if (!scenario.contains("report")) scenario["report"] = (folder / "report.json").string();
    const std::string path = (folder / "scenario.json").string();
    platform::replace_file(path, scenario.dump());
    platform::env_set("FAKE_OLLAMA_SCENARIO", path);
    return path;
}

// The report `folder`/`name` once it is whole, waiting up to `limit_ms` for it;
// null when none came.
inline nlohmann::json read_report(const std::filesystem::path& folder, const std::string& name, int limit_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (true) {
        nlohmann::json r = nlohmann::json::parse(read_text(folder / name), nullptr, false);
        if (r.is_object()) return r;
        if (std::chrono::steady_clock::now() >= end) return nlohmann::json();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace orv::test
