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

}  // namespace
