#pragma once
// The "status" events a headless shell received, as JSON, oldest first.
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/headless_shell.hpp"

namespace orv::test {

inline std::vector<nlohmann::json> emitted_statuses(shell::HeadlessShell& shell) {
    std::vector<nlohmann::json> out;
    for (const auto& e : shell.emitted())
        if (e.event == "status") out.push_back(nlohmann::json::parse(e.payload_json));
    return out;
}

}  // namespace orv::test
