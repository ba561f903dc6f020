// The application menu as data: the default menu, the replacement of its Paste items by the
// editor-routed Paste item, and localisation into the current language.
//
// The window renders this model as a GtkMenuBar and re-reads the labels after every
// localisation, so the rules here are testable without a display.
// Thread rules: a Menu is a plain value; the window touches its menu on the main thread only.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace velmora::ui_language {

// What a predefined item does when chosen; its label may be in any language.
enum class Role { kNone, kCloseWindow, kQuit, kUndo, kRedo, kCut, kCopy, kPaste, kSelectAll,
                  kToggleFullScreen, kMinimize, kMaximize, kAbout };

struct MenuItem {
  enum class Kind { kPlain, kSubmenu, kPredefined, kCheck, kIcon };
  Kind kind = Kind::kPredefined;
  std::string id;           // plain items
  std::string text;         // item text, or a submenu's title
  std::string accelerator;  // "CmdOrCtrl+V", "" for none
  bool enabled = true;
  Role role = Role::kNone;  // predefined items
  std::vector<MenuItem> items;  // a submenu's items
};

using Menu = std::vector<MenuItem>;  // the top-level items of the menu bar

inline constexpr const char* kPasteItemId = "velmora-native-paste";
inline constexpr const char* kPasteEvent = "velmora-native-paste";
// Undo and Redo go to the editor, which knows where the user last changed something (the text
// being edited or the canvas); the view's own undo stack spans every editor of the page.
inline constexpr const char* kUndoEvent = "velmora-undo";
inline constexpr const char* kRedoEvent = "velmora-redo";

// The platform's default menu: File (Close Window, Quit), Edit (Undo, Redo, Cut, Copy, Paste,
// Select All), View (Toggle Full Screen), Window (Minimize, Maximize, Close Window), Help (About).
Menu default_menu();

// Replaces every predefined item labelled exactly "Paste" in every top-level submenu by the
// plain item "velmora-native-paste" (text "Paste", enabled, "CmdOrCtrl+V") at the same place.
// Fails with "Default Paste menu item missing" when there was none.
Status install_paste_menu(Menu& menu);

// Re-labels submenu titles and predefined items found by menu_key, and the Paste item, in the
// current language. Check and icon items and other plain items stay as they are.
void localize_menu(Menu& menu);

}  // namespace velmora::ui_language
