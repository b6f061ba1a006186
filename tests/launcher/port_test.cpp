// The backend's port choice over the product's fixed candidates 7860-7863.
#include <gtest/gtest.h>

#include <atomic>

#include "launcher/setup.hpp"
#include "platform/local_ports.hpp"
#include "tests/launcher/lifecycle_fixture.hpp"

namespace orv::launcher {
namespace {

using test::LauncherFixture;
using test::PortHolder;

// Closed connections of an earlier run that linger on a port (up to a minute)
// keep it unbindable for a server that did not set address reuse; wait them out.
bool bindable_soon(std::uint16_t port) {
    return test::wait_until([port] { return platform::try_listen_loopback(port).has_value(); }, 70000);
}

// Holds `port` once it can be bound.
std::unique_ptr<PortHolder> hold(std::uint16_t port) {
    if (!bindable_soon(port)) return nullptr;
    auto h = std::make_unique<PortHolder>(port);
    return h->ok() ? std::move(h) : nullptr;
}

TEST(BackendPortChoice, SkipsBusyCandidatesThenAsksTheSystem) {
    const std::vector<std::uint16_t> candidates = RunSettings{}.backend_port_candidates;
    ASSERT_EQ(candidates, (std::vector<std::uint16_t>{7860, 7861, 7862, 7863}));
    auto p7860 = hold(7860);
    ASSERT_TRUE(p7860) << "7860 in use outside the tests";
    ASSERT_TRUE(bindable_soon(7861));
    EXPECT_EQ(choose_backend_port(candidates), 7861);

    auto p7861 = hold(7861), p7862 = hold(7862), p7863 = hold(7863);
    ASSERT_TRUE(p7861 && p7862 && p7863);
    std::uint16_t system = choose_backend_port(candidates);
    EXPECT_NE(system, 0);
    EXPECT_TRUE(system < 7860 || system > 7863) << system;
}

class SetupPortTest : public ::testing::Test, public LauncherFixture {};

TEST_F(SetupPortTest, BusyFirstCandidateGivesTheBackendTheNext) {
    auto p7860 = hold(7860);
    ASSERT_TRUE(p7860);
    ASSERT_TRUE(bindable_soon(7861));
    use_fake_backend("serve");
    start_launcher();
    EXPECT_TRUE(log_has("Puerto backend elegido: 7861"));
    EXPECT_TRUE(wait_log("env PORT=7861"));
    EXPECT_EQ(app->backend_port.try_get(), std::optional<std::uint16_t>(7861));
    ASSERT_TRUE(shell->wait_for_navigation([](const auto& n) { return !n.empty(); }, 20000));
    EXPECT_EQ(shell->navigations(), std::vector<std::string>{"main http://127.0.0.1:7861/__splash/"});
}

}  // namespace
}  // namespace orv::launcher
