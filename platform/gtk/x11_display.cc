// Kept apart from the window service: the X headers define macros (None, Status, Bool) that would
// clash with the service's own names.
#include "platform/gtk/x11_display.h"

#include <gdk/gdkx.h>

namespace platform::gtk {

namespace {

void (*lostHandler)() = nullptr;
bool reported = false;

int OnInputOutputError(Display*) {
  if (!reported && lostHandler != nullptr) {
    reported = true;
    lostHandler();
  }
  return 0;
}

// Called where the X library would otherwise exit. Returning leaves the connection marked broken,
// so later requests on it do nothing and the service, told above, makes none.
void OnInputOutputErrorExit(Display*, void*) {}

}  // namespace

bool WatchForLostX11Display(GdkDisplay* display, void (*onLost)()) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  lostHandler = onLost;
  reported = false;
  XSetIOErrorHandler(OnInputOutputError);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), OnInputOutputErrorExit, nullptr);
  return true;
}

}  // namespace platform::gtk
