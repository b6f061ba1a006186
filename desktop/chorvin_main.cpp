// Chorvin's launcher.
#include "desktop/launcher_main.hpp"
#include "editions/brand/state.hpp"
#include "launcher/product.hpp"

#include <utility>

int main() {
    orv::desktop::Program program;
    program.manifest = &orv::manifest::chorvin_manifest();
    program.assets = &orv::manifest::embedded_assets();
    program.product = &orv::launcher::chorvin_product();
    // The run is taken by value and moved on to brand::compose, whose hooks run_launcher then
    // hands to the shell's event loop.
    program.compose = [](orv::shell::Shell& shell, orv::launcher::ProductRun run) {
        return orv::brand::compose(shell, std::move(run));
    };
    orv::desktop::run_launcher(program);
}
