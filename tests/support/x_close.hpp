#pragma once
#include <sys/types.h>

namespace orv::test {

// What a window manager sends when the user clicks the close button.
void send_wm_delete(unsigned long xid);

// Sends a window manager's close request (WM_DELETE_WINDOW) to every top-level
// window of process `pid` (by _NET_WM_PID); returns how many were found.
int request_close_of_process(pid_t pid);

// How many top-level windows process `pid` shows (by _NET_WM_PID).
int windows_of_process(pid_t pid);

}  // namespace orv::test
