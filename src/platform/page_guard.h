// What the window keeps away from its page: the keys a web view would take as "reload" or
// "go back/forward", and the entries of its own context menu that navigate, reload or inspect.
// The page is the whole application; leaving or reloading it would drop the editor's session,
// so these never reach the view. Text fields keep their editing entries (cut, copy, paste…).
//
// Pure decisions over GDK key values and WebKit stock actions; main thread or any thread.
#pragma once

#include <gdk/gdk.h>
#include <webkit2/webkit2.h>

namespace velmora::platform {

// Whether the key press `keyval` with `state` would reload or navigate the page (F5, Ctrl+R,
// Alt+Left, the browser keys of multimedia keyboards…). Lock and pointer-button bits are ignored.
bool navigation_key(guint keyval, GdkModifierType state);

// Whether a pointer button press navigates (the back and forward buttons of a mouse).
bool navigation_button(guint button);

// Whether the context menu entry with `action` may stay: the editing entries of a text field or
// a selection, and separators. Everything else (back, forward, reload, stop, open link, inspect…)
// is removed; a menu left with no entry is not shown.
bool editing_menu_action(WebKitContextMenuAction action);

}  // namespace velmora::platform
