// Chorvin's launcher.
#include "desktop/launcher_main.hpp"
#include "editions/brand/state.hpp"
#include "launcher/product.hpp"

int main() {
    orv::desktop::Program program;
    program.manifest = &orv::manifest::chorvin_manifest();
    program.assets = &orv::manifest::embedded_assets();
    program.compose = [](orv::shell::Shell& shell) {
        return orv::brand::compose(shell, orv::launcher::make_run(orv::launcher::chorvin_product()));
    };
    orv::desktop::run_launcher(program);
}
