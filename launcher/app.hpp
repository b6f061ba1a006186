#pragma once
// The application handle: the shell and the managed state objects that every
// thread of the launcher reaches through it.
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

#include "launcher/status.hpp"
#include "shell/shell.hpp"
#include "shell/sidecar.hpp"

namespace orv::launcher {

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
};

// Registered once the setup hook has chosen the port; never changes after.
class BackendPortSlot {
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
    explicit App(shell::Shell& s);

    shell::Shell& shell;

    // The managed state objects, in their registration order.
    Managed<std::unique_ptr<shell::SidecarChild>> backend;   // BackendState
    Managed<std::optional<EngineProcess>> ollama;            // OllamaState
    std::atomic<bool> shutdown{false};                       // ShutdownState
    Managed<std::chrono::steady_clock::time_point> bootstrap_started;  // BootstrapStarted
    Managed<std::vector<PendingStop>> pending_stops;         // PendingStops
    Managed<DesktopStatus> status;                           // AppStatus
    Managed<bool> navigated;                                 // Navigated
    Managed<std::string> last_probe;                         // LastProbe
    BackendPortSlot backend_port;                            // BackendPort

    // Set once any probe has seen /api/health answer 200; wakes the health
    // watcher's pause (no other lock is taken while it is held).
    Managed<bool> health_seen;
    std::condition_variable health_seen_cv;

    // Serialises the file write and the event of status changes so both end
    // on the latest change; `status_seq` numbers changes under `status.lock`.
    std::mutex publish_lock;
    std::uint64_t status_seq = 0;       // guarded by status.lock
    std::uint64_t published_seq = 0;    // guarded by publish_lock
};

bool shutdown_begun(const App& app);

}  // namespace orv::launcher
