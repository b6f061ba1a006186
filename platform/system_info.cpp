#include "platform/system_info.hpp"

#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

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
    if (auto stat = read_proc_stat(pid)) return !has_ended(*stat);
    // No stat: it ended while being read, or /proc hides it from this user.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid) {
    auto stat = read_proc_stat(pid);
    if (!stat || !stat->start_ticks) return std::nullopt;
    const unsigned long long ticks = *stat->start_ticks;
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;

    // The start is counted from boot on the clock that also runs in suspend;
    // the age it gives is taken back from the system clock's now.
    timespec boot{};
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    const auto since_boot = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
    const auto started = std::chrono::nanoseconds(static_cast<long long>(ticks / static_cast<unsigned long long>(hz)) *
                                                  1'000'000'000LL) +
                         std::chrono::nanoseconds(static_cast<long long>(ticks % static_cast<unsigned long long>(hz)) *
                                                  1'000'000'000LL / hz);
    return now - std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot - started);
}

std::optional<DiskFigures> disk_figures(const std::string& path, int* cause) {
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) {
        if (cause) *cause = errno;
        return std::nullopt;
    }
    DiskFigures figures;
    figures.block_bytes = fs.f_frsize;
    figures.free_blocks = fs.f_bavail;
    figures.inodes = fs.f_files;
    figures.free_inodes = fs.f_favail;
    return figures;
}

}  // namespace orv::platform
