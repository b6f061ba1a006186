#include "platform/system_info.hpp"

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <charconv>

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
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = content.rfind(')');
    if (close == std::string::npos || close + 2 >= content.size()) return true;
    char state = content[close + 2];
    return state != 'Z' && state != 'X';
}

std::optional<std::chrono::system_clock::time_point> process_start_time(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold blanks and parentheses: fields are counted
    // from the last ')'. The state is field 3, the start time field 22.
    auto close = content.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(content.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22; ++n)
        if (!(fields >> field)) return std::nullopt;
    unsigned long long ticks = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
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

}  // namespace orv::platform
