#pragma once
// What a stand-in for a child of the launcher (the backend, the engine)
// holds above its standard three as it starts, before it opens anything of
// its own. With ORV_TEST_HELD_FDS set to a folder it writes there a file
// named <name>-<pid>: one line per descriptor, its number and what it names.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace orv::test {

inline void note_held_fds(const char* name) {
    const char* folder = std::getenv("ORV_TEST_HELD_FDS");
    if (!folder || !*folder) return;
    std::string text;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const int listing = ::dirfd(d);
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const int fd = std::atoi(e->d_name);
            if (fd <= 2 || fd == listing) continue;
            char target[4096];
            const ssize_t n = ::readlinkat(listing, e->d_name, target, sizeof target - 1);
            text += std::to_string(fd) + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + "\n";
        }
        ::closedir(d);
    }
    const std::string path = std::string(folder) + "/" + name + "-" + std::to_string(::getpid());
    const std::string tmp = path + ".tmp";
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return;
    const ssize_t written = ::write(out, text.data(), text.size());
    ::close(out);
    if (written == static_cast<ssize_t>(text.size())) std::rename(tmp.c_str(), path.c_str());
}

}  // namespace orv::test
