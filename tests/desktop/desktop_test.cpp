// The program's main body: start-up order, the real start page through our
// scheme, page commands, an orderly end on a signal, and its fatal paths.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "tests/support/temp_home.hpp"

namespace {

// Matches whole lines only, so the newline must already be stripped from each stored line.
bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(DesktopMain, ShowsTheStartPageAndDeliversCommandsAndRunEvents) {
    orv::test::TempHome home;
    orv::platform::SpawnOptions o;
    o.argv = {DESKTOP_PROBE};
    // Gives the probe a temporary HOME of its own for this run.
    o.extra_env = {{"HOME", home.root.string()}};
    o.pipe_stdout = true;
    auto started = orv::platform::spawn_process(o);
    ASSERT_TRUE(started.ok()) << started.error();
    // Wraps the pipe's read end in a stdio stream so fgets can read it line by line; fclose later
    // closes the descriptor as well.
    FILE* out = fdopen(started->stdout_fd, "r");
    std::vector<std::string> lines;
    char buf[1024];
    // The splash page asks for the status as soon as it runs, possibly
    // before its load has finished.
    while (fgets(buf, sizeof buf, out)) {
        std::string l(buf);
        // Drops the newline that fgets keeps; a line longer than the buffer would be split across
        // two reads.
        lines.push_back(l.substr(0, l.size() - 1));
        // Both lines can arrive in either order, so it stops only once both have been seen.
        if (has(lines, "command current_status") && has(lines, "loaded orvanta://localhost/index.html")) break;
    }
    ::kill(started->pid, SIGTERM);
    // After the signal, reads until the probe closes its output, which collects the run events of
    // its orderly end.
    while (fgets(buf, sizeof buf, out)) {
        std::string l(buf);
        lines.push_back(l.substr(0, l.size() - 1));
    }
    fclose(out);
    int status = orv::platform::wait_child(started->pid);
    // Requires a normal exit: a SIGTERM that killed the probe outright would fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "setup with-window");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "setup with-window"), 1);
    EXPECT_TRUE(has(lines, "loaded orvanta://localhost/index.html"));
    EXPECT_TRUE(has(lines, "command current_status"));
    ASSERT_GE(lines.size(), 2u);
    // The exit request and then the exit must be the last two lines, with nothing printed after
    // them.
    EXPECT_EQ(lines[lines.size() - 2], "event exit-requested");
    EXPECT_EQ(lines.back(), "event exit");
}

TEST(DesktopMain, NoDisplayIsAFailureToBuildTheApplication) {
    orv::test::TempHome home;
    orv::platform::SpawnOptions o;
    o.argv = {DESKTOP_PROBE};
    // An unused DISPLAY number and an empty WAYLAND_DISPLAY leave the probe no display to open.
    o.extra_env = {{"HOME", home.root.string()}, {"DISPLAY", ":65000"}, {"WAYLAND_DISPLAY", ""}};
    o.pipe_stdout = true;
    o.pipe_stderr = true;
    auto started = orv::platform::spawn_process(o);
    ASSERT_TRUE(started.ok()) << started.error();
    std::string err;
    char buf[1024];
    orv::platform::close_fd(started->stdout_fd);
    FILE* e = fdopen(started->stderr_fd, "r");
    while (fgets(buf, sizeof buf, e)) err += buf;
    fclose(e);
    int status = orv::platform::wait_child(started->pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    EXPECT_NE(err.find("error al construir la app de escritorio: "), std::string::npos) << err;
}

}  // namespace
