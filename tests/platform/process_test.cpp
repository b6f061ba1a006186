// Starting child processes: error texts of a failed start, and how long a
// started child lives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/process_table.hpp"
#include "platform/system_info.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using orv::test::wait_until;

TEST(SpawnProcess, FailedStartsGiveTheSystemsTextAndNumber) {
    orv::test::TempHome home;
    const fs::path plain = home.root / "not-executable";
    std::ofstream(plain) << "#!/bin/sh\n";
    ::chmod(plain.c_str(), 0644);
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::string cwd;
        std::string error;
    } cases[] = {
        {"missing file", {(home.root / "missing").string()}, "", "No such file or directory (os error 2)"},
        {"name on no PATH folder", {"orv-no-such-program"}, "", "No such file or directory (os error 2)"},
        {"not executable", {plain.string()}, "", "Permission denied (os error 13)"},
        {"missing working folder", {"/bin/true"}, (home.root / "gone").string(), "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        orv::platform::SpawnOptions o;
        o.argv = c.argv;
        o.cwd = c.cwd;
        o.null_stdio = true;
        auto started = orv::platform::spawn_process(o);
        ASSERT_FALSE(started.ok()) << c.what;
        EXPECT_EQ(started.error(), c.error) << c.what;
    }
}

// A child started from a worker thread that has ended must keep running, and
// must end with the process that started it however that process ends
// (kill -9 here), unless it was started to outlive it.
TEST(SpawnProcess, ChildEndsWithTheProcessThatStartedIt) {
    for (bool outlive : {false, true}) {
        SCOPED_TRACE(outlive ? "started to outlive" : "default");
        orv::test::TempHome home;
        const fs::path pid_file = home.root / "child.pid";
        orv::platform::SpawnOptions o;
        o.argv = {SPAWN_PROBE, pid_file.string()};
        if (outlive) o.argv.push_back("outlive");
        o.null_stdio = true;
        auto probe = orv::platform::spawn_process(o);
        ASSERT_TRUE(probe.ok()) << probe.error();
        std::string text;
        ASSERT_TRUE(wait_until([&] {
            auto file = orv::platform::read_regular_file(pid_file.string());
            if (file) text = file->bytes;
            return !text.empty();
        }, 20s));
        const pid_t child = std::stoi(text);
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(orv::platform::pid_exists(child)) << "the child ended with the thread that started it";

        ::kill(probe->pid, SIGKILL);
        orv::platform::wait_child(probe->pid);

        if (!outlive) {
            EXPECT_TRUE(wait_until([&] { return !orv::platform::pid_exists(child); }, 5s))
                << "the child outlived the process that started it";
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_TRUE(orv::platform::pid_exists(child));
        }
        ::kill(child, SIGKILL);
    }
}

// A program of the same name planted in the working folder must never run,
// whatever empty entries PATH holds: a desktop session's PATH may begin with
// ':'. A real folder later on PATH still supplies the program.
// The descriptors above the standard three that `pid` holds.
std::vector<int> held_above_standard(pid_t pid) {
    std::vector<int> held;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const int fd = std::atoi(e.path().filename().c_str());
        if (fd > 2) held.push_back(fd);
    }
    return held;
}

// A child holds its standard three and nothing else of the launcher's, even
// what a library opened without close-on-exec: a file, a socket, a pipe end
// the child is handed as its input; however it is started.
TEST(SpawnProcess, ChildHoldsNothingAboveTheStandardThree) {
    const int file = ::open("/dev/null", O_RDONLY);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(sock, 0);
    for (int fd : {file, sock, input[0], input[1]}) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    struct Case {
        const char* what;
        std::function<void(orv::platform::SpawnOptions&)> set;
    } cases[] = {
        {"standard streams to /dev/null", [](auto& o) { o.null_stdio = true; }},
        {"piped, a group of its own",
         [](auto& o) {
             o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
             o.new_process_group = true;
         }},
        {"started to outlive the launcher", [](auto& o) {
             o.null_stdio = true;
             o.new_process_group = true;
             o.end_with_launcher = false;
         }},
        {"reading another descriptor as its input", [&](auto& o) {
             o.null_stdio = true;
             o.stdin_fd = input[0];
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        orv::platform::SpawnOptions o;
        o.argv = {"sleep", "600"};
        c.set(o);
        auto started = orv::platform::spawn_process(o);
        ASSERT_TRUE(started.ok()) << started.error();
        // What a program opens while it starts (its locale) it closes again;
        // an inherited descriptor stays for good.
        std::vector<int> held;
        EXPECT_TRUE(wait_until([&] { return (held = held_above_standard(started->pid)).empty(); }, 5s))
            << "the child holds " << ::testing::PrintToString(held);
        ::kill(started->pid, SIGKILL);
        orv::platform::wait_child(started->pid);
        orv::platform::close_fd(started->stdin_fd);
        orv::platform::close_fd(started->stdout_fd);
        orv::platform::close_fd(started->stderr_fd);
    }
    for (int fd : {file, sock, input[0], input[1]}) ::close(fd);
}

TEST(SpawnProcess, EmptyPathEntriesNeverReachTheWorkingFolder) {
    orv::test::TempHome home;
    const fs::path work = home.root / "work";
    const fs::path good = home.root / "good";
    fs::create_directories(work);
    fs::create_directories(good);
    const std::string name = "orv-path-probe";
    auto plant = [&](const fs::path& folder, const fs::path& marker) {
        const fs::path program = folder / name;
        std::ofstream(program) << "#!/bin/sh\n: > '" << marker.string() << "'\n";
        ::chmod(program.c_str(), 0755);
    };
    const fs::path planted_ran = home.root / "planted-ran";
    const fs::path good_ran = home.root / "good-ran";
    plant(work, planted_ran);
    plant(good, good_ran);

    const fs::path before = fs::current_path();
    fs::current_path(work);
    const std::optional<std::string> saved_path = orv::platform::env_get("PATH");
    const std::string missing = (home.root / "missing").string();
    struct Case {
        const char* what;
        std::string path;
        bool good_found;
    } cases[] = {
        {"leading empty entry", ":" + good.string(), true},
        {"empty entry in the middle", missing + "::" + good.string(), true},
        {"trailing empty entry", missing + ":", false},
        {"only an empty entry", ":", false},
        {"empty PATH", "", false},
    };
    for (const auto& c : cases) {
        fs::remove(planted_ran);
        fs::remove(good_ran);
        orv::platform::env_set("PATH", c.path);
        const std::string found = orv::platform::find_in_path(name);
        EXPECT_EQ(found, c.good_found ? (good / name).string() : name) << c.what;
        orv::platform::SpawnOptions o;
        o.argv = {name};
        o.null_stdio = true;
        auto started = orv::platform::spawn_process(o);
        EXPECT_EQ(started.ok(), c.good_found) << c.what;
        if (started) orv::platform::wait_child(started->pid);
        EXPECT_FALSE(fs::exists(planted_ran)) << c.what;
        EXPECT_EQ(fs::exists(good_ran), c.good_found) << c.what;
    }
    if (saved_path)
        orv::platform::env_set("PATH", *saved_path);
    else
        orv::platform::env_unset("PATH");
    fs::current_path(before);
}

// The pid a script wrote to `file`; -1 when it wrote none.
pid_t pid_in(const fs::path& file) {
    auto text = orv::platform::read_regular_file(file.string());
    return text && !text->bytes.empty() ? static_cast<pid_t>(std::atoi(text->bytes.c_str())) : -1;
}

// A command ends in time with its output and status, or at its bound with
// everything it started, whatever holds its output; one that cannot start
// fails at once. Each script writes the pid of the sleep it leaves behind.
TEST(RunCommand, EndsInTimeOrAtItsBoundWithWhatItStarted) {
    orv::test::TempHome home;
    struct Case {
        const char* what;
        const char* script;  // for sh -c, "$1" the pid file
        bool overdue;
        int exit_code;
        const char* out;
        const char* err;
    } cases[] = {
        {"ends in time", "echo out; echo err >&2; exit 3", false, 3, "out\n", "err\n"},
        {"hangs, waiting for its own sleep", "sleep 1000 & echo $! > \"$1\"; wait", true, 0, "", ""},
        {"ends, its sleep holding the output", "sleep 1000 & echo $! > \"$1\"; echo partial", true, 0, "", ""},
        {"closes its output and keeps running", "exec >&- 2>&-; sleep 1000 & echo $! > \"$1\"; wait", true, 0, "",
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path pid_file = home.root / ("left-" + std::to_string(n++));
        auto ran = orv::platform::run_command({"sh", "-c", c.script, "sh", pid_file.string()}, {.bound = 2s});
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(ran->overdue, c.overdue);
        if (!c.overdue) {
            EXPECT_EQ(ran->exit_code, c.exit_code);
            EXPECT_EQ(ran->out, c.out);
            EXPECT_EQ(ran->err, c.err);
            continue;
        }
        EXPECT_EQ(ran->exit_code, -1);
        EXPECT_TRUE(ran->out.empty()) << "a stopped command's partial output was kept: " << ran->out;
        EXPECT_EQ(orv::platform::overdue_text({"sh"}, {.bound = 2s}), "sh detenido tras 2 s sin terminar");
        const pid_t left = pid_in(pid_file);
        ASSERT_GT(left, 0) << "the script never started its sleep";
        EXPECT_TRUE(wait_until([&] { return !orv::platform::pid_exists(left); }, 20s)) << "its sleep " << left << " is left";
    }

    auto missing = orv::platform::run_command({"orv-no-such-program"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A long tool's wait: its status when it ends in time; at its bound, its
// group stopped and a failure that names it.
TEST(WaitChildWithin, GivesTheStatusOrStopsTheGroupAtTheBound) {
    orv::test::TempHome home;
    const fs::path pid_file = home.root / "left";
    for (bool hangs : {false, true}) {
        SCOPED_TRACE(hangs ? "hangs" : "ends");
        orv::platform::SpawnOptions o;
        o.argv = {"sh", "-c", hangs ? "sleep 1000 & echo $! > \"$1\"; wait" : "exit 4", "sh", pid_file.string()};
        o.null_stdio = true;
        o.new_process_group = true;
        auto child = orv::platform::spawn_process(o);
        ASSERT_TRUE(child.ok()) << child.error();
        auto status = orv::platform::wait_child_within(child->pid, 1500ms, "tar");
        if (!hangs) {
            ASSERT_TRUE(status.ok()) << status.error();
            EXPECT_TRUE(WIFEXITED(status.value()) && WEXITSTATUS(status.value()) == 4);
            continue;
        }
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), "tar detenido tras 1500 ms sin terminar");
        EXPECT_TRUE(orv::platform::child_gone(child->pid)) << "the tool was not reaped";
        const pid_t left = pid_in(pid_file);
        ASSERT_GT(left, 0);
        EXPECT_TRUE(wait_until([&] { return !orv::platform::pid_exists(left); }, 20s)) << "its sleep " << left << " is left";
    }
}

}  // namespace
