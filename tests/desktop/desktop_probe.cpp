// Tallyra's main body with its real pages, reporting on standard output what
// reaches the shell's hooks (instead of running the launcher).
#include <cstdio>

#include "desktop/launcher_main.hpp"

namespace {

// Flushes after every line because the test reads this output through a pipe, so each line reaches
// the reader when it is printed and not only when a buffer fills.
void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    orv::desktop::Program program;
    program.manifest = &orv::manifest::tallyra_manifest();
    program.assets = &orv::manifest::embedded_assets();
    program.product = &orv::launcher::tallyra_product();
    program.compose = [](orv::shell::Shell& shell, orv::launcher::ProductRun) {
        orv::shell::Hooks hooks;
        // Printed once, when setup runs; the test requires "setup with-window" as the very first
        // line and exactly once.
        hooks.setup = [&shell] { say(std::string("setup ") + (shell.has_window("main") ? "with-window" : "no-window")); };
        hooks.on_command = [](orv::shell::Command& c) {
            say("command " + c.name);
            return false;
        };
        hooks.on_run_event = [](const orv::shell::RunEvent& e) {
            // Looked up by the kind's integer value, so this order must match the order of the
            // kind's enumerators.
            const char* names[] = {"exit", "exit-requested", "close-requested", "destroyed"};
            say(std::string("event ") + names[static_cast<int>(e.kind)]);
        };
        return hooks;
    };
    // The test waits for the URI of the start page served through the program's own scheme.
    program.load_finished = [](const std::string& uri) { say("loaded " + uri); };
    orv::desktop::run_launcher(program);
}
