#pragma once
// A temporary HOME for one test, so the data folder is the test's own, and a
// private runtime folder (XDG_RUNTIME_DIR) of its own, so the launchers of
// tests that run side by side never meet on one channel.
#include <sys/stat.h>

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
        ::mkdir(runtime_dir().c_str(), 0700);
        platform::env_set("XDG_RUNTIME_DIR", runtime_dir().string());
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path runtime_dir() const { return root / "run"; }
    std::filesystem::path data_dir(const std::string& product = "Tallyra") const {
        return root / "Library" / "Application Support" / product;
    }
};

}  // namespace orv::test
