// Closing another program's window from a test, kept apart because Xlib's macros clash with
// GoogleTest's names.
#pragma once

#include <sys/types.h>

namespace qv {

// Asks the top-level window of process `pid` to close (WM_DELETE_WINDOW), as a window
// manager's close button does. False when no window of that process was found.
bool close_window_of(pid_t pid);

}  // namespace qv
