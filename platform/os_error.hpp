#pragma once
// The system's error text as the launcher writes it everywhere, the process
// starts included: "No such file or directory (os error 2)".
#include <string>
#include <system_error>

namespace orv::platform {

inline std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// An errno value.
inline std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

}  // namespace orv::platform
