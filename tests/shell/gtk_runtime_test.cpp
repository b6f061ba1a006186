// The shell's main-thread dispatch and its asynchronous runtime.
#include <latch>
#include <thread>

#include "tests/shell/gtk_harness.hpp"

using orv::test::GtkHarness;

namespace {

TEST(GtkRuntime, MainThreadTasksRunInOrderOnTheLoopThread) {
    GtkHarness h;
    const auto main_id = std::this_thread::get_id();
    std::vector<int> order;
    bool all_on_main = true;
    h.run([&] {
        for (int i = 0; i < 100; ++i)
            h.shell.run_on_main([&, i] {
                order.push_back(i);
                all_on_main = all_on_main && std::this_thread::get_id() == main_id;
            });
        h.on_main([] {});
    });
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_TRUE(all_on_main);
}

TEST(GtkRuntime, AsyncTasksRunOffTheMainThreadAndBlockingOnesDoNotStarveOthers) {
    orv::shell::GtkShell shell;
    // Six tasks that each wait until all six have started: a fixed pool
    // smaller than six would never get there.
    constexpr int kTasks = 6;
    std::latch started(kTasks);
    std::latch finished(kTasks);
    std::atomic<int> off_main{0};
    const auto main_id = std::this_thread::get_id();
    for (int i = 0; i < kTasks; ++i) {
        shell.spawn_async([&] {
            if (std::this_thread::get_id() != main_id) ++off_main;
            started.arrive_and_wait();
            finished.count_down();
        });
    }
    auto done = std::async(std::launch::async, [&] { finished.wait(); });
    ASSERT_EQ(done.wait_for(GtkHarness::kWait), std::future_status::ready);
    EXPECT_EQ(off_main.load(), kTasks);
}

}  // namespace
