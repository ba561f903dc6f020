#include "platform/x_errors.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace velmora::platform {
namespace {

// GDK's handler ends the process on any X error nobody trapped.
XErrorHandler gdk_handler = nullptr;

// A window another client destroyed (a window manager, `xdotool windowclose`) makes every request
// already on its way for it, or for its children, fail with BadWindow or BadDrawable before its
// DestroyNotify is read. Those races are no fault of ours, and ending the process on them would
// drop the unsaved text and leave the archive lock behind. GDK's traps that want an error code
// sync before they are popped, while GDK's own handler is installed, so they still see theirs.
int x_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
  return gdk_handler ? gdk_handler(display, error) : 0;
}

}  // namespace

void survive_foreign_destroy() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display) || gdk_handler != nullptr) return;
  gdk_handler = XSetErrorHandler(&x_error);
}

}  // namespace velmora::platform
