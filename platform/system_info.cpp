#include "platform/system_info.hpp"

#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>
#include <sys/sysinfo.h>

#include "platform/process_table.hpp"

namespace orv::platform {
std::uint64_t total_ram_bytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0) return 0;
    return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

bool pid_exists(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; only its parent's wait is missing.
    auto stat = read_proc_stat(pid);
    return !stat || !has_ended(*stat);
}

}  // namespace orv::platform
