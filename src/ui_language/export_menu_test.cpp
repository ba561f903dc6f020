/*
 * Checks the export items inside the default menu while the interface language changes. The
 * selected language outlives a test, so the fixture restores en-US after each one.
 */
#include "ui_language/export_menu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui_language/ui_language.h"

namespace velmora::ui_language {
namespace {

class ExportMenuTest : public ::testing::Test {
 protected:
  // Runs even when an assertion ends the test early, so later tests do not inherit its language.
  ~ExportMenuTest() override { (void)select("en-US"); }

  static std::vector<std::string> texts(const MenuItem& submenu) {
    std::vector<std::string> out;
    for (const auto& item : submenu.items) out.push_back(item.text);
    return out;
  }
};

TEST_F(ExportMenuTest, ItemsLeadTheFileMenuAndFollowTheLanguage) {
  ASSERT_TRUE(select("it-IT").ok());
  Menu menu = default_menu();
  localize_menu(menu);  // the File title is already Italian when the items are added
  ASSERT_TRUE(install_export_menu(menu).ok());
  const MenuItem& file = menu[0];
  // Four inserted items plus the two that default_menu() already had, which makes index 5 the
  // original last entry.
  ASSERT_EQ(file.items.size(), 6u);
  EXPECT_EQ(file.items[0].id, kPrintItem);
  EXPECT_EQ(file.items[0].accelerator, "CmdOrCtrl+P");
  EXPECT_EQ(file.items[1].id, kExportPdfItem);
  EXPECT_EQ(file.items[2].id, kExportPngItem);
  EXPECT_EQ(file.items[2].text, "Esporta lezione in PNG…");
  EXPECT_EQ(file.items[3].id, kExportMarkdownItem);
  EXPECT_EQ(file.items[3].text, "Esporta quaderno in Markdown…");
  EXPECT_EQ(file.items[5].role, Role::kQuit) << "Quit stays last";

  ASSERT_TRUE(select("de-DE").ok());
  // The same menu is translated again without a new install, so each label must be recognised from
  // the language it currently shows: Italian here, German in the French step.
  localize_menu(menu);
  EXPECT_EQ(texts(menu[0])[0], "Drucken…");
  EXPECT_EQ(texts(menu[0])[2], "Lektion als PNG exportieren…");
  EXPECT_EQ(texts(menu[0])[3], "Notizbuch als Markdown exportieren…");
  ASSERT_TRUE(select("fr-FR").ok());
  localize_menu(menu);
  EXPECT_EQ(texts(menu[0])[1], "Exporter la leçon en PDF…");
  EXPECT_EQ(texts(menu[0])[2], "Exporter la leçon en PNG…");
}

TEST_F(ExportMenuTest, OnlyExportItemsHaveKeysAndAMenuWithoutFileIsRefused) {
  EXPECT_STREQ(export_item_key(kPrintItem), "Stampa…");
  // A real menu id that is not in the export table must give no key.
  EXPECT_EQ(export_item_key(kPasteItemId), nullptr);
  EXPECT_EQ(export_item_key(""), nullptr);

  Menu menu = default_menu();
  // File is the first submenu, as the test above relies on, so erasing it leaves nothing for the
  // install to find.
  menu.erase(menu.begin());
  const Status status = install_export_menu(menu);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "File menu missing");
}

}  // namespace
}  // namespace velmora::ui_language
