// Keysym names and values, converted both ways without an X library.
#pragma once

#include <cstddef>

using KeySym = unsigned long;
using KeyCode = unsigned char;
struct _XDisplay;
using Display = struct _XDisplay;
using XErrorHandler = int (*)(Display *, void *);

// Name -> keysym; 0 for a name not in the table (or NULL).  Exact, case-
// sensitive match; the first row with that name wins.
KeySym XStringToKeysym(const char *name);
// Keysym -> the first name the table lists for it (a constant owned by the
// program), NULL when the value has no name here.
const char *XKeysymToString(KeySym keysym);
// Without an X server there are no keycodes: both answer 0.
KeySym XKeycodeToKeysym(Display *dpy, KeyCode keycode, int index);
KeyCode XKeysymToKeycode(Display *dpy, KeySym keysym);
// Installs nothing; hands the handler back.
XErrorHandler XSetErrorHandler(XErrorHandler handler);

// The name table itself, row by row in lookup order, for checks that must see
// every name.  Out-of-range rows give NULL and 0.
std::size_t keysym_table_size();
const char *keysym_table_name(std::size_t row);
KeySym keysym_table_value(std::size_t row);
