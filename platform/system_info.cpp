#include "platform/system_info.hpp"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/sysinfo.h>

#include "platform/process_table.hpp"

namespace orv::platform {
namespace {
std::mutex g_override_lock;
std::optional<double> g_override;
}  // namespace

std::uint64_t total_ram_bytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

void set_ram_bytes_override(std::optional<double> bytes) {
    std::lock_guard g(g_override_lock);
    g_override = bytes;
}

double measured_ram_bytes() {
    {
        std::lock_guard g(g_override_lock);
        if (g_override) return *g_override;
    }
    return static_cast<double>(total_ram_bytes());
}

bool pid_exists(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; only its parent's wait is missing.
    auto stat = read_proc_stat(pid);
    return !stat || !has_ended(*stat);
}

}  // namespace orv::platform
