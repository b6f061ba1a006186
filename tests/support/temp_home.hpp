#pragma once
// A temporary HOME for one test, so the data folder is the test's own.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/env.hpp"

namespace orv::test {

struct TempHome {
    std::filesystem::path root;
    TempHome() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orv-home-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        platform::env_set("HOME", root.string());
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path data_dir(const std::string& product = "Tallyra") const {
        return root / "Library" / "Application Support" / product;
    }
};

}  // namespace orv::test
