// The File menu's ways out of the app: print the lesson, save it as PDF or PNG, and export the notebook
// as Markdown. Each item only tells the editor, which knows the lesson on
// screen, what the user chose (the event is the item's id).
//
// Thread rules: plain functions over a Menu value.
#pragma once

#include <string_view>

#include "ui_language/menu.h"

namespace velmora::ui_language {

inline constexpr const char* kExportMarkdownItem = "velmora-export-markdown";
inline constexpr const char* kPrintItem = "velmora-print";
inline constexpr const char* kExportPdfItem = "velmora-export-pdf";
inline constexpr const char* kExportPngItem = "velmora-export-png";

// Puts the four items at the top of the File menu, in the current language, Print with
// CmdOrCtrl+P. Fails with "File menu missing" when the menu has no File submenu.
Status install_export_menu(Menu& menu);

// The catalog key of an export item's label, nullptr for any other id.
const char* export_item_key(std::string_view id);

}  // namespace velmora::ui_language
