// Starting child processes: error texts of a failed start, and how long a
// started child lives.
#include <gtest/gtest.h>

#include <signal.h>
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
        if (!c.overdue) {
            ASSERT_TRUE(ran.ok()) << ran.error();
            EXPECT_EQ(ran->exit_code, c.exit_code);
            EXPECT_EQ(ran->out, c.out);
            EXPECT_EQ(ran->err, c.err);
            continue;
        }
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(ran.error(), "sh detenido tras 2 s sin terminar");
        EXPECT_TRUE(orv::platform::is_overdue(ran.error()));
        const pid_t left = pid_in(pid_file);
        ASSERT_GT(left, 0) << "the script never started its sleep";
        EXPECT_TRUE(wait_until([&] { return !orv::platform::pid_exists(left); }, 20s)) << "its sleep " << left << " is left";
    }

    auto missing = orv::platform::run_command({"orv-no-such-program"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(orv::platform::is_overdue(missing.error()));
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
