// Tallyra's launcher.
#include "desktop/launcher_main.hpp"
#include "desktop/tallyra.hpp"
#include "launcher/product.hpp"

#include <utility>

// Same flow as every launcher; only the manifest, the product and the composition differ.
int main() {
    orv::desktop::Program program;
    program.manifest = &orv::manifest::tallyra_manifest();
    program.assets = &orv::manifest::embedded_assets();
    program.product = &orv::launcher::tallyra_product();
    // Forwards to compose_tallyra, which keeps its App alive until the process ends.
    program.compose = [](orv::shell::Shell& shell, orv::launcher::ProductRun run) {
        return orv::desktop::compose_tallyra(shell, std::move(run));
    };
    orv::desktop::run_launcher(program);
}
