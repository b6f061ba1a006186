#pragma once
// Running a process as another account, for tests of what a second user on
// the same machine can see or do. Whether this process may switch is found
// out by trying it once: as an ordinary user it may not, and inside a user
// namespace of its own (as the suite runs for an ordinary user) it looks
// like root and still may not, since the other account is not mapped there.
#include <sys/types.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace orv::test {

// The account the tests switch to: nobody.
inline constexpr uid_t kOtherAccount = 65534;

// Empty when a child of this process can run as kOtherAccount; else why not,
// in words for a skipped test.
inline std::string why_no_other_account() {
    static const std::string why = [] {
        const pid_t pid = ::fork();
        if (pid < 0) return std::string("fork failed: ") + std::strerror(errno);
        if (pid == 0) {
            // Only system calls between fork and _exit.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherAccount, kOtherAccount, kOtherAccount) != 0 ||
                ::setresuid(kOtherAccount, kOtherAccount, kOtherAccount) != 0)
                ::_exit(errno > 0 && errno < 126 ? errno : 125);
            ::_exit(0);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
        const int err = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        return "this account cannot run a process as the user " + std::to_string(kOtherAccount) +
               (err ? std::string(" (") + std::strerror(err) + ")" : std::string()) +
               "; a test of another account needs root outside a user namespace";
    }();
    return why;
}

// `argv` run as kOtherAccount through setpriv, with no supplementary groups.
inline std::vector<std::string> as_other_account(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid", std::to_string(kOtherAccount), "--regid",
                                     std::to_string(kOtherAccount), "--clear-groups"};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

}  // namespace orv::test
