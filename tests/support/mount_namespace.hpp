#pragma once
// A file system of the test's own (a small tmpfs over one of its folders),
// where the system allows one.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace orv::test {

// How this system lets a test mount a file system of its own: a user and
// mount namespace, else (as root) a mount namespace alone; none when neither.
// The command that was tried is the start of the one to run in it.
inline std::vector<std::string> own_mount_namespace(const std::filesystem::path& folder) {
    for (std::vector<std::string> head : {std::vector<std::string>{"unshare", "-rm"},
                                          std::vector<std::string>{"unshare", "-m"}}) {
        std::vector<std::string> argv = head;
        argv.insert(argv.end(), {"sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$1\"", "sh", folder.string()});
        auto tried = platform::run_command(argv);
        if (tried && tried->exit_code == 0) return head;
    }
    return {};
}

}  // namespace orv::test
