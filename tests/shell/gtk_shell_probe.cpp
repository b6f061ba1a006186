// The GTK shell alone, with the test pages: reports its hooks and run events
// on standard output, one per line.
#include <cstdio>

#include "manifest/manifest.hpp"
#include "shell/gtk_shell.hpp"

namespace orv::manifest {
const AssetTable& window_test_assets();
}

int main() {
    using namespace orv;
    // Exit status 2 means GTK could not start and 3 that the window could not be built; an
    // ordinary end returns run's code.
    if (!shell::gtk_shell_init()) return 2;
    shell::GtkShell shell;
    if (!shell.build(manifest::build_app_context(manifest::tallyra_manifest(), manifest::window_test_assets())))
        return 3;
    bool reported = false;
    // The observer may fire on later loads too; the flag keeps "loaded" to a single line, which
    // the signal test waits for before it signals.
    shell.set_load_finished_observer([&](const std::string&) {
        if (reported) return;
        reported = true;
        std::printf("loaded\n");
        std::fflush(stdout);
    });
    shell::Hooks hooks;
    hooks.setup = [] {
        // Each line is flushed at once because standard output may be a pipe, so the reader sees
        // each event as it happens.
        std::printf("setup\n");
        std::fflush(stdout);
    };
    hooks.on_command = [](shell::Command&) { return false; };
    hooks.on_run_event = [](const shell::RunEvent& e) {
        using K = shell::RunEvent::Kind;
        // A kind is printed by indexing this table with its underlying value, so the table's order
        // has to follow the enum's.
        const char* names[] = {"exit", "exit-requested", "close-requested", "destroyed"};
        std::printf("%s %d\n", names[static_cast<int>(e.kind)], e.exit_code);
        std::fflush(stdout);
        (void)K::Exit;
    };
    int code = shell.run(std::move(hooks));
    std::fflush(stdout);
    return code;
}
