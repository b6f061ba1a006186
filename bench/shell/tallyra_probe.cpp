// Tallyra's main body, telling when its start page has finished loading
// ("loaded <ns>", monotonic clock). The setup hook is left out, so that no
// backend or engine is started and both programs do the same page work.
#include <cstdio>
#include <ctime>

#include "desktop/launcher_main.hpp"
#include "launcher/lifecycle.hpp"

int main() {
    orv::desktop::Lifecycle l = orv::desktop::core_lifecycle();
    l.setup = [](orv::launcher::App&) {};
    l.load_finished = [](const std::string&) {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::printf("loaded %lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
        std::fflush(stdout);
    };
    orv::desktop::run_launcher(orv::launcher::tallyra_product(), orv::manifest::tallyra_manifest(),
                               orv::manifest::embedded_assets(), l);
}
