// Tallyra's main body, telling when its start page has finished loading
// ("loaded <ns>", monotonic clock). The setup hook is left out, so that no
// backend or engine is started and both programs do the same page work.
#include <cstdio>
#include <ctime>

#include "desktop/launcher_main.hpp"
#include "desktop/tallyra.hpp"
#include "launcher/product.hpp"

int main() {
    orv::desktop::Program program;
    program.manifest = &orv::manifest::tallyra_manifest();
    program.assets = &orv::manifest::embedded_assets();
    program.compose = [](orv::shell::Shell& shell) {
        orv::shell::Hooks hooks =
            orv::desktop::compose_tallyra(shell, orv::launcher::make_run(orv::launcher::tallyra_product()));
        hooks.setup = [] {};
        return hooks;
    };
    program.load_finished = [](const std::string&) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::printf("loaded %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
        std::fflush(stdout);
    };
    orv::desktop::run_launcher(program);
}
