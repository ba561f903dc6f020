/*
 * Pins the exact results of safe_name and the numbering of NameSet, including the byte limit.
 */
#include "export/names.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::notebook_export {
namespace {

TEST(SafeName, MakesEveryTitleAcceptableEverywhere) {
  struct Case {
    std::string title;
    std::string expected;
  };
  // ".." is trimmed to nothing and takes the fallback, while ".nascosto" keeps its text behind
  // "_". "COM10" and "Console" only begin like device names and stay as they are.
  const Case cases[] = {
      {"Storia", "Storia"},
      {"Verbi: regole/eccezioni", "Verbi_ regole_eccezioni"},
      {"a\\b*c?d\"e<f>g|h", "a_b_c_d_e_f_g_h"},
      {"tab\there\nnewline", "tab_here_newline"},
      {"  spazi intorno  ", "spazi intorno"},
      {"fine con punti...", "fine con punti"},
      {".nascosto", "_nascosto"},
      {"..", "Senza titolo"},
      {"", "Senza titolo"},
      {"   ", "Senza titolo"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1", "_com1"},
      {"LPT9", "_LPT9"},
      {"COM10", "COM10"},
      {"Console", "Console"},
      {"Perché è così", "Perché è così"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_name(c.title, "Senza titolo"), c.expected) << c.title;
}

TEST(SafeName, CutsLongTitlesAtACharacterBoundary) {
  // 119 bytes plus the two of "è" make 121; a cut at 120 would split the letter, so it goes
  // entirely.
  std::string title(kMaxNameBytes - 1, 'a');
  title += "è";  // two bytes across the limit
  const std::string name = safe_name(title, "x");
  EXPECT_EQ(name, std::string(kMaxNameBytes - 1, 'a'));

  // The cut at 120 leaves 118 letters and ". ", which the second trim removes.
  const std::string dotted = std::string(kMaxNameBytes - 2, 'b') + ". tail";
  EXPECT_EQ(safe_name(dotted, "x"), std::string(kMaxNameBytes - 2, 'b')) << "no trailing dot after the cut";
}

TEST(NameSet, NumbersDuplicatesIgnoringCase) {
  NameSet names;
  names.reserve("images");
  EXPECT_EQ(names.claim("Storia", ".md"), "Storia.md");
  EXPECT_EQ(names.claim("storia", ".md"), "storia (2).md");
  EXPECT_EQ(names.claim("STORIA", ".md"), "STORIA (3).md");
  EXPECT_EQ(names.claim("Storia", ""), "Storia") << "a folder and a lesson file differ by the extension";
  EXPECT_EQ(names.claim("Images", ""), "Images (2)");
  // "storia (2).md" was taken above, so this base gets a number of its own.
  EXPECT_EQ(names.claim("Storia (2)", ".md"), "Storia (2) (2).md");
}

}  // namespace
}  // namespace velmora::notebook_export
