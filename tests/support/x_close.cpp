/*
 * Finds a process's top-level windows on the default X display by walking the window tree down
 * from the root and matching each window's _NET_WM_PID property, and can send each one the
 * WM_DELETE_WINDOW client message a window manager sends for a close click. Each public call opens
 * its own display connection, flushes its requests and closes it, so no state is shared between
 * calls.
 */
#include "tests/support/x_close.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace orv::test {
namespace {

// Windows of other tests come and go on the same display while we walk the
// tree; Xlib's default handler would end the test program on such an error.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

bool owned_by(Display* d, Window w, pid_t pid) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool match = false;
    // One 32-bit CARDINAL is asked for; with format 32 Xlib hands the data back as an array of
    // unsigned long, which is why the cast below reads an unsigned long.
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        match = count == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        XFree(data);
    }
    return match;
}

void collect(Display* d, Window w, pid_t pid, std::vector<Window>& out) {
    // A matching window ends the descent, so windows inside it are not counted as more top-level
    // windows.
    if (owned_by(d, w, pid)) {
        out.push_back(w);
        return;
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) collect(d, children[i], pid, out);
        if (children) XFree(children);
    }
}

void post_wm_delete(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
}

// The top-level windows of `pid`, each sent a close request when `close`.
int windows_of(pid_t pid, bool close) {
    // Set before the walk, so a window destroyed between XQueryTree and the property read just
    // yields no match.
    XSetErrorHandler(ignore_errors);
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    std::vector<Window> found;
    collect(d, DefaultRootWindow(d), pid, found);
    if (close)
        for (Window w : found) post_wm_delete(d, w);
    XFlush(d);
    XCloseDisplay(d);
    return static_cast<int>(found.size());
}

}  // namespace

void send_wm_delete(unsigned long xid) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    post_wm_delete(d, xid);
    XFlush(d);
    XCloseDisplay(d);
}

int request_close_of_process(pid_t pid) { return windows_of(pid, true); }

int windows_of_process(pid_t pid) { return windows_of(pid, false); }

}  // namespace orv::test
