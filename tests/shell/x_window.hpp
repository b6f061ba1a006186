#pragma once
// What the X server knows of a window, read through a connection of our own
// (kept apart: the X headers' macros clash with ordinary C++ names).
#include <string>
#include <vector>

namespace orv::test::x11 {

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

struct WindowFacts {
    Geometry geometry;
    int screen_width = 0, screen_height = 0;
    std::string name;
    bool has_min_size = false;
    int min_width = 0, min_height = 0;
    std::vector<unsigned long> icon;   // _NET_WM_ICON: width, height, ARGB pixels
};

// The X id of a GtkWindow* (main thread).
unsigned long xid_of(void* gtk_window);
WindowFacts facts(unsigned long xid);
Geometry geometry(unsigned long xid);

}  // namespace orv::test::x11
