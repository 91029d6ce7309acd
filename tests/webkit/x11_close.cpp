/*
 * Finds the shown window whose _NET_WM_PID equals a process id by a depth-first walk of the X
 * window tree from the root, then sends it a WM_DELETE_WINDOW client message. Each call opens its
 * own display connection and closes it before returning.
 */
#include "x11_close.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qv {

namespace {

// The top-level window that process `pid` shows, found through _NET_WM_PID, or 0.
Window window_of(Display* display, Window under, pid_t pid, Atom wm_pid) {
    Window root_return, parent_return, *children = nullptr;
    unsigned count = 0;
    // XQueryTree allocates `children`, which is freed after the loop; on failure this subtree
    // yields 0.
    if (!XQueryTree(display, under, &root_return, &parent_return, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // GDK also marks its hidden client-leader window with the pid: only a shown one counts.
        XWindowAttributes attributes{};
        const bool shown = XGetWindowAttributes(display, children[i], &attributes) &&
                           attributes.map_state == IsViewable;
        // Xlib returns 32-bit-format properties as an array of unsigned long, hence the cast
        // below.
        if (shown && XGetWindowProperty(display, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data && items == 1 &&
            static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
            found = children[i];
        }
        if (data) XFree(data);
        // Unmatched children are searched recursively, so a shown window nested deeper is still
        // found.
        if (!found) found = window_of(display, children[i], pid, wm_pid);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

bool close_window_of(pid_t pid) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", False);
    const Window window = window_of(display, DefaultRootWindow(display), pid, wm_pid);
    if (window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    }
    XCloseDisplay(display);
    // True only means the close request was sent, not that the window has closed.
    return window != 0;
}

}  // namespace qv
