// The X11 side of losing the display. The X library's own reaction to a broken connection is to
// end the process at once, in the middle of whatever it was doing; these hooks report it instead,
// so the window service can end its dialogs and the program can finish its work.
#pragma once

#include <gdk/gdk.h>

namespace platform::gtk {

// When display is an X11 display, installs handlers that call onLost (once per break) instead of
// ending the process, and answers true. Other displays are left as they are (false). The handlers
// are process-wide; the last call wins.
bool WatchForLostX11Display(GdkDisplay* display, void (*onLost)());

}  // namespace platform::gtk
