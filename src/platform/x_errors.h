// X errors the program lives through. Kept apart from the window: Xlib's macros (Status, None,
// Bool) clash with the project's names.
#pragma once

namespace velmora::platform {

// On an X display, from now on BadWindow and BadDrawable errors no longer end the process; every
// other error still reaches GDK's handler and its error traps. Call once the display is open.
// Elsewhere (Wayland, no display) it does nothing.
void survive_foreign_destroy();

}  // namespace velmora::platform
