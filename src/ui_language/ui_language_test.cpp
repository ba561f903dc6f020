/*
 * Exercises the language selection, the text lookup with its fallbacks, the way back from labels
 * to keys, and the conversion of environment names. The expected translations come from the
 * embedded catalogs, so editing a catalog text can require a change here. Tests that select a
 * language use the fixture, which restores English afterwards.
 */
#include "ui_language/ui_language.h"

#include <gtest/gtest.h>

namespace velmora::ui_language {
namespace {

class UiLanguageTest : public ::testing::Test {
 protected:
  ~UiLanguageTest() override { (void)select("en-US"); }
};

TEST_F(UiLanguageTest, CatalogsAreEmbeddedAndShareTheMenuKeys) {
  for (const auto& catalog : catalogs()) {
    ASSERT_TRUE(catalog.is_object());
    // A key absent from one catalog would otherwise go unnoticed, since text() falls back without
    // an error.
    for (const auto key : kMenuKeys) EXPECT_TRUE(catalog.contains(key)) << key;
  }
}

TEST_F(UiLanguageTest, TextFollowsTheSelectedLanguageWithFallbacks) {
  // Relies on English being selected at the start, through the initial index 0 or the fixture's
  // reset.
  EXPECT_EQ(selected(), 0u);
  EXPECT_EQ(text("Edit"), "Edit");
  ASSERT_TRUE(select("fr-FR").ok());
  EXPECT_EQ(text("Edit"), "Édition");
  EXPECT_EQ(text("Paste"), "Coller");
  EXPECT_EQ(text("Apri archivio Velmora Notes"), "Ouvrir une archive Velmora Notes");
  // In neither the French nor the English catalog, so the key itself comes back.
  EXPECT_EQ(text("una chiave che nessuno conosce"), "una chiave che nessuno conosce");
  ASSERT_TRUE(select("it-IT").ok());
  EXPECT_EQ(text("Edit"), "Modifica");
  EXPECT_EQ(text("Apri archivio Velmora Notes"), "Apri archivio Velmora Notes");
}

TEST_F(UiLanguageTest, SelectRefusesEverythingButTheFiveLocales) {
  ASSERT_TRUE(select("de-DE").ok());
  // Matching is exact: case, a bare language and a trailing space all count as differences.
  for (const char* bad : {"de-de", "DE-DE", "pt-BR", "system", "", "de", "de-DE "}) {
    const auto status = select(bad);
    ASSERT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.error().text(), "Unsupported UI language");
  }
  // Seven refusals later, the earlier choice still stands.
  EXPECT_EQ(kLocales[selected()], "de-DE");
}

TEST_F(UiLanguageTest, MenuKeyRecognisesLabelsInEveryLanguage) {
  struct Case {
    const char* label;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"Edit", "Edit"},
      {"&Edit", "Edit"},
      {"E&&dit", "Edit"},
      {"Édition", "Edit"},
      {"Bearbeiten", "Edit"},
      {"Coller", "Paste"},
      {"Beenden", "Exit"},  // "Exit" and "Quit" share it; the earlier key wins
      {"Esci", "Exit"},
      {"Quit Velmora Notes", "Quit Velmora Notes"},
      {"Vista", "View"},  // Italian and Spanish "View"
      {"Velmora Notes", std::nullopt},
      {"edit", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_key(c.label), c.key) << c.label;
}

// No fixture is needed, because preferences_from neither reads nor changes the selection.
TEST(UiLanguagePreferences, EnvironmentNamesBecomeLocaleTexts) {
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {{"fr_FR.UTF-8", "fr_FR", "fr.UTF-8", "fr", "C"}, {"fr-FR", "fr"}},
      {{"de_DE@euro", "de", "en_US", "POSIX"}, {"de-DE", "de", "en-US"}},
      {{"C"}, {}},
      {{"", "sr_RS@latin", "x y", "zh_Hant_TW"}, {"sr-RS", "zh-Hant-TW"}},
      {{"it_IT.UTF-8", "it_IT"}, {"it-IT"}},
  };
  for (const auto& c : cases) EXPECT_EQ(preferences_from(c.names), c.expected);
}

}  // namespace
}  // namespace velmora::ui_language
