#include "platform/page_guard.h"

#include <gdk/gdkkeysyms.h>

namespace velmora::platform {

bool navigation_key(guint keyval, GdkModifierType state) {
  const guint modifiers = state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK);
  const bool control = (modifiers & GDK_CONTROL_MASK) != 0;
  const bool alt = (modifiers & GDK_MOD1_MASK) != 0;
  switch (keyval) {
    // Reload in any combination: F5, Ctrl+F5, Shift+F5.
    case GDK_KEY_F5:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_HomePage:
    case GDK_KEY_Stop:
      return true;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return control && !alt;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
    case GDK_KEY_Home:
    case GDK_KEY_KP_Home:
      // Alt+arrows are history moves; with Ctrl or Shift as well they are no browser key, but
      // nothing in the editor uses them either, so they are kept from the view too.
      return alt;
    case GDK_KEY_bracketleft:
    case GDK_KEY_bracketright:
      return control && alt;
    default:
      return false;
  }
}

bool navigation_button(guint button) { return button == 8 || button == 9; }

bool editing_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
      return true;
    default:
      return false;
  }
}

}  // namespace velmora::platform
