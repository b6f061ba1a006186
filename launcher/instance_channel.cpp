/*
 * Settles where one user's launchers of one data folder meet and what their channel files are
 * called. instance_keys names the data folder by its device and inode and by its path;
 * channel_files turns each key into a lock and socket name through a fixed-length hash.
 * choose_channel_place picks candidate folders from the variables alone, and find_channel_place
 * checks or makes them through the platform's private-folder helpers, returning the folder with
 * its descriptor or the joined reasons none could be used.
 */
#include "launcher/instance_channel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/private_folder.hpp"

namespace orv::launcher {
namespace {

using Fault = platform::PrivateFolder::Fault;

// What is wrong with the folder at `path`, in the product's words.
std::string fault_text(const ProductRun& run, const std::string& path, const platform::PrivateFolder& found) {
    // The accents flag makes system error texts follow the product's chosen spelling.
    const bool accents = writes_accents(run);
    switch (found.fault) {
        case Fault::None: break;
        case Fault::Missing: return "la carpeta " + path + " no existe";
        // A link is reported with the system's text for ELOOP rather than a sentence of its own.
        case Fault::Link: return path + " " + platform::os_cause(ELOOP, accents);
        case Fault::NotAFolder: return path + " no es una carpeta";
        case Fault::OtherOwner: return "la carpeta " + path + " es de otro usuario";
        case Fault::OpenToOthers: return "la carpeta " + path + " tiene permisos para otros usuarios";
        case Fault::Unreadable: return "no se puede ver " + path + ": " + platform::os_cause(found.error_number, accents);
        case Fault::NotMade:
            return "no se puede crear la carpeta " + path + ": " + platform::os_cause(found.error_number, accents);
    }
    return {};
}

// A short fixed-size name for a key of any length.
std::string key_hash(const std::string& key) {
    // The 64-bit value is printed as 16 zero-padded lowercase hex digits, so file names keep one
    // length whatever the key's length.
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

}  // namespace

// front() always exists, because instance_keys always adds the path key.
std::string instance_folder_key(const std::string& data_dir) { return instance_keys(data_dir).front(); }

// With an open descriptor, fstat identifies the folder actually held even if the path now leads
// elsewhere; a failed lookup or something other than a folder leaves only the path key.
std::vector<std::string> instance_keys(const std::string& data_dir, int folder_fd) {
    std::vector<std::string> keys;
    struct stat st {};
    const int looked = folder_fd >= 0 ? ::fstat(folder_fd, &st) : ::stat(data_dir.c_str(), &st);
    // A form of its own, which an absolute path never takes.
    if (looked == 0 && S_ISDIR(st.st_mode))
        keys.push_back("folder " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
                       std::to_string(static_cast<unsigned long long>(st.st_ino)));
    keys.push_back(instance_path_key(data_dir));
    return keys;
}

std::string instance_path_key(const std::string& data_dir) {
    // realpath succeeds only for an existing path and returns memory from malloc, hence the free.
    if (char* resolved = ::realpath(data_dir.c_str(), nullptr)) {
        std::string key(resolved);
        std::free(resolved);
        return key;
    }
    // When absolute() fails the given path is normalized as is; trailing slashes are cut but "/"
    // stays, e.g. "data/./x/" under "/h" gives "/h/data/x".
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(data_dir, ec);
    std::string key = (ec ? std::filesystem::path(data_dir) : absolute).lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// An empty XDG_RUNTIME_DIR counts as unset and TMPDIR is used only when absolute, e.g. uid 501
// with TMPDIR unset gives "/tmp/orvanta-501".
ChannelPlaceChoice choose_channel_place(const std::optional<std::string>& runtime_dir,
                                        const std::optional<std::string>& tmpdir, uid_t uid) {
    ChannelPlaceChoice choice;
    if (runtime_dir && !runtime_dir->empty()) {
        if (runtime_dir->front() == '/')
            choice.runtime_dir = *runtime_dir;
        else
            choice.relative_runtime_dir = *runtime_dir;
    }
    const std::string temporary = tmpdir && !tmpdir->empty() && tmpdir->front() == '/' ? *tmpdir : "/tmp";
    choice.per_user_dir = platform::join_path(temporary, "orvanta-" + std::to_string(uid));
    return choice;
}

ChannelPlace find_channel_place(const ProductRun& run) {
    const uid_t me = ::getuid();
    const ChannelPlaceChoice choice =
        choose_channel_place(platform::env_get("XDG_RUNTIME_DIR"), platform::env_get("TMPDIR"), me);
    // Why each place was passed over, said only when none is left.
    std::vector<std::string> passed_over;
    if (choice.relative_runtime_dir)
        passed_over.push_back("XDG_RUNTIME_DIR no es una ruta absoluta (" + *choice.relative_runtime_dir + ")");
    if (!choice.runtime_dir.empty()) {
        platform::PrivateFolder found = platform::check_private_folder(choice.runtime_dir, me);
        if (found.usable()) return {choice.runtime_dir, std::move(found.folder), std::nullopt};
        passed_over.push_back(fault_text(run, choice.runtime_dir, found));
    }
    // Reached whenever the runtime folder is absent, relative or unusable.
    platform::PrivateFolder made = platform::make_private_folder(choice.per_user_dir, me);
    if (made.usable()) return {choice.per_user_dir, std::move(made.folder), std::nullopt};
    passed_over.push_back(fault_text(run, choice.per_user_dir, made));
    std::string causes;
    // Causes are joined with ", y ", e.g. "A, y B".
    for (const std::string& cause : passed_over) causes += (causes.empty() ? "" : ", y ") + cause;
    return {std::string(), platform::OwnedFd(), causes};
}

// Both files share one stem per key, so each data folder key has its own lock and socket pair.
ChannelFiles channel_files(const std::string& folder, const std::string& key) {
    const std::string stem = "orvanta-launcher-" + key_hash(key);
    return {platform::join_path(folder, stem + ".lock"), platform::join_path(folder, stem + ".sock"), stem + ".lock",
            stem + ".sock"};
}

// `spelled` picks the unaccented or accented ending according to the run.
std::string channel_problem_text(const ProductRun& run, const std::string& cause) {
    return "No se puede ofrecer el canal de " + run.config.productName + " para otras aperturas: " + cause +
           spelled(run, "; una segunda apertura no podra mostrar esta ventana.",
                   "; una segunda apertura no podrá mostrar esta ventana.");
}

}  // namespace orv::launcher
