/*
 * Asks X windows to close the way a window manager does. request_close_by_title opens the default
 * display, and collect walks the whole window tree from the root, depth first, keeping every
 * window whose fetched name equals the title exactly. Each match gets a WM_PROTOCOLS client
 * message carrying WM_DELETE_WINDOW. The count of matches is returned, or 0 when the display
 * cannot be opened.
 */
#include "tests/e2e/x_close.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <vector>

namespace orv::test {
namespace {

void collect(Display* d, Window w, const std::string& title, std::vector<Window>& out) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        if (title == name) out.push_back(w);
        XFree(name);
    }
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) collect(d, children[i], title, out);
        if (children) XFree(children);
    }
}

}  // namespace

int request_close_by_title(const std::string& title) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 0;
    std::vector<Window> found;
    collect(d, DefaultRootWindow(d), title, found);
    for (Window w : found) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(d, w, False, NoEventMask, &e);
    }
    XFlush(d);
    XCloseDisplay(d);
    return static_cast<int>(found.size());
}

}  // namespace orv::test
