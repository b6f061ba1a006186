// Pennaro's launcher.
#include "desktop/launcher_main.hpp"
#include "editions/expenses/composition.hpp"
#include "launcher/product.hpp"

#include <utility>

// The Program lives on main's stack for the whole process, since run_launcher never returns.
int main() {
    orv::desktop::Program program;
    program.manifest = &orv::manifest::pennaro_manifest();
    program.assets = &orv::manifest::embedded_assets();
    program.product = &orv::launcher::pennaro_product();
    // Adapts Pennaro's expenses composition to the shared launcher, moving the run into it.
    program.compose = [](orv::shell::Shell& shell, orv::launcher::ProductRun run) {
        return orv::expenses::compose_pennaro(shell, std::move(run));
    };
    orv::desktop::run_launcher(program);
}
