#pragma once
// The application handle: the shell, the run (product, configuration and
// settings), the program's composition and the managed state objects that
// every thread of the launcher reaches through it.
//
// Lock order (outer first), and no other pair is ever held at once:
//   backend then pending_stops; ollama then pending_stops;
//   status then last_probe; navigated is held while the window is navigated.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/composition.hpp"
#include "launcher/published.hpp"
#include "launcher/run.hpp"
#include "launcher/status.hpp"
#include "shell/shell.hpp"
#include "shell/sidecar.hpp"

namespace orv::launcher {

// A value behind its own lock; value-initialised, so a flag starts false.
template <class T>
struct Managed {
    std::mutex lock;
    T value{};  // a flag or counter starts at zero, never at what the memory held
};

// An engine process this launcher started: it leads its own process group.
struct EngineProcess {
    pid_t pid = -1;
};

struct PendingStop {
    std::string name;
    pid_t pid = -1;
    std::optional<std::uint16_t> port;
    // An engine this run started and recorded in ollama/owned.pid: the file
    // goes when the stop is over.
    bool owned = false;
};

// A port registered once, when the setup hook has chosen it; never changes after.
class PortSlot {
public:
    // A second registration is ignored.
    void register_port(std::uint16_t port);
    std::optional<std::uint16_t> try_get() const;
    // Fatal when not registered: the setup hook registers it before any reader runs.
    std::uint16_t get() const;

private:
    std::atomic<bool> registering_{false};
    std::atomic<bool> registered_{false};
    std::uint16_t port_ = 0;
};

struct App {
    App(shell::Shell& s, ProductRun r, Composition c);

    shell::Shell& shell;
    const ProductRun run;
    const Composition ops;

    // The managed state objects, in their registration order.
    Managed<std::unique_ptr<shell::SidecarChild>> backend;
    Managed<std::optional<EngineProcess>> ollama;
    std::atomic<bool> shutdown{false};
    Managed<std::chrono::steady_clock::time_point> bootstrap_started;
    Managed<std::vector<PendingStop>> pending_stops;
    Published<DesktopStatus> status;
    Managed<bool> navigated;
    Managed<std::string> last_probe;
    PortSlot backend_port;
    // The engine's port when the program chooses one (else the engine's default).
    PortSlot engine_port;

    // Set once any probe has seen /api/health answer 200; wakes the health
    // watcher's pause (no other lock is taken while it is held).
    Managed<bool> health_seen;
    std::condition_variable health_seen_cv;

    // Worker threads and output tasks of this run still running; tests wait
    // for none before their process ends.
    std::atomic<int> tasks_running{0};
};

bool shutdown_begun(const App& app);

}  // namespace orv::launcher
