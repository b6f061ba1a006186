#pragma once
// Another account's side of the tests of the one-launcher channel: a folder
// that account can reach, commands run as that account, and foreign_listener
// (foreign_listener.cpp) listening as that account. Only for a test that has
// found out it can switch (other_account.hpp).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/other_account.hpp"

namespace orv::test {

// `argv` run as the other account to its end: its exit code and output.
inline platform::CommandOutput run_as_other_account(const std::vector<std::string>& argv) {
    auto done = platform::run_command(as_other_account(argv));
    EXPECT_TRUE(done.ok()) << done.error();
    return done.ok() ? done.value() : platform::CommandOutput{};
}

// A temporary folder with `mode` outside any test HOME (which no other
// account can enter); removed with the record.
struct SharedFolder {
    std::filesystem::path path;
    explicit SharedFolder(mode_t mode) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "orv-shared-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
        ::chmod(path.c_str(), mode);
    }
    SharedFolder(const SharedFolder&) = delete;
    SharedFolder& operator=(const SharedFolder&) = delete;
    ~SharedFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The program `listener` (foreign_listener) run as the other account on
// `sockets`, answering "ok" to anyone; it ends with the record.
struct ForeignListener {
    pid_t pid = -1;
    ForeignListener(const std::string& listener, const std::vector<std::string>& sockets) {
        platform::SpawnOptions o;
        o.argv = as_other_account({listener});
        o.argv.insert(o.argv.end(), sockets.begin(), sockets.end());
        // Not one of a program run's processes: no test's HOME is its.
        o.extra_env = {{"HOME", "/nonexistent"}};
        o.pipe_stderr = true;
        o.null_stdio = true;
        auto child = platform::spawn_process(o);
        EXPECT_TRUE(child.ok()) << child.error();
        if (!child.ok()) return;
        pid = child->pid;
        std::string said;
        char buf[256];
        ssize_t n;
        while (said.find("ready\n") == std::string::npos && (n = ::read(child->stderr_fd, buf, sizeof buf)) > 0)
            said.append(buf, static_cast<std::size_t>(n));
        ::close(child->stderr_fd);
        EXPECT_NE(said.find("ready\n"), std::string::npos) << said;
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    ~ForeignListener() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace orv::test
