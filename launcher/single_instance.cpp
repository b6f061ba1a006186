#include "launcher/single_instance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "launcher/config.hpp"
#include "launcher/instance_channel.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/status.hpp"
#include "platform/deadline.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"
#include "platform/os_error.hpp"

namespace orv::launcher {
namespace {

using namespace std::chrono_literals;
using Outcome = platform::LockAttempt::Outcome;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockFile = "launcher.lock";
constexpr const char* kShowRequest = "show";
constexpr const char* kShowAnswer = "ok";
constexpr const char* kClosingAnswer = "closing";

// How long the first's channel waits for its main thread to show the window
// before it leaves a request unanswered: below a second start's ask bound.
constexpr auto kMainThreadAnswer = 3s;
// Between two looks of a second start at the first.
constexpr auto kSecondStartPause = 100ms;

// The system's reason in the user's words.
std::string cause_text(const ProductRun& run, int error) {
    if (error == ELOOP)
        return spelled(run, "hay un enlace simbolico donde se esperaba un archivo",
                       "hay un enlace simbólico donde se esperaba un archivo");
    return platform::os_cause(error, writes_accents(run));
}

// Makes the data folder; the reason when it cannot be made.
std::optional<std::string> make_data_folder(const ProductRun& run, const std::string& dir) {
    if (platform::create_dir_all(dir)) return std::nullopt;
    const int error = errno;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::string("ocupa su lugar un archivo");
    return cause_text(run, error);
}

// Listens on the channel's socket under every name in `files` (the first
// bound, the others hard links to it: a connection through any name reaches
// the one listener), replacing what a launcher that ended left there; only
// the holder of all the channel's locks calls this. Everything goes through
// the checked folder's descriptor. -1 and `cause` when it cannot.
int open_channel(const ProductRun& run, const ChannelPlace& place, const std::vector<ChannelFiles>& files,
                 std::string& cause) {
    const int dir = place.fd.fd;
    for (const ChannelFiles& f : files) {
        struct stat st {};
        if (::fstatat(dir, f.socket_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            cause = "una carpeta ocupa el lugar de " + f.socket;
            return -1;
        }
        // The user's own folder: what stands at the name is a socket file of
        // an earlier run (or other leftovers), never anyone else's.
        if (::unlinkat(dir, f.socket_name.c_str(), 0) != 0 && errno != ENOENT) {
            cause = "no se puede quitar " + f.socket + ": " + cause_text(run, errno);
            return -1;
        }
    }
    const platform::LockAttempt listening = platform::listen_local_at(dir, files.front().socket_name);
    if (listening.outcome != Outcome::Held) {
        cause = "no se puede escuchar en " + files.front().socket + ": " +
                cause_text(run, listening.outcome == Outcome::Busy ? EEXIST : listening.error_number);
        return -1;
    }
    for (std::size_t i = 1; i < files.size(); ++i) {
        if (::linkat(dir, files.front().socket_name.c_str(), dir, files[i].socket_name.c_str(), 0) != 0) {
            cause = "no se puede escuchar en " + files[i].socket + ": " + cause_text(run, errno);
            ::close(listening.fd);
            return -1;
        }
    }
    return listening.fd;
}

// Closes a descriptor the claim holds and marks it gone.
void drop(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Shows the window on the main thread and waits for it there: the answer
// is given only once the window was shown, so a close that the main thread
// handles first is never answered "ok". "" when the main thread did not get
// to it in time.
std::string show_window(const ProductRun& run, shell::Shell& shell) {
    if (closing_begun(run)) return kClosingAnswer;
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        std::optional<bool> shown;
    };
    auto done = std::make_shared<Done>();
    shell.run_on_main([&shell, run, done] {
        bool shown = false;
        if (!closing_begun(run) && shell.has_window("main")) {
            shell.show("main");
            shell.set_focus("main");
            log_line(run, "Otra apertura de " + run.config.productName + ": ventana principal al frente");
            shown = true;
        }
        {
            std::lock_guard g(done->lock);
            done->shown = shown;
        }
        done->changed.notify_all();
    });
    const auto end = Clock::now() + kMainThreadAnswer;
    std::unique_lock g(done->lock);
    while (!done->shown) {
        // A close that has begun holds the main thread: it is said at once.
        if (closing_begun(run)) return kClosingAnswer;
        if (Clock::now() >= end) return {};
        done->changed.wait_for(g, 50ms);
    }
    return *done->shown ? kShowAnswer : kClosingAnswer;
}

}  // namespace

std::string folder_problem_text(const std::string& data_dir, const std::string& cause) {
    return "No se puede escribir en la carpeta de datos " + data_dir + ": " + cause + ".";
}

InstanceClaim claim_instance(const ProductRun& run) { return claim_instance(run, find_channel_place(run)); }

InstanceClaim claim_instance(const ProductRun& run, ChannelPlace place) {
    InstanceClaim claim;
    const std::string dir = app_data_dir(run);
    std::optional<std::string> unmade = make_data_folder(run, dir);
    if (!unmade) {
        // The folder as it was made or found: its key and launcher.lock are
        // taken from this one descriptor, so both name the same folder.
        claim.folder_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (claim.folder_fd < 0) unmade = cause_text(run, errno);
    }
    if (unmade) claim.folder_problem = folder_problem_text(dir, *unmade);
    const auto second = [&claim] {
        drop(claim.channel_lock_fd);
        drop(claim.channel_path_lock_fd);
        drop(claim.folder_fd);
        claim.channel_problem.reset();
        claim.role = InstanceClaim::Role::Second;
        return claim;
    };

    // The private locks first: the path's holds for a data folder made anew,
    // which has a new launcher.lock of its own. Always in one order (the
    // folder's, then the path's), so two starts of one folder never hold one
    // each.
    std::vector<ChannelFiles> files;
    if (!place.fd.valid()) {
        claim.channel_problem = channel_problem_text(run, place.problem.value_or(""));
    } else {
        for (const std::string& key : instance_keys(dir, claim.folder_fd)) {
            files.push_back(channel_files(place.folder, key));
            platform::LockAttempt lock = platform::try_lock_file_at(place.fd.fd, files.back().lock_name);
            if (lock.outcome == Outcome::Busy) return second();
            if (lock.outcome != Outcome::Held) {
                claim.channel_problem = channel_problem_text(
                    run, "no se puede usar " + files.back().lock + ": " + cause_text(run, lock.error_number));
                break;
            }
            (files.size() == 1 ? claim.channel_lock_fd : claim.channel_path_lock_fd) = lock.fd;
        }
    }

    if (claim.folder_fd >= 0) {
        platform::LockAttempt lock = platform::try_lock_file_at(claim.folder_fd, kLockFile);
        if (lock.outcome == Outcome::Busy) return second();
        if (lock.outcome == Outcome::Held) {
            claim.lock_fd = lock.fd;
            // The lock file may stay writable in a folder that no longer is.
            if (::faccessat(claim.folder_fd, ".", W_OK, 0) != 0)
                claim.folder_problem = folder_problem_text(dir, cause_text(run, errno));
        } else {
            claim.folder_problem = folder_problem_text(dir, cause_text(run, lock.error_number));
        }
    }

    if (!claim.channel_problem && place.fd.valid()) {
        std::string cause;
        claim.listen_fd = open_channel(run, place, files, cause);
        if (claim.listen_fd < 0) claim.channel_problem = channel_problem_text(run, cause);
    }
    return claim;
}

FirstAnswer ask_first_to_show(const ProductRun& run, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    const ChannelPlace place = find_channel_place(run);
    if (!place.fd.valid()) return FirstAnswer::Unreached;
    // The folder itself first (it holds however the folder is reached), then
    // its path (a folder made anew while the first runs).
    for (const std::string& key : instance_keys(app_data_dir(run))) {
        platform::LocalPeer peer = platform::connect_local_at(place.fd.fd, channel_files(place.folder, key).socket_name);
        // A full queue is a first that takes no requests: earlier ones wait
        // there unanswered.
        if (peer.kind == platform::LocalPeer::Kind::Full) return FirstAnswer::Unanswered;
        if (peer.kind != platform::LocalPeer::Kind::Reached) continue;
        if (peer.uid != ::getuid()) {
            ::close(peer.fd);
            return FirstAnswer::Unreached;
        }
        const std::string answer =
            platform::ask_on(peer.fd, std::string(kShowRequest) + "\n", platform::poll_ms_until(end));
        ::close(peer.fd);
        if (answer == kShowAnswer) return FirstAnswer::Shown;
        if (answer == kClosingAnswer) return FirstAnswer::Closing;
        return FirstAnswer::Unanswered;
    }
    return FirstAnswer::Unreached;
}

SecondStartBounds second_start_bounds() {
    SecondStartBounds b;
    // A closing first ends within the close's bound, however its stops go;
    // its end and the release of its lock get a few seconds more.
    b.close = kCloseBound + 6s;
    return b;
}

SecondStep next_second_step(FirstAnswer answer, bool closing_seen, bool reached, std::chrono::milliseconds waited,
                            const SecondStartBounds& bounds) {
    if (answer == FirstAnswer::Shown) return SecondStep::EndShown;
    if (closing_seen || answer == FirstAnswer::Closing)
        return waited < bounds.close ? SecondStep::TryAgain : SecondStep::EndStillClosing;
    if (waited < bounds.ask) return SecondStep::TryAgain;
    // Never a window that did not answer when no request reached it.
    return reached ? SecondStep::EndUnanswered : SecondStep::EndUnreached;
}

std::string second_start_line(const Product& product, const std::string& name, SecondStep end) {
    switch (end) {
        case SecondStep::EndShown:
            return name + spelled(product, " ya esta abierto; se muestra su ventana.",
                                  " ya está abierto; se muestra su ventana.");
        case SecondStep::EndStillClosing:
            return name + spelled(product, " se esta cerrando y no termino a tiempo; no se abre otro.",
                                  " se está cerrando y no terminó a tiempo; no se abre otro.");
        case SecondStep::EndUnreached:
            return name + spelled(product,
                                  " ya esta abierto para este usuario, pero su canal no esta disponible y no se le pudo "
                                  "pedir que muestre su ventana; no se abre otro.",
                                  " ya está abierto para este usuario, pero su canal no está disponible y no se le pudo "
                                  "pedir que muestre su ventana; no se abre otro.");
        case SecondStep::EndUnanswered:
        case SecondStep::TryAgain: break;
    }
    return name + spelled(product, " ya esta abierto para este usuario, pero su ventana no respondio; no se abre otro.",
                          " ya está abierto para este usuario, pero su ventana no respondió; no se abre otro.");
}

InstanceClaim settle_instance(const ProductRun& run) {
    InstanceClaim claim = claim_instance(run);
    if (claim.role == InstanceClaim::Role::First) return claim;
    const SecondStartBounds bounds = second_start_bounds();
    const auto started = Clock::now();
    bool closing_seen = false;
    bool reached = false;
    while (true) {
        const auto waited = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started); };
        // One request never outlasts the bound it counts against.
        const auto limit = closing_seen ? bounds.close : bounds.ask;
        const auto request = std::clamp(limit - waited(), std::chrono::milliseconds(200), bounds.ask);
        const FirstAnswer answer = ask_first_to_show(run, request);
        reached = reached || answer != FirstAnswer::Unreached;
        const SecondStep step = next_second_step(answer, closing_seen, reached, waited(), bounds);
        closing_seen = closing_seen || answer == FirstAnswer::Closing;
        if (step != SecondStep::TryAgain) {
            claim.second_line = second_start_line(*run.product, run.config.productName, step);
            return claim;
        }
        run.settings.pacing.pause(std::chrono::duration_cast<std::chrono::milliseconds>(kSecondStartPause));
        // The first may have ended meanwhile: then this start is the first.
        InstanceClaim again = claim_instance(run);
        if (again.role == InstanceClaim::Role::First) return again;
    }
}

void serve_show_requests(const ProductRun& run, int listen_fd, shell::Shell& shell) {
    std::thread([run, listen_fd, &shell] {
        int connection;
        while ((connection = platform::accept_local_same_user(listen_fd)) >= 0) {
            // One show answers every request already queued: a first that was
            // frozen brings its window forward once, not once per request.
            std::optional<std::string> answer;
            do {
                if (platform::read_local_line(connection, 64, 2000) == kShowRequest) {
                    if (!answer || (closing_begun(run) && *answer != kClosingAnswer))
                        answer = show_window(run, shell);
                    if (!answer->empty()) platform::write_local(connection, *answer + "\n");
                }
                ::close(connection);
            } while ((connection = platform::accept_local_same_user(listen_fd, 0)) >= 0);
        }
    }).detach();
}

}  // namespace orv::launcher
