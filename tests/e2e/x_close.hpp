#pragma once
#include <string>

namespace orv::test {

// Sends a window manager's close request (WM_DELETE_WINDOW) to every top-level
// window named `title`; returns how many were found.
int request_close_by_title(const std::string& title);

}  // namespace orv::test
