// Tallyra's main body with its real pages, reporting on standard output what
// reaches the lifecycle entry points (instead of running them).
#include <cstdio>

#include "desktop/launcher_main.hpp"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main() {
    orv::desktop::Lifecycle l;
    l.setup = [](orv::launcher::App& app) {
        say(std::string("setup ") + (app.shell.has_window("main") ? "with-window" : "no-window"));
    };
    l.command = [](orv::launcher::App&, orv::shell::Command& c) {
        say("command " + c.name);
        return false;
    };
    l.run_event = [](orv::launcher::App&, const orv::shell::RunEvent& e) {
        const char* names[] = {"exit", "exit-requested", "close-requested", "destroyed"};
        say(std::string("event ") + names[static_cast<int>(e.kind)]);
    };
    l.load_finished = [](const std::string& uri) { say("loaded " + uri); };
    orv::desktop::run_launcher(orv::launcher::tallyra_product(), orv::manifest::tallyra_manifest(),
                               orv::manifest::embedded_assets(), l);
}
