// The X test extension, for real input to the virtual display. Include it last: the macros of
// Xlib that clash with ordinary names are taken back.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef True
#undef False
#undef Bool
#undef Status
