#include "platform/system_info.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/sysinfo.h>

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
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) return true;
    char state = content[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace orv::platform
