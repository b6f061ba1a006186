// Tallyra is the launcher core composed with its engine: shared code reaches
// the setup, readiness, shutdown, engine stop and worker threads through the
// composition, and Tallyra's lists them in their order.
#include <gtest/gtest.h>

#include "desktop/tallyra.hpp"
#include "engine/bootstrap.hpp"
#include "engine/stop.hpp"
#include "launcher/commands.hpp"
#include "launcher/run_events.hpp"
#include "launcher/probes.hpp"
#include "launcher/setup.hpp"
#include "launcher/shutdown.hpp"

namespace orv::launcher {
namespace {

using Worker = void (*)(App&, std::uint16_t);

template <class Signature, class F>
bool names(const std::function<F>& fn, Signature* target) {
    auto* held = fn.template target<Signature*>();
    return held && *held == target;
}

TEST(TallyraComposition, NamesItsOperationsAndWorkersInOrder) {
    const Composition c = desktop::tallyra_composition();
    EXPECT_TRUE(names(c.setup, setup_app));
    EXPECT_TRUE(names(c.command, handle_command));
    EXPECT_TRUE(names(c.run_event, handle_run_event));
    EXPECT_TRUE(names(c.mark_backend_ready, mark_backend_ready));
    EXPECT_TRUE(names(c.shutdown, shutdown_app));
    EXPECT_TRUE(names(c.stop_engine, engine::kill_ollama_child));
    ASSERT_EQ(c.workers.size(), 3u);
    EXPECT_TRUE(names(c.workers[0], health_watch_thread));
    EXPECT_TRUE(names(c.workers[1], engine::bootstrap_thread));
    EXPECT_TRUE(names(c.workers[2], ui_ready_watch_thread));
}

}  // namespace
}  // namespace orv::launcher
