#include "engine/disk_room.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "engine/archive_scan.hpp"
#include "platform/os_error.hpp"
#include "platform/system_info.hpp"

namespace orv::engine {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

// `path` itself when it exists, else its nearest existing parent.
std::string nearest_existing(const std::string& path) {
    std::filesystem::path at(path);
    struct stat st {};
    while (::stat(at.c_str(), &st) != 0 && at.has_relative_path() && at.has_parent_path() && at != at.parent_path())
        at = at.parent_path();
    return at.string();
}

Result<std::uint64_t> system_free_bytes(const std::string& folder, bool accents) {
    int cause = 0;
    const auto free = platform::free_disk_bytes(folder, &cause);
    if (!free) return fail(platform::os_cause(cause, accents));
    return *free;
}

}  // namespace

Status room_for_unpacking(std::uint64_t declared, std::uint64_t margin, std::uint64_t free_bytes) {
    const std::uint64_t need = add_saturating(declared, margin);
    if (need <= free_bytes) return success();
    const std::uint64_t need_mib = need / kMiB + (need % kMiB ? 1 : 0);
    const std::uint64_t free_mib = free_bytes / kMiB;
    const std::string left = free_mib == 1 ? "queda 1 MiB libre" : "quedan " + std::to_string(free_mib) + " MiB libres";
    return fail("no cabe en el disco: necesita " + std::to_string(need_mib) + " MiB y " + left);
}

Status check_disk_room(const std::string& folder, std::uint64_t declared, const launcher::UnpackRoom& room,
                       bool accents) {
    const std::string measured = nearest_existing(folder);
    const Result<std::uint64_t> free =
        room.free_bytes ? room.free_bytes(measured) : system_free_bytes(measured, accents);
    if (!free) return fail("no se pudo leer el espacio libre de " + measured + ": " + free.error());
    return room_for_unpacking(declared, room.margin_bytes, free.value());
}

}  // namespace orv::engine
