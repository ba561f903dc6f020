/*
 * Builds the default menu as nested item values, swaps its predefined "Paste" items for plain ones
 * that carry an id, and rewrites labels in the selected language. Labelling walks the tree:
 * submenu titles and predefined labels are mapped back to a key through menu_key and then looked
 * up, while plain items are recognised by id alone. The swap compares against the English label,
 * so it has to run before a localisation puts another language into the menu.
 */
#include "ui_language/menu.h"

#include "ui_language/export_menu.h"
#include "ui_language/ui_language.h"

namespace velmora::ui_language {
namespace {

MenuItem predefined(const char* text, Role role, const char* accelerator = "") {
  MenuItem item;
  item.kind = MenuItem::Kind::kPredefined;
  item.text = text;
  item.role = role;
  item.accelerator = accelerator;
  return item;
}

MenuItem submenu(const char* title, std::vector<MenuItem> items) {
  MenuItem item;
  item.kind = MenuItem::Kind::kSubmenu;
  item.text = title;
  item.items = std::move(items);
  return item;
}

// Edits the items in place and descends into submenus at any depth; inside this function
// `text(...)` is the catalog lookup, not the field.
void visit(std::vector<MenuItem>& items) {
  for (auto& item : items) {
    switch (item.kind) {
      case MenuItem::Kind::kPlain:
        if (item.id == kPasteItemId) item.text = text("Paste");
        if (const char* key = export_item_key(item.id)) item.text = text(key);
        break;
      case MenuItem::Kind::kSubmenu:
        // A title without a key keeps its text, yet its items are still visited below.
        if (const auto key = menu_key(item.text)) item.text = text(*key);
        visit(item.items);
        break;
      case MenuItem::Kind::kPredefined:
        if (const auto key = menu_key(item.text)) item.text = text(*key);
        break;
      case MenuItem::Kind::kCheck:
      case MenuItem::Kind::kIcon:
        break;
    }
  }
}

}  // namespace

Menu default_menu() {
  return {
      submenu("File", {predefined("Close Window", Role::kCloseWindow, "CmdOrCtrl+W"),
                       predefined("Quit", Role::kQuit, "CmdOrCtrl+Q")}),
      submenu("Edit", {predefined("Undo", Role::kUndo, "CmdOrCtrl+Z"), predefined("Redo", Role::kRedo, "CmdOrCtrl+Shift+Z"),
                       predefined("Cut", Role::kCut, "CmdOrCtrl+X"), predefined("Copy", Role::kCopy, "CmdOrCtrl+C"),
                       predefined("Paste", Role::kPaste, "CmdOrCtrl+V"),
                       predefined("Select All", Role::kSelectAll, "CmdOrCtrl+A")}),
      submenu("View", {predefined("Toggle Full Screen", Role::kToggleFullScreen, "F11")}),
      submenu("Window", {predefined("Minimize", Role::kMinimize), predefined("Maximize", Role::kMaximize),
                         predefined("Close Window", Role::kCloseWindow)}),
      submenu("Help", {predefined("About", Role::kAbout)}),
  };
}

Status install_paste_menu(Menu& menu) {
  bool replaced = false;
  for (auto& top : menu) {
    if (top.kind != MenuItem::Kind::kSubmenu) continue;
    for (auto& item : top.items) {
      if (item.kind != MenuItem::Kind::kPredefined || item.text != "Paste") continue;
      MenuItem paste;
      paste.kind = MenuItem::Kind::kPlain;
      paste.id = kPasteItemId;
      paste.text = "Paste";
      paste.accelerator = "CmdOrCtrl+V";
      paste.enabled = true;
      // Assigning through the reference keeps the item's position and the vector's size, so the
      // running loop stays valid.
      item = std::move(paste);
      replaced = true;
    }
  }
  // On this path nothing was assigned, so the caller's menu is unchanged.
  if (!replaced) return Error::message("Default Paste menu item missing");
  return ok_status();
}

void localize_menu(Menu& menu) { visit(menu); }

}  // namespace velmora::ui_language
