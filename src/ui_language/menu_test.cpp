/*
 * Checks the menu model without a window: the default menu is built, its Paste item replaced, and
 * the result localised under several selected languages. Items are mostly addressed by position,
 * so the expectations depend on the order in default_menu, where index 1 is Edit and its item 4 is
 * Paste. The selected language is shared by the whole process, which is why the fixture puts it
 * back after each test.
 */
#include "ui_language/menu.h"

#include <gtest/gtest.h>

#include "ui_language/ui_language.h"

namespace velmora::ui_language {
namespace {

// Searches two levels, each title before its own items, and returns the first match. The pointer
// refers into `menu`, so it is valid only until that menu changes.
const MenuItem* find_text(const Menu& menu, const std::string& text) {
  for (const auto& top : menu) {
    if (top.text == text) return &top;
    for (const auto& item : top.items) {
      if (item.text == text) return &item;
    }
  }
  return nullptr;
}

int count_paste_items(const Menu& menu) {
  int count = 0;
  for (const auto& top : menu) {
    // The comparison adds 0 or 1; an item counts only when both kind and id match.
    for (const auto& item : top.items) count += item.kind == MenuItem::Kind::kPlain && item.id == kPasteItemId;
  }
  return count;
}

class MenuTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so the next test starts in English again.
  ~MenuTest() override { (void)select("en-US"); }
};

TEST_F(MenuTest, PasteItemsAreReplacedInPlace) {
  Menu menu = default_menu();
  ASSERT_TRUE(install_paste_menu(menu).ok());
  EXPECT_EQ(count_paste_items(menu), 1);
  const auto& edit = menu[1];
  ASSERT_EQ(edit.items.size(), 6u);
  const auto& paste = edit.items[4];
  EXPECT_EQ(paste.kind, MenuItem::Kind::kPlain);
  EXPECT_EQ(paste.text, "Paste");
  EXPECT_EQ(paste.accelerator, "CmdOrCtrl+V");
  EXPECT_TRUE(paste.enabled);
  EXPECT_EQ(edit.items[3].text, "Copy");
  EXPECT_EQ(edit.items[5].text, "Select All");

  // Two predefined Paste items: both are replaced.
  Menu twice = default_menu();
  // Copies Edit's Paste into File, so the matches sit in two different submenus.
  twice[0].items.push_back(twice[1].items[4]);
  ASSERT_TRUE(install_paste_menu(twice).ok());
  EXPECT_EQ(count_paste_items(twice), 2);

  // None at all: the setup cannot go on.
  Menu none = default_menu();
  // Removes Paste itself, leaving Edit with five items.
  none[1].items.erase(none[1].items.begin() + 4);
  const auto status = install_paste_menu(none);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "Default Paste menu item missing");
}

TEST_F(MenuTest, LocalizeTranslatesAndCanBeRepeatedAcrossLanguages) {
  Menu menu = default_menu();
  ASSERT_TRUE(install_paste_menu(menu).ok());
  ASSERT_TRUE(select("fr-FR").ok());
  localize_menu(menu);
  EXPECT_EQ(menu[1].text, "Édition");
  EXPECT_EQ(menu[1].items[4].text, "Coller");
  EXPECT_EQ(menu[0].items[1].text, "Quitter");

  // The French labels are recognised through the catalogs and turned into German.
  ASSERT_TRUE(select("de-DE").ok());
  localize_menu(menu);
  EXPECT_EQ(menu[1].text, "Bearbeiten");
  EXPECT_EQ(menu[1].items[4].text, "Einfügen");
  EXPECT_EQ(menu[0].items[1].text, "Beenden");

  // "Beenden" maps back to "Exit", the earlier key, so English reads "Exit".
  ASSERT_TRUE(select("en-US").ok());
  localize_menu(menu);
  EXPECT_EQ(menu[0].items[1].text, "Exit");
  EXPECT_EQ(menu[1].text, "Edit");
  // Roles never change with the labels.
  EXPECT_EQ(menu[0].items[1].role, Role::kQuit);
}

TEST_F(MenuTest, LocalizeLeavesOtherItemsAlone) {
  Menu menu = default_menu();
  MenuItem check;
  check.kind = MenuItem::Kind::kCheck;
  check.text = "Copy";
  MenuItem plain;
  plain.kind = MenuItem::Kind::kPlain;
  plain.id = "other";
  plain.text = "Paste";
  MenuItem nested;
  nested.kind = MenuItem::Kind::kSubmenu;
  nested.text = "Velmora Notes";  // not a menu label: kept, but its items are still visited
  // Positional initialisation follows the field order of MenuItem: kind, id, text, accelerator,
  // enabled, role, items.
  nested.items = {MenuItem{MenuItem::Kind::kPredefined, "", "Quit Velmora Notes", "", true, Role::kQuit, {}}};
  menu[0].items.push_back(check);
  menu[0].items.push_back(plain);
  menu.push_back(nested);
  ASSERT_TRUE(select("de-DE").ok());
  localize_menu(menu);
  // File starts with two items, so the check item lands at index 2 and the plain one at 3.
  EXPECT_EQ(menu[0].items[2].text, "Copy");
  EXPECT_EQ(menu[0].items[3].text, "Paste");
  EXPECT_EQ(menu.back().text, "Velmora Notes");
  EXPECT_EQ(menu.back().items[0].text, "Velmora Notes beenden");
  EXPECT_NE(find_text(menu, "Bearbeiten"), nullptr);
}

}  // namespace
}  // namespace velmora::ui_language
