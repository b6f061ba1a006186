// Tallyra's launcher.
#include "desktop/launcher_main.hpp"

int main() {
    orv::desktop::run_launcher(orv::launcher::tallyra_product(), orv::manifest::tallyra_manifest(),
                               orv::manifest::embedded_assets());
}
