/*
 * Inserts a fixed table of export items at the head of the File submenu and finds an item's label
 * key by its id. Both functions read kItems, so its order is the order in the menu.
 */
#include "ui_language/export_menu.h"

#include <array>
#include <utility>

#include "ui_language/ui_language.h"

namespace velmora::ui_language {
namespace {

struct ExportItem {
  const char* id;
  const char* key;
  const char* accelerator;
};

constexpr std::array<ExportItem, 4> kItems = {{
    {kPrintItem, "Stampa…", "CmdOrCtrl+P"},
    {kExportPdfItem, "Esporta lezione in PDF…", ""},
    {kExportPngItem, "Esporta lezione in PNG…", ""},
    {kExportMarkdownItem, "Esporta quaderno in Markdown…", ""},
}};

}  // namespace

Status install_export_menu(Menu& menu) {
  for (MenuItem& top : menu) {
    // The title is compared through its catalog key, so a File menu that is already translated is
    // still found.
    if (top.kind != MenuItem::Kind::kSubmenu || menu_key(top.text) != std::optional<std::string>("File")) continue;
    std::vector<MenuItem> items;
    for (const ExportItem& entry : kItems) {
      MenuItem item;
      item.kind = MenuItem::Kind::kPlain;
      item.id = entry.id;
      item.text = text(entry.key);
      item.accelerator = entry.accelerator;
      items.push_back(std::move(item));
    }
    // Inserted as one block to keep the table's order above the existing entries. A second call
    // would add the four items again.
    top.items.insert(top.items.begin(), items.begin(), items.end());
    return ok_status();
  }
  return Error::message("File menu missing");
}

const char* export_item_key(std::string_view id) {
  for (const ExportItem& entry : kItems) {
    if (id == entry.id) return entry.key;
  }
  return nullptr;
}

}  // namespace velmora::ui_language
