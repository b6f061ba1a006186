// Pennaro's engine bootstrap in a program of its own, on a headless shell,
// for a test that runs it where the test itself cannot be: on a data folder
// of a mount of its own. The data folder is HOME's; the release comes from
// the given source (`curl` trusts CURL_CA_BUNDLE). Prints every published
// status as "phase|percent|message", one a line, then shuts the run down.
// With a fifth argument, the unpacking's disk check reads that many bytes as
// free, whatever the disk holds.
// Usage: install_probe <archive url> <digest list url> <archive name> <engine port> [free bytes]
#include <cstdio>
#include <string>

#include "editions/expenses/bootstrap.hpp"
#include "editions/expenses/composition.hpp"
#include "launcher/shutdown.hpp"
#include "tests/support/disk_figures.hpp"
#include "tests/support/emitted_status.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/test_app.hpp"
#include "tests/support/wait.hpp"

int main(int argc, char** argv) {
    using namespace orv;
    if (argc != 5 && argc != 6) return 64;
    auto* shell = test::keep_until_exit(new shell::HeadlessShell());
    test::LazyApp app{*shell, expenses::pennaro_composition(), launcher::pennaro_product()};
    app.keep_alive = true;
    app.settings.pacing.divisor = 20;
    app.settings.memory_bytes = 16.0 * 1073741824.0;
    app.settings.download_sources = {{argv[1], argv[3], argv[2]}};
    if (argc == 6) {
        const std::uint64_t free = std::stoull(argv[5]);
        app.settings.unpack_room.disk = test::disk_with_free_bytes(free);
    }
    const auto engine_port = static_cast<std::uint16_t>(std::stoi(argv[4]));
    app->engine_port.register_port(engine_port);

    // No backend listens: the failure ending finds none.
    expenses::bootstrap_thread(*app, engine_port, test::unused_loopback_port(), false);
    for (const auto& s : test::emitted_statuses(*shell))
        std::printf("%s|%d|%s\n", s["phase"].get<std::string>().c_str(), s["percent"].get<int>(),
                    s["message"].get<std::string>().c_str());
    launcher::shutdown_app(*app, "fin de la prueba");
    test::wait_until([&] { return app->tasks_running.load() == 0; }, 60000);
    return 0;
}
