/*
 * Reads what the X server reports about a window through an Xlib connection that each call opens
 * and closes itself. xid_of maps a GTK widget to its X id through GDK. geometry and facts each
 * open the default display, read, and close it again. Both get position and size from geometry_on.
 * When no display opens, they return default values: zeros, an empty name and an empty icon.
 */
#include "tests/shell/x_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace orv::test::x11 {
namespace {

// Size comes from the window attributes. Position is the window's origin translated into
// root-window coordinates, so it counts any offset from a window manager's frame.
Geometry geometry_on(Display* d, unsigned long xid) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, xid, &a);
    Window child;
    Geometry g{0, 0, a.width, a.height};
    XTranslateCoordinates(d, xid, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    return g;
}

}  // namespace

unsigned long xid_of(void* gtk_window) {
    auto* w = static_cast<GtkWidget*>(gtk_window);
    // Gives 0 for a null pointer or for a widget that has no GdkWindow yet.
    if (!w || !gtk_widget_get_window(w)) return 0;
    return gdk_x11_window_get_xid(gtk_widget_get_window(w));
}

Geometry geometry(unsigned long xid) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return {};
    Geometry g = geometry_on(d, xid);
    XCloseDisplay(d);
    return g;
}

WindowFacts facts(unsigned long xid) {
    WindowFacts f;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return f;
    f.geometry = geometry_on(d, xid);
    f.screen_width = DisplayWidth(d, DefaultScreen(d));
    f.screen_height = DisplayHeight(d, DefaultScreen(d));
    char* name = nullptr;
    if (XFetchName(d, xid, &name) && name) {
        f.name = name;
        XFree(name);
    }
    XSizeHints hints{};
    long supplied = 0;
    // Minimum size counts only when the hints carry PMinSize; otherwise has_min_size stays false.
    if (XGetWMNormalHints(d, xid, &hints, &supplied) && (hints.flags & PMinSize)) {
        f.has_min_size = true;
        f.min_width = hints.min_width;
        f.min_height = hints.min_height;
    }
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Xlib returns 32-bit format items one per C long, hence the unsigned long view.
    if (XGetWindowProperty(d, xid, XInternAtom(d, "_NET_WM_ICON", False), 0, 1 << 16, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data) {
        auto* v = reinterpret_cast<unsigned long*>(data);
        // The mask keeps each item's 32 bits on platforms where long is wider.
        for (unsigned long i = 0; i < count; ++i) f.icon.push_back(v[i] & 0xFFFFFFFFul);
        XFree(data);
    }
    XCloseDisplay(d);
    return f;
}

}  // namespace orv::test::x11
