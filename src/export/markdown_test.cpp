/*
 * Checks lesson_markdown on small lessons built with the fixture helpers. Order and exact syntax
 * are tested on the Markdown text itself, while structure is tested by reading that text back with
 * markdown_html, so a construct counts only if the parser recognises it. Both routes go through
 * render, which supplies the shared link function.
 */
#include "export/markdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "export/export_fixture.h"

namespace velmora::notebook_export {
namespace {

using namespace testing;  // NOLINT: the fixture builders
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Shortens the hash so expected links can be written out: 64 times 'a' gives
// "images/aaaaaaaa.png".
std::string link(const std::string& hash) { return "images/" + hash.substr(0, 8) + ".png"; }

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed
// conversion yields an empty string, and the test goes on with that.
std::string render(const Json& lesson, const std::string& title) {
  auto text = lesson_markdown(lesson, title, link);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST(LessonMarkdown, KeepsEveryTextExactlyThroughTheLibrarysEscaping) {
  // Texts that mean something in Markdown or HTML must come back as the same text.
  const std::vector<std::string> tricky = {
      "*non enfasi* e _nemmeno_", "# non un titolo", "1. non una lista", "[^1] non una nota",
      "<b>non HTML</b> & &amp;", "`non codice`", "> non una citazione", "\\ barra rovescia",
      "[link](http://x) finto", "riga | con | barre", "~~non barrato~~",
  };
  std::vector<Json> blocks;
  // Each text opens its own paragraph, since markers such as "# ", "1. " and "> " have a block
  // meaning only at the start of a line.
  for (const auto& t : tricky) blocks.push_back(para({text(t)}));
  const Json l = lesson("l1", "Titolo *strano* #1", {card("c1", "Carta <1>", 0, 0, blocks)});
  const std::string md = render(l, "Titolo *strano* #1");
  const std::string shown = plain_text(md);
  // The Markdown is printed on failure, because the plain text alone does not show which escape
  // went wrong.
  for (const auto& t : tricky) EXPECT_THAT(shown, HasSubstr(t)) << md;
  EXPECT_THAT(shown, HasSubstr("Titolo *strano* #1"));
  EXPECT_THAT(shown, HasSubstr("Carta <1>"));
  // Stops at the first word, as the asterisks after it are escaped in the Markdown.
  EXPECT_THAT(md, StartsWith("# Titolo"));
}

TEST(LessonMarkdown, OrdersCardsAndImagesTopToBottomThenLeftToRight) {
  // The image has the smallest x but lies between the cards in height, so sorting by x first would
  // wrongly put it at the top.
  const Json image = {{"id", "i1"}, {"assetId", std::string(64, 'a')}, {"position", at(0, 150)}, {"width", 200},
                      {"layer", 0}, {"anchors", Json::array()}};
  // The cards are listed out of reading order. c3 and c2 share y = 10, so x decides between them
  // (10 before 400); c1 at y = 300 comes last.
  const Json l = lesson("l1", "T",
                        {card("c1", "", 500, 300, {para({text("quarta")})}),
                         card("c2", "", 400, 10, {para({text("seconda")})}),
                         card("c3", "", 10, 10, {para({text("prima")})})},
                        {}, {image});
  const std::string md = render(l, "T");
  const auto first = md.find("prima"), second = md.find("seconda"), img = md.find("images/aaaaaaaa.png"),
             fourth = md.find("quarta");
  // Only the last position needs this check: npos is the largest value, so an absent earlier text
  // already fails its own "less than" below, whereas an absent last one would pass.
  ASSERT_NE(fourth, std::string::npos);
  EXPECT_LT(first, second);
  EXPECT_LT(second, img);
  EXPECT_LT(img, fourth);
}

// Notes are numbered by the first anchor that reaches their bubble: a1 gives b1 number 1, a2 gives
// b2 number 2, and a3 in the second card reuses 1.
TEST(LessonMarkdown, BubblesBecomeFootnotesAtTheirAnchors) {
  const Json l = lesson(
      "l1", "T",
      {card("c1", "", 0, 0, {para({text("Il verbo"), anchor("a1", "b1"), text(" regge"), anchor("a2", "b2")})}),
       card("c2", "", 0, 400, {para({text("Ancora"), anchor("a3", "b1")})})},
      {bubble("b1", "Nota uno", {para({text("prima *nota*")})}), bubble("b2", "", {para({text("seconda nota")})})});
  const std::string md = render(l, "T");
  EXPECT_THAT(md, HasSubstr("Il verbo[^1] regge[^2]"));
  EXPECT_THAT(md, HasSubstr("Ancora[^1]")) << "a second anchor of the same bubble points to the same note";
  EXPECT_THAT(md, HasSubstr("[^1]:"));
  EXPECT_THAT(md, HasSubstr("[^2]:"));
  // Three anchors but two bubbles, so a third number would mean that b1 was written twice.
  EXPECT_THAT(md, Not(HasSubstr("[^3]")));

  auto html = markdown_html(md);
  ASSERT_TRUE(html.ok());
  EXPECT_THAT(*html, HasSubstr("<section class=\"footnotes\""));
  EXPECT_THAT(*html, HasSubstr("<strong>Nota uno</strong>"));
  // The asterisks must survive as text; unescaped they would have become an <em> element.
  EXPECT_THAT(*html, HasSubstr("prima *nota*"));
  EXPECT_THAT(*html, HasSubstr("seconda nota"));
  // A reference without a matching note stays literal text, so this link proves that the two were
  // joined.
  EXPECT_THAT(*html, HasSubstr("href=\"#fn-1\""));
}

// The image stands above the card, so the expected order is image, first point, second point, card
// text. The second bubble holds an image with another hash, which makes its link distinguishable
// from that of the outer image.
TEST(LessonMarkdown, ImagePointsAreNumberedNotesUnderTheImage) {
  const std::string hash(64, 'b');
  const Json image = {{"id", "i1"},
                      {"assetId", hash},
                      {"position", at(0, 0)},
                      {"width", 200},
                      {"layer", 0},
                      {"anchors",
                       {{{"id", "p1"}, {"bubbleId", "b1"}, {"x", 0.1}, {"y", 0.2}},
                        {{"id", "p2"}, {"bubbleId", "b2"}, {"x", 0.5}, {"y", 0.5}}}}};
  const Json l = lesson("l1", "T", {card("c1", "", 0, 500, {para({text("dopo")})})},
                        {bubble("b1", "Punto A", {para({text("testo A")})}),
                         bubble("b2", "Punto B", {para({text("testo B")}), node("managedImage", {}, {{"assetId", std::string(64, 'c')}, {"width", 100}})})},
                        {image});
  const std::string md = render(l, "T");
  const auto img = md.find("![](images/bbbbbbbb.png)");
  const auto a = md.find("1.  **Punto A**"), b = md.find("2.  **Punto B**");
  ASSERT_NE(img, std::string::npos) << md;
  ASSERT_NE(a, std::string::npos) << md;
  ASSERT_NE(b, std::string::npos) << md;
  EXPECT_LT(img, a);
  EXPECT_LT(a, b);
  EXPECT_LT(b, md.find("dopo"));
  EXPECT_THAT(md, HasSubstr("images/cccccccc.png")) << "an image inside a bubble is linked too";
  // This also covers the bubbles themselves: already written in the list, they must not appear
  // again as notes.
  EXPECT_THAT(md, Not(HasSubstr("[^"))) << "image points are not footnotes";
}

// One card holds the block types and marks together, and the result is judged from the HTML, so
// the test does not depend on which of several equivalent Markdown spellings the library picks.
TEST(LessonMarkdown, RichTextKeepsItsStructure) {
  const Json bold = Json::array({{{"type", "bold"}}});
  const Json bold_italic = Json::array({{{"type", "bold"}}, {{"type", "italic"}}});
  const Json href = Json::array({{{"type", "link"}, {"attrs", {{"href", "https://example.org/a b"}}}}});
  const Json code = Json::array({{{"type", "code"}}});
  const Json l = lesson(
      "l1", "T",
      {card("c1", "Carta", 0, 0,
            {node("heading", {text("Sezione")}, {{"level", 3}}),
             para({text("grassetto", bold), text(" e corsivo", bold_italic), text(" poi "), text("sito", href),
                   text(" e "), text("x<y", code), node("hardBreak"), text("a capo")}),
             node("bulletList", {node("listItem", {para({text("uno")})}), node("listItem", {para({text("due")})})}),
             node("orderedList", {node("listItem", {para({text("primo")})})}, {{"start", 3}}),
             node("codeBlock", {text("int x = 1; // *")}, {{"language", "cpp"}}),
             node("blockquote", {para({text("citato")})}), node("horizontalRule")})});
  const std::string md = render(l, "T");
  auto html = markdown_html(md);
  ASSERT_TRUE(html.ok());
  EXPECT_THAT(*html, HasSubstr("<h2>Carta</h2>"));
  EXPECT_THAT(*html, HasSubstr("<h3>Sezione</h3>"));
  // Two neighbouring texts share the bold mark, so one <strong> must span both. The space before
  // "e" has to end up outside <em>, because emphasis cannot open in front of white space.
  EXPECT_THAT(*html, HasSubstr("<strong>grassetto <em>e corsivo</em></strong> poi"));
  // The space in the address comes back percent-encoded; left bare it would end the link target.
  EXPECT_THAT(*html, HasSubstr("<a href=\"https://example.org/a%20b\">sito</a>"));
  EXPECT_THAT(*html, HasSubstr("<code>x&lt;y</code>"));
  EXPECT_THAT(*html, HasSubstr("<br />"));
  // No <p> inside the item means that the list was written tight.
  EXPECT_THAT(*html, HasSubstr("<li>uno</li>"));
  EXPECT_THAT(*html, HasSubstr("<ol start=\"3\">"));
  EXPECT_THAT(*html, HasSubstr("<code class=\"language-cpp\">int x = 1; // *"));
  EXPECT_THAT(*html, HasSubstr("<blockquote>"));
  EXPECT_THAT(*html, HasSubstr("<hr />"));
}

TEST(LessonMarkdown, UnreferencedBubblesStillCloseTheLesson) {
  // No card or image refers to b9, so its title and content can only come from the closing part.
  const Json l = lesson("l1", "T", {card("c1", "", 0, 0, {para({text("solo testo")})})},
                        {bubble("b9", "Orfana", {para({text("recuperata")})})});
  const std::string shown = plain_text(render(l, "T"));
  EXPECT_THAT(shown, HasSubstr("Orfana"));
  EXPECT_THAT(shown, HasSubstr("recuperata"));
}

}  // namespace
}  // namespace velmora::notebook_export
