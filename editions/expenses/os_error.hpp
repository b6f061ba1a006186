#pragma once
// The system's error text as this launcher writes it: "No such file or
// directory (os error 2)", the form the process starts report too.
#include <cstring>
#include <string>

namespace orv::expenses {

inline std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace orv::expenses
