// configure --config <orvanta.config.json> --template <splash.template.html>
//           --out <assets folder> [--repo-root <folder>] [--kit-marker]
#include <iostream>
#include <string>

#include "tools/configure/configure.hpp"

int main(int argc, char** argv) {
    orv::configure::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument as this option's value and moves i past it; it returns false
        // when the option is the last argument, as in "configure --out". A repeated option keeps
        // its last value.
        auto value = [&](std::filesystem::path& into) {
            if (i + 1 >= argc) return false;
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (arg == "--config") ok = value(options.config_file);
        else if (arg == "--template") ok = value(options.template_file);
        else if (arg == "--out") ok = value(options.out_dir);
        else if (arg == "--repo-root") ok = value(options.repo_root);
        else if (arg == "--kit-marker") options.kit_marker = true;
        else ok = false;
        // An unknown argument or a value option without a value stops with exit code 2 before any
        // file is read.
        if (!ok) {
            std::cerr << "configure: argumento no válido: " << arg << "\n";
            return 2;
        }
    }
    // --config, --template and --out are required; --repo-root and --kit-marker are optional.
    if (options.config_file.empty() || options.template_file.empty() || options.out_dir.empty()) {
        std::cerr << "configure: uso: configure --config <orvanta.config.json> --template <plantilla> "
                     "--out <carpeta> [--repo-root <carpeta>] [--kit-marker]\n";
        return 2;
    }
    // Without --repo-root, the default logo is icon.png in the working directory.
    if (options.repo_root.empty()) options.repo_root = ".";
    orv::Status done = orv::configure::run(options);
    // run's message goes to stderr with exit code 1, keeping 2 for bad usage.
    if (!done) {
        std::cerr << done.error() << "\n";
        return 1;
    }
    return 0;
}
