/*
 * Checks the three yes-or-no decisions of the page guard as plain function calls, so no display,
 * window or web view is created. Key presses run through a table of key, modifiers and expected
 * answer; mouse buttons and context menu actions run through short lists of accepted and refused
 * values. The tests share only the modifier shorthands and hold no state, so their order does not
 * matter.
 */
#include "platform/page_guard.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

// C++ does not turn a plain 0 into an enum value, hence the cast.
constexpr auto kNone = static_cast<GdkModifierType>(0);
constexpr auto kCtrl = GDK_CONTROL_MASK;
constexpr auto kAlt = GDK_MOD1_MASK;
constexpr auto kShift = GDK_SHIFT_MASK;
// The built-in | on two enum values gives an integer, which could not initialise Case::state.
// Casting to guint first also keeps this operator from calling itself.
GdkModifierType operator|(GdkModifierType a, GdkModifierType b) {
  return static_cast<GdkModifierType>(static_cast<guint>(a) | static_cast<guint>(b));
}

TEST(PageGuard, KeysThatReloadOrNavigateNeverReachThePage) {
  struct Case {
    guint key;
    GdkModifierType state;
    bool navigation;
  };
  // Shift changes the key value as well as the state, so Ctrl+Shift+R arrives as GDK_KEY_R and
  // both letter cases need rows. Arrows and Home count only with Alt: Ctrl+Left stays false.
  const Case cases[] = {
      {GDK_KEY_F5, kNone, true},
      {GDK_KEY_F5, kCtrl, true},
      {GDK_KEY_F5, kShift, true},
      {GDK_KEY_r, kCtrl, true},
      {GDK_KEY_R, kCtrl | kShift, true},
      {GDK_KEY_Left, kAlt, true},
      {GDK_KEY_Right, kAlt, true},
      {GDK_KEY_KP_Left, kAlt, true},
      {GDK_KEY_Home, kAlt, true},
      {GDK_KEY_Back, kNone, true},
      {GDK_KEY_Forward, kNone, true},
      {GDK_KEY_Reload, kNone, true},
      {GDK_KEY_Refresh, kNone, true},
      // Caps Lock and Num Lock change nothing.
      {GDK_KEY_r, kCtrl | GDK_LOCK_MASK | GDK_MOD2_MASK, true},
      // Ordinary editing keys stay the page's.
      {GDK_KEY_r, kNone, false},
      {GDK_KEY_R, kShift, false},
      {GDK_KEY_Left, kNone, false},
      {GDK_KEY_Left, kCtrl, false},
      {GDK_KEY_Left, kShift, false},
      {GDK_KEY_Left, kCtrl | kShift, false},
      {GDK_KEY_Home, kNone, false},
      {GDK_KEY_BackSpace, kNone, false},
      {GDK_KEY_BackSpace, kShift, false},
      {GDK_KEY_z, kCtrl, false},
      {GDK_KEY_v, kCtrl, false},
      {GDK_KEY_F11, kNone, false},
      {GDK_KEY_F10, kShift, false},
      {GDK_KEY_Menu, kNone, false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch; modifiers print as a number, so
    // Ctrl+Shift shows as 5.
    EXPECT_EQ(navigation_key(c.key, c.state), c.navigation)
        << gdk_keyval_name(c.key) << " with modifiers " << static_cast<guint>(c.state);
  }
}

TEST(PageGuard, MouseHistoryButtonsAreNavigation) {
  EXPECT_TRUE(navigation_button(8));
  EXPECT_TRUE(navigation_button(9));
  for (guint button : {1u, 2u, 3u}) EXPECT_FALSE(navigation_button(button)) << button;
}

TEST(PageGuard, ContextMenuKeepsOnlyEditingEntries) {
  for (auto kept : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                    WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT, WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                    WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}) {
    EXPECT_TRUE(editing_menu_action(kept)) << kept;
  }
  // These reach the default branch, so an action not listed there is refused. NO_ACTION can be
  // refused too, because ShellWindow::context_menu handles separators before it asks about the
  // action.
  for (auto dropped :
       {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
        WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT, WEBKIT_CONTEXT_MENU_ACTION_UNICODE, WEBKIT_CONTEXT_MENU_ACTION_CUSTOM,
        WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION}) {
    EXPECT_FALSE(editing_menu_action(dropped)) << dropped;
  }
}

}  // namespace
}  // namespace velmora::platform
