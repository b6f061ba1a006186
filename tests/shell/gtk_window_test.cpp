// The real window under Xvfb: geometry, title, icon, a window manager's close
// request, signals and what is left after exit.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/process.hpp"
#include "tests/shell/gtk_harness.hpp"
#include "tests/shell/x_window.hpp"
#include "tests/support/x_close.hpp"

using orv::shell::RunEvent;
using orv::test::GtkHarness;
using orv::test::SeenEvent;

namespace {

const std::string kStart = "orvanta://localhost/index.html";

// The GTK window is touched only on the loop thread; this relies on on_main having run the lambda
// before it returns, so xid is set when it is read.
unsigned long window_xid(GtkHarness& h) {
    unsigned long xid = 0;
    h.on_main([&] { xid = orv::test::x11::xid_of(h.shell.native_window()); });
    return xid;
}

// Keeping only the kinds lets a whole event sequence be compared in one expectation.
std::vector<RunEvent::Kind> kinds(const std::vector<SeenEvent>& events) {
    std::vector<RunEvent::Kind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
}

TEST(GtkWindow, GeometryTitleIconAndMinimumSize) {
    GtkHarness h;
    h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        unsigned long xid = window_xid(h);
        ASSERT_NE(xid, 0u);
        auto f = orv::test::x11::facts(xid);
        auto g = f.geometry;
        EXPECT_EQ(g.width, 1280);
        EXPECT_EQ(g.height, 840);
        // Centred on the 1920 x 1080 screen.
        EXPECT_EQ(g.x, (f.screen_width - 1280) / 2);
        EXPECT_EQ(g.y, (f.screen_height - 840) / 2);
        EXPECT_EQ(f.name, "Tallyra");
        EXPECT_TRUE(f.has_min_size);
        EXPECT_EQ(f.min_width, 960);
        EXPECT_EQ(f.min_height, 640);

        // The default icon: 32 x 32, opaque, the product's background in the corner.
        ASSERT_GE(f.icon.size(), 2u + 32 * 32);
        // The icon reads as width, height, then width times height pixels, so a 32 x 32 icon needs
        // at least 2 + 1024 = 1026 entries before these indexes; index 2 is the first pixel, the
        // top-left corner.
        EXPECT_EQ(f.icon[0], 32u);
        EXPECT_EQ(f.icon[1], 32u);
        EXPECT_EQ(f.icon[2], 0xFF002558u);

        // Asked to shrink below its minimum, it stops at the minimum.
        h.on_main([&] { gtk_window_resize(GTK_WINDOW(h.shell.native_window()), 500, 400); });
        // Polls up to 1200 rounds of 50 ms, about a minute, until the window manager applies the
        // resize; each round first runs the loop once so GTK has sent the request.
        for (int i = 0; i < 1200 && g.width == 1280; ++i) {
            h.on_main([] {});
            g = orv::test::x11::geometry(xid);
            if (g.width == 1280) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(g.width, 960);
        EXPECT_EQ(g.height, 640);
    });
}

TEST(GtkWindow, CloseRequestCanBeRefusedThenCloses) {
    GtkHarness h;
    int closes = 0;
    // closes counts every CloseRequested, so only the first one is refused and the second goes
    // through.
    h.on_run_event = [&](const RunEvent& e) {
        if (e.kind == RunEvent::Kind::CloseRequested && ++closes == 1) e.prevent_close();
    };
    int code = h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        unsigned long xid = window_xid(h);
        // Sends the window manager's delete message to the X window itself, as a window's close
        // button would.
        orv::test::send_wm_delete(xid);
        // One event is enough here: a refused close yields only its CloseRequested.
        ASSERT_TRUE(h.wait_events([](const auto& ev) { return ev.size() >= 1; }));
        // Refused: the window is still there and still shows our page.
        bool alive = false;
        h.on_main([&] { alive = h.shell.has_window("main"); });
        EXPECT_TRUE(alive);
        EXPECT_EQ(h.js("return 1;").text, "1");

        orv::test::send_wm_delete(xid);
        // The fourth event is ExitRequested after the second close's CloseRequested and Destroyed;
        // Exit, the fifth, is only checked once run has returned.
        ASSERT_TRUE(h.wait_events([](const auto& ev) { return ev.size() >= 4; }));
    });
    EXPECT_EQ(code, 0);
    auto seen = h.seen_events();
    EXPECT_EQ(kinds(seen), (std::vector<RunEvent::Kind>{RunEvent::Kind::CloseRequested, RunEvent::Kind::CloseRequested,
                                                         RunEvent::Kind::Destroyed, RunEvent::Kind::ExitRequested,
                                                         RunEvent::Kind::Exit}));
    EXPECT_EQ(seen[0].label, "main");
    EXPECT_EQ(seen[2].label, "main");
    // No web view process is left as a child of the test process once run has returned.
    EXPECT_TRUE(orv::test::web_view_children_of_self().empty());
}

TEST(GtkWindow, ExitFromTheLauncherEndsTheLoopWithItsCode) {
    GtkHarness h;
    int code = h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        // exit is called from another thread, so an exit request must work from outside the loop
        // thread.
        std::thread([&] { h.shell.exit(7); }).join();
        ASSERT_TRUE(h.wait_events([](const auto& ev) { return !ev.empty(); }));
    });
    EXPECT_EQ(code, 7);
    auto seen = h.seen_events();
    ASSERT_EQ(kinds(seen), (std::vector<RunEvent::Kind>{RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
    // The code given to exit appears on both events and is also what run returns.
    EXPECT_EQ(seen[0].code, 7);
    EXPECT_EQ(seen[1].code, 7);
    EXPECT_TRUE(orv::test::web_view_children_of_self().empty());
}

TEST(GtkWindow, WebViewProcessesEndWhileTheExitRequestIsHandled) {
    // The launcher's handler blocks the loop for its whole shutdown; the web
    // view's processes end meanwhile instead of after it.
    GtkHarness h;
    bool ended_in_handler = false;
    h.on_run_event = [&](const RunEvent& e) {
        if (e.kind != RunEvent::Kind::ExitRequested) return;
        // Polls up to 500 times 20 ms, ten seconds, from inside the handler; the loop is blocked
        // all that time, so the processes have to end without it running.
        for (int i = 0; i < 500 && !ended_in_handler; ++i) {
            ended_in_handler = orv::test::web_view_children_of_self().empty();
            if (!ended_in_handler) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    int code = h.run([&] {
        ASSERT_TRUE(h.wait_load(kStart));
        // There must be web view processes to begin with, or the handler's check would pass
        // trivially.
        ASSERT_FALSE(orv::test::web_view_children_of_self().empty());
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ended_in_handler);
    EXPECT_EQ(kinds(h.seen_events()), (std::vector<RunEvent::Kind>{RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
}

TEST(GtkWindow, WebDataPersistsPerProduct) {
    orv::test::TempHome home;
    auto visit = [&home](const orv::manifest::Manifest& m, const std::string& body) {
        GtkHarness h(m, false);
        std::string seen;
        h.run([&] {
            ASSERT_TRUE(h.wait_load(kStart));
            seen = h.js(body).text;
        });
        // Web data lives under the temporary home, one directory per product identifier, so two
        // runs of one manifest share storage and another manifest does not.
        EXPECT_EQ(h.shell.data_dir(), home.root.string() + "/Library/WebKit/" + m.identity.identifier);
        return seen;
    };
    const std::string remember =
        "const before = localStorage.getItem('k'); localStorage.setItem('k', 'v'); return before;";
    // The first visit finds nothing; the second run of the same product reads back the stored
    // value, answered as the JSON text "\"v\""; another product starts empty again.
    EXPECT_EQ(visit(orv::manifest::tallyra_manifest(), remember), "null");
    EXPECT_EQ(visit(orv::manifest::tallyra_manifest(), remember), "\"v\"");
    EXPECT_EQ(visit(orv::manifest::pennaro_manifest(), remember), "null");
}

// The shell as a program of its own, stopped by a signal as `kill` or a
// logout would: an exit request, an orderly end, and no web view process left.
class ShellProgramSignal : public ::testing::TestWithParam<int> {};

TEST_P(ShellProgramSignal, BecomesAnExitRequestAndLeavesNoChild) {
    // Orphans of the program become ours, so a web view process it left
    // behind would show up here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    orv::test::TempHome home;
    orv::platform::SpawnOptions o;
    o.argv = {SHELL_PROBE};
    // The probe's output is read line by line below to follow its progress.
    o.pipe_stdout = true;
    auto started = orv::platform::spawn_process(o);
    ASSERT_TRUE(started.ok()) << started.error();
    const pid_t pid = started->pid;
    FILE* out = fdopen(started->stdout_fd, "r");
    ASSERT_NE(out, nullptr);
    std::vector<std::string> lines;
    char buf[512];
    // Reads until the probe reports its first load, so the signal lands once the page is up; if
    // the probe ends early the loop stops and the checks below fail.
    while (fgets(buf, sizeof buf, out)) {
        lines.emplace_back(buf);
        if (lines.back() == "loaded\n") break;
    }
    ASSERT_FALSE(lines.empty());
    // After the signal, the rest of the output is read until the probe closes its end.
    ASSERT_EQ(lines.back(), "loaded\n");
    ::kill(pid, GetParam());
    while (fgets(buf, sizeof buf, out)) lines.emplace_back(buf);
    fclose(out);
    // The signal must not kill the probe: it has to exit normally, with status 0.
    int status = orv::platform::wait_child(pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"setup\n", "loaded\n", "exit-requested 0\n", "exit 0\n"}));

    // Anything of it still alive has been re-parented to us.
    std::vector<std::string> left;
    // Scans every process for one whose parent pid is ours.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // A process name may itself hold spaces or parentheses, so the last ')' is used; after it
        // come a space, the state letter and a space, then the parent pid, hence close + 2 and
        // close + 4.
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        // Zombies have already ended and are not counted.
        if (std::strtol(stat.c_str() + close + 4, nullptr, 10) == ::getpid() && stat[close + 2] != 'Z')
            left.push_back(stat.substr(0, close + 1));
    }
    // The streamed message, and so left.front(), is only evaluated when the expectation fails,
    // that is when left is not empty.
    EXPECT_TRUE(left.empty()) << left.front();
}

INSTANTIATE_TEST_SUITE_P(Signals, ShellProgramSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                             // Names each instance from sigabbrev_np's short name, for example
                             // TERM gives SIGTERM.
                             return "SIG" + std::string(sigabbrev_np(info.param));
                         });

}  // namespace
