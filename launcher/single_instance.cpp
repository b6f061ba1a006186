#include "launcher/single_instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "launcher/config.hpp"
#include "launcher/process_stops.hpp"
#include "launcher/status.hpp"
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

std::string channel_problem_text(const ProductRun& run) {
    return spelled(run,
                   "No se puede ofrecer el canal de " + run.config.productName +
                       " para otras aperturas: lo ocupan procesos de otro usuario; una segunda apertura no podra "
                       "mostrar esta ventana.",
                   "No se puede ofrecer el canal de " + run.config.productName +
                       " para otras aperturas: lo ocupan procesos de otro usuario; una segunda apertura no podrá "
                       "mostrar esta ventana.");
}

int ms_until(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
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

std::string instance_folder_key(const std::string& data_dir) {
    struct stat st {};
    if (::stat(data_dir.c_str(), &st) == 0) {
        char key[64];
        std::snprintf(key, sizeof key, "d%llx-i%llx", static_cast<unsigned long long>(st.st_dev),
                      static_cast<unsigned long long>(st.st_ino));
        return key;
    }
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(data_dir, ec);
    return ec ? data_dir : resolved.string();
}

std::vector<std::string> instance_channel_names(const std::string& data_dir, uid_t uid) {
    std::string key = instance_folder_key(data_dir);
    // A path as the key keeps the name short enough for the socket address.
    if (key.size() > 60) {
        std::uint64_t h = 1469598103934665603ull;
        for (unsigned char c : key) {
            h ^= c;
            h *= 1099511628211ull;
        }
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
        key = std::string("p") + hash;
    }
    std::vector<std::string> names;
    for (int i = 0; i < kChannelNames; ++i)
        names.push_back("orvanta-launcher/" + std::to_string(uid) + "/" + key + "/" + std::to_string(i));
    return names;
}

InstanceClaim claim_instance(const ProductRun& run) {
    InstanceClaim claim;
    const std::string dir = app_data_dir(run);
    if (auto cause = make_data_folder(run, dir)) {
        claim.folder_problem = folder_problem_text(dir, *cause);
    } else {
        platform::LockAttempt lock = platform::try_lock_file(platform::join_path(dir, kLockFile));
        if (lock.outcome == Outcome::Busy) {
            claim.role = InstanceClaim::Role::Second;
            return claim;
        }
        if (lock.outcome == Outcome::Held) {
            claim.lock_fd = lock.fd;
            // The lock file may stay writable in a folder that no longer is.
            if (::access(dir.c_str(), W_OK) != 0) claim.folder_problem = folder_problem_text(dir, cause_text(run, errno));
        } else {
            claim.folder_problem = folder_problem_text(dir, cause_text(run, lock.error_number));
        }
    }
    const uid_t me = ::getuid();
    for (const std::string& name : instance_channel_names(dir, me)) {
        platform::LockAttempt channel = platform::try_listen_local(name);
        if (channel.outcome == Outcome::Held) {
            claim.listen_fd = channel.fd;
            return claim;
        }
        if (channel.outcome != Outcome::Busy) continue;
        platform::LocalPeer holder = platform::connect_local(name);
        if (holder.fd >= 0) ::close(holder.fd);
        // Without the lock file, a name of this user's is the lock. One of
        // another user's (or one whose user cannot be learnt) is passed over.
        if (holder.kind == platform::LocalPeer::Kind::Reached && holder.uid == me && claim.lock_fd < 0) {
            claim.role = InstanceClaim::Role::Second;
            return claim;
        }
    }
    claim.channel_problem = channel_problem_text(run);
    return claim;
}

FirstAnswer ask_first_to_show(const ProductRun& run, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    const uid_t me = ::getuid();
    bool foreign = false;
    for (const std::string& name : instance_channel_names(app_data_dir(run), me)) {
        platform::LocalPeer peer = platform::connect_local(name);
        if (peer.kind != platform::LocalPeer::Kind::Reached) continue;
        if (peer.uid != me) {
            ::close(peer.fd);
            foreign = true;
            continue;
        }
        const std::string answer = platform::ask_on(peer.fd, std::string(kShowRequest) + "\n", ms_until(end));
        ::close(peer.fd);
        if (answer == kShowAnswer) return FirstAnswer::Shown;
        if (answer == kClosingAnswer) return FirstAnswer::Closing;
        return FirstAnswer::None;
    }
    return foreign ? FirstAnswer::Foreign : FirstAnswer::None;
}

SecondStartBounds second_start_bounds() {
    SecondStartBounds b;
    // A closing first ends within the close's bound, however its stops go;
    // its end and the release of its lock get a few seconds more.
    b.close = kCloseBound + 6s;
    return b;
}

SecondStep next_second_step(FirstAnswer answer, bool closing_seen, std::chrono::milliseconds waited,
                            const SecondStartBounds& bounds) {
    if (answer == FirstAnswer::Shown) return SecondStep::EndShown;
    if (closing_seen || answer == FirstAnswer::Closing)
        return waited < bounds.close ? SecondStep::TryAgain : SecondStep::EndStillClosing;
    return waited < bounds.ask ? SecondStep::TryAgain : SecondStep::EndUnanswered;
}

std::string second_start_line(const Product& product, const std::string& name, SecondStep end) {
    switch (end) {
        case SecondStep::EndShown:
            return name + spelled(product, " ya esta abierto; se muestra su ventana.",
                                  " ya está abierto; se muestra su ventana.");
        case SecondStep::EndStillClosing:
            return name + spelled(product, " se esta cerrando y no termino a tiempo; no se abre otro.",
                                  " se está cerrando y no terminó a tiempo; no se abre otro.");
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
    while (true) {
        const auto waited = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started); };
        // One request never outlasts the bound it counts against.
        const auto limit = closing_seen ? bounds.close : bounds.ask;
        const auto request = std::clamp(limit - waited(), std::chrono::milliseconds(200), bounds.ask);
        const FirstAnswer answer = ask_first_to_show(run, request);
        const SecondStep step = next_second_step(answer, closing_seen, waited(), bounds);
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
