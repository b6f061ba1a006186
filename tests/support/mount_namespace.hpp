#pragma once
// A file system of the test's own (a small tmpfs over one of its folders),
// where the system allows one, and the answer a namespace probe gives: the
// namespace, the system's refusal (the test skips and says it), or any other
// failure (a bound run out, a crash, a step of the set-up), which fails the
// test with its cause.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/wait.hpp"

namespace orv::test {

// What the system answered when a test asked for a namespace.
struct NamespaceAnswer {
    std::string refused;  // the system's refusal, in words; empty when not refused
    std::string failed;   // any other failure of the attempt; empty when none
    bool allowed() const { return refused.empty() && failed.empty(); }
};

// The exit status of with_test_ca where the system refuses it the namespace.
inline constexpr int kNamespaceRefused = 77;

// Whether an error of unshare or mount is the system refusing the right, as a
// machine without it answers: not permitted, not built in, not allowed in
// this kind of namespace. ENOSPC from a user namespace is its limit, which is
// 0 where user namespaces are turned off.
inline bool is_namespace_refusal(int err, bool user_namespace = false) {
    return err == EPERM || err == ENOSYS || err == EINVAL || (user_namespace && err == ENOSPC);
}

namespace detail {

// The steps of a namespace of the test's own, in a child of this process so
// that the system's own error is seen: its step and errno through a pipe.
enum class NamespaceStep : int { None = 0, Unshare, Setgroups, UidMap, GidMap, Private, Mount };

inline const char* step_words(NamespaceStep s) {
    switch (s) {
        case NamespaceStep::Unshare: return "unshare";
        case NamespaceStep::Setgroups: return "writing /proc/self/setgroups";
        case NamespaceStep::UidMap: return "writing /proc/self/uid_map";
        case NamespaceStep::GidMap: return "writing /proc/self/gid_map";
        case NamespaceStep::Private: return "making / private";
        case NamespaceStep::Mount: return "mounting a tmpfs";
        case NamespaceStep::None: break;
    }
    return "?";
}

// Between fork and _exit only system calls: the test process has threads.
inline bool write_all(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// Tries `unshare -rm` (as_user) or `unshare -m` and a tmpfs over `folder`, as
// those commands and `mount` do them.
inline NamespaceAnswer try_mount_namespace(const std::filesystem::path& folder, bool as_user) {
    const std::string name = as_user ? "unshare -rm" : "unshare -m";
    const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
    const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
    const std::string target = folder.string();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {{}, name + ": pipe: " + std::strerror(errno)};
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        return {{}, name + ": fork: " + std::strerror(err)};
    }
    if (child == 0) {
        auto fail = [&](NamespaceStep step) {
            const int said[2] = {static_cast<int>(step), errno};
            (void)!::write(report[1], said, sizeof said);
            ::_exit(1);
        };
        if (::unshare(as_user ? CLONE_NEWUSER | CLONE_NEWNS : CLONE_NEWNS) != 0) fail(NamespaceStep::Unshare);
        if (as_user) {
            if (!write_all("/proc/self/setgroups", "deny")) fail(NamespaceStep::Setgroups);
            if (!write_all("/proc/self/uid_map", uid_map)) fail(NamespaceStep::UidMap);
            if (!write_all("/proc/self/gid_map", gid_map)) fail(NamespaceStep::GidMap);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(NamespaceStep::Private);
        if (::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") != 0) fail(NamespaceStep::Mount);
        ::_exit(0);
    }
    ::close(report[1]);
    int said[2] = {0, 0};
    std::size_t got = 0;
    // Bounded: the child makes a few system calls; only a hung system keeps it.
    const auto until = std::chrono::steady_clock::now() + kProgramStepLimit;
    bool ended = false;
    while (got < sizeof said) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{report[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t n = ::read(report[0], reinterpret_cast<char*>(said) + got, sizeof said - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(report[0]);
    if (!ended && got < sizeof said) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        return {{}, name + ": the attempt did not end in " + std::to_string(kProgramStepLimit.count()) + " s"};
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == sizeof said) {
        const auto step = static_cast<NamespaceStep>(said[0]);
        const std::string why = name + ": " + step_words(step) + ": " + std::strerror(said[1]);
        const bool user_step = step != NamespaceStep::Private && step != NamespaceStep::Mount && as_user;
        if (is_namespace_refusal(said[1], user_step)) return {why, {}};
        return {{}, why};
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return {{}, name + ": the attempt ended with " + platform::describe_exit(status)};
}

}  // namespace detail

// Where this system lets a test mount a file system of its own: the command
// that starts a program in such a namespace (`unshare -rm`, a user and mount
// namespace; else, as root, `unshare -m`), in `head`. An answer refused only
// when the system refuses both; any other failure, of the attempt or of the
// command itself, is a failure.
struct MountNamespace {
    std::vector<std::string> head;
    NamespaceAnswer answer;
};

inline MountNamespace probe_mount_namespace(const std::filesystem::path& folder) {
    std::string refusals;
    for (const bool as_user : {true, false}) {
        NamespaceAnswer tried = detail::try_mount_namespace(folder, as_user);
        if (!tried.failed.empty()) return {{}, tried};
        if (!tried.refused.empty()) {
            refusals += (refusals.empty() ? "" : "; ") + tried.refused;
            continue;
        }
        std::vector<std::string> head = as_user ? std::vector<std::string>{"unshare", "-rm"}
                                                : std::vector<std::string>{"unshare", "-m"};
        // The system allows it: the command the test will run must make it too.
        std::vector<std::string> argv = head;
        argv.insert(argv.end(), {"sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$1\"", "sh", folder.string()});
        auto made = platform::run_command(argv, {.bound = kProgramStepLimit});
        if (!made) return {{}, {{}, head[0] + " " + head[1] + ": " + made.error()}};
        if (made->exit_code != 0)
            return {{},
                    {{},
                     head[0] + " " + head[1] + " with a tmpfs ended with " + std::to_string(made->exit_code) +
                         " where the system allows it: " + made->err}};
        return {head, {}};
    }
    return {{}, {refusals, {}}};
}

// The command head of probe_mount_namespace; empty when there is none. A
// failure that is not the system's refusal is added to the running test's
// failures, so a test that skips on an empty head still fails for it.
inline std::vector<std::string> own_mount_namespace(const std::filesystem::path& folder) {
    MountNamespace found = probe_mount_namespace(folder);
    if (!found.answer.failed.empty()) ADD_FAILURE() << "a mount namespace of the test's own: " << found.answer.failed;
    return found.head;
}

// Runs `wrapper` (a program that starts the one given after it in a
// namespace of its own, and exits with kNamespaceRefused where the system
// refuses it that) around /bin/true: allowed, refused with its words, or
// failed (another exit, a signal, a bound run out).
inline NamespaceAnswer probe_namespace_wrapper(const std::vector<std::string>& wrapper) {
    std::vector<std::string> argv = wrapper;
    argv.push_back("/bin/true");
    const std::string name = std::filesystem::path(wrapper.empty() ? "" : wrapper[0]).filename().string();
    auto ran = platform::run_command(argv, {.bound = kProgramStepLimit});
    if (!ran) return {{}, name + ": " + ran.error()};
    std::string err = ran->err;
    while (!err.empty() && err.back() == '\n') err.pop_back();
    if (ran->exit_code == 0) return {};
    if (ran->exit_code == kNamespaceRefused) return {err.empty() ? name + " refused" : err, {}};
    return {{}, name + " ended with " + (ran->exit_code < 0 ? std::string("a signal") : std::to_string(ran->exit_code)) +
                    (err.empty() ? "" : ": " + err)};
}

}  // namespace orv::test

// In a test body: skips where the system refuses the namespace (`what` and
// the refusal say why), fails on any other failure, goes on when it is there.
#define ORV_SKIP_ONLY_IF_REFUSED(answer, what)                                                  \
    do {                                                                                        \
        const ::orv::test::NamespaceAnswer& orv_answer_ = (answer);                             \
        if (!orv_answer_.refused.empty())                                                       \
            GTEST_SKIP() << "no namespace here: " << what << " (" << orv_answer_.refused << ")"; \
        ASSERT_TRUE(orv_answer_.failed.empty()) << what << ": " << orv_answer_.failed;           \
    } while (0)
