// Tallyra's launcher.
#include "desktop/launcher_main.hpp"
#include "desktop/tallyra.hpp"
#include "launcher/product.hpp"

int main() {
    orv::desktop::Program program;
    program.manifest = &orv::manifest::tallyra_manifest();
    program.assets = &orv::manifest::embedded_assets();
    program.compose = [](orv::shell::Shell& shell) {
        return orv::desktop::compose_tallyra(shell, orv::launcher::make_run(orv::launcher::tallyra_product()));
    };
    orv::desktop::run_launcher(program);
}
