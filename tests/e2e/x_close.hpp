#pragma once
#include <sys/types.h>

namespace orv::test {

// Sends a window manager's close request (WM_DELETE_WINDOW) to every top-level
// window of process `pid` (by _NET_WM_PID); returns how many were found.
int request_close_of_process(pid_t pid);

}  // namespace orv::test
