// Lands a new engine copy over the earlier one in a data folder's "ollama"
// folder, as the products do, and says how it went, for tests that run it
// with the system's renames changed under it.
// Usage: landing_probe own|shared <ollama folder>
// Prints "rename flags refused" or "rename flags taken", then "landed" or the
// failure; exits 0 once landed.
#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/detect.hpp"
#include "engine/unfinished.hpp"
#include "launcher/product.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: landing_probe own|shared <ollama folder>\n";
        return 64;
    }
    const std::string how = argv[1];
    const fs::path ollama = argv[2];
    const auto& product = how == "own" ? orv::launcher::tallyra_product() : orv::launcher::chorvin_product();
    const orv::engine::CopyPlace place = how == "own" ? orv::engine::own_folder_place((ollama / "runtime").string())
                                                      : orv::engine::beside_launcher_files(ollama.string());

    // Whether this process's renames take flags at all.
    const fs::path probe = ollama / "flags-probe";
    std::ofstream(probe).put('x');
    const bool refused = ::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, (ollama / "flags-probe2").c_str(),
                                     RENAME_NOREPLACE) != 0 &&
                         errno == EINVAL;
    fs::remove(probe);
    fs::remove(ollama / "flags-probe2");
    std::cout << (refused ? "rename flags refused" : "rename flags taken") << std::endl;

    auto begun = orv::engine::begin_unpacking(place, product, orv::engine::find_ollama_binary);
    if (!begun) {
        std::cout << begun.error() << std::endl;
        return 1;
    }
    const fs::path staging = begun->staging;
    fs::create_directories(staging / "bin");
    fs::create_directories(staging / "lib");
    std::ofstream(staging / "bin" / "ollama") << "new engine";
    std::ofstream(staging / "lib" / "libnew.so") << "new";
    const orv::Status landed =
        orv::engine::finish_unpacking(place, begun.value(), orv::engine::find_ollama_binary, product);
    std::cout << (landed ? std::string("landed") : landed.error()) << std::endl;
    return landed ? 0 : 1;
}
