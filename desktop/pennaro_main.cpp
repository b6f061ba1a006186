// Pennaro's launcher.
#include "desktop/launcher_main.hpp"
#include "editions/expenses/composition.hpp"
#include "launcher/product.hpp"

int main() {
    orv::desktop::Program program;
    program.manifest = &orv::manifest::pennaro_manifest();
    program.assets = &orv::manifest::embedded_assets();
    program.compose = [](orv::shell::Shell& shell) {
        return orv::expenses::compose_pennaro(shell, orv::launcher::make_run(orv::launcher::pennaro_product()));
    };
    orv::desktop::run_launcher(program);
}
