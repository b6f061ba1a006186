#include "launcher/single_instance.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "launcher/config.hpp"
#include "launcher/status.hpp"
#include "platform/files.hpp"
#include "platform/instance_lock.hpp"

namespace orv::launcher {
namespace {

using namespace std::chrono_literals;
using Outcome = platform::LockAttempt::Outcome;

constexpr const char* kLockFile = "launcher.lock";
constexpr const char* kShowRequest = "show";
constexpr const char* kShowAnswer = "ok";

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The system's reason in the user's words where it is a common one.
std::string cause_text(int error) {
    switch (error) {
        case EACCES:
        case EPERM: return "permiso denegado";
        case EROFS: return "el disco es de solo lectura";
        case ENOTDIR: return "una parte de la ruta no es una carpeta";
        case ENOSPC: return "no queda espacio en el disco";
        case EDQUOT: return "se agotó la cuota de disco";
        case ELOOP: return "hay un enlace simbólico donde se esperaba un archivo";
        default: return std::strerror(error);
    }
}

// Makes the data folder; the reason when it cannot be made.
std::optional<std::string> make_data_folder(const std::string& dir) {
    if (platform::create_dir_all(dir)) return std::nullopt;
    const int error = errno;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return std::string("ocupa su lugar un archivo");
    return cause_text(error);
}

}  // namespace

std::string folder_problem_text(const std::string& data_dir, const std::string& cause) {
    return "No se puede escribir en la carpeta de datos " + data_dir + ": " + cause + ".";
}

std::string instance_channel_name(const std::string& data_dir, uid_t uid) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(fnv1a(data_dir)));
    return "orvanta-launcher/" + std::to_string(uid) + "/" + hash;
}

InstanceClaim claim_instance(const ProductRun& run) {
    InstanceClaim claim;
    const std::string dir = app_data_dir(run);
    if (auto cause = make_data_folder(dir)) {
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
            if (::access(dir.c_str(), W_OK) != 0) claim.folder_problem = folder_problem_text(dir, cause_text(errno));
        } else {
            claim.folder_problem = folder_problem_text(dir, cause_text(lock.error_number));
        }
    }
    platform::LockAttempt channel = platform::try_listen_local(instance_channel_name(dir, ::getuid()));
    if (channel.outcome == Outcome::Held) {
        claim.listen_fd = channel.fd;
    } else if (channel.outcome == Outcome::Busy && claim.lock_fd < 0) {
        // Without the lock file, the channel's name is the lock.
        claim.role = InstanceClaim::Role::Second;
    }
    return claim;
}

SecondStart second_start_outcome(const std::string& product_name, bool first_answered) {
    if (first_answered) return {product_name + " ya está abierto; se muestra su ventana.", 0};
    return {product_name + " ya está abierto para este usuario, pero su ventana no respondió; no se abre otro.", 0};
}

bool ask_first_to_show(const ProductRun& run) {
    const std::string channel = instance_channel_name(app_data_dir(run), ::getuid());
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (true) {
        if (platform::ask_local(channel, std::string(kShowRequest) + "\n", 2000) == kShowAnswer) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        run.settings.pacing.pause(100ms);
    }
}

void serve_show_requests(const ProductRun& run, int listen_fd, shell::Shell& shell) {
    std::thread([run, listen_fd, &shell] {
        int connection;
        while ((connection = platform::accept_local_same_user(listen_fd)) >= 0) {
            if (platform::read_local_line(connection, 64, 2000) == kShowRequest) {
                shell.run_on_main([&shell, run] {
                    if (!shell.has_window("main")) return;
                    shell.show("main");
                    shell.set_focus("main");
                    log_line(run, "Otra apertura de " + run.config.productName + ": ventana principal al frente");
                });
                platform::write_local(connection, std::string(kShowAnswer) + "\n");
            }
            ::close(connection);
        }
    }).detach();
}

}  // namespace orv::launcher
