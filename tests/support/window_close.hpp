#pragma once
// Closing a program's window as a user does and waiting for the program to
// end, however long its orderly close takes on a busy machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/support/program_run.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x_close.hpp"

namespace orv::test {

// The start of the line every product logs when it refuses a close early in
// its start-up.
inline constexpr const char* kEarlyCloseRefused = "CloseRequested temprano ignorado";

// Clicks the close button of the program's window and waits until the program
// has ended. The window is clicked again only when the program logged that it
// refused the click, as a user clicks again after a close that did nothing;
// a window that is gone while the program still ends is its way out, not a
// failure. Fails with the run's log and standard error when the program has
// not ended within `limit`.
inline ::testing::AssertionResult close_window_and_wait(ProgramRun& run,
                                                        std::chrono::milliseconds limit = kProgramStepLimit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + limit;
    auto left = [&] {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    };
    int clicks = 0;
    while (!run.exited()) {
        if (Clock::now() >= end)
            return ::testing::AssertionFailure()
                   << (clicks == 0 ? "the program showed no window to close"
                                   : "the program did not end after " + std::to_string(clicks) + " close request(s)")
                   << run.evidence();
        const std::size_t refused = count_of(run.log_text(), kEarlyCloseRefused);
        if (request_close_of_process(run.pid) == 0) {
            // Not shown yet, or closed already on the program's way out.
            wait_until([&] { return run.exited() || windows_of_process(run.pid) > 0; }, left());
            continue;
        }
        ++clicks;
        if (wait_until([&] { return run.exited() || count_of(run.log_text(), kEarlyCloseRefused) > refused; },
                       left()) &&
            !run.exited())
            // A user's pace between a refused click and the next.
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orv::test
