// Test helper: the process that owns an X11 window, as its _NET_WM_PID property says.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nobrix::testing {

// The window's _NET_WM_PID, or 0 when it has none.
inline long WindowPid(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1) {
        pid = static_cast<long>(*reinterpret_cast<const unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
}

}  // namespace nobrix::testing
