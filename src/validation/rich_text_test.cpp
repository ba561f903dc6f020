// node() and doc() called directly: the guards that whole documents never reach because a
// parent's rule refuses the child first.
#include "validation/rich_text.h"

#include <gtest/gtest.h>

#include "validation/validation_test_util.h"

namespace velmora::validation {
namespace {

using detail::AnchorIds;
using fixtures::anchor;
using fixtures::image;
using fixtures::kAccepted;
using fixtures::p;
using fixtures::refused;
using fixtures::t;

// Runs node() with an empty anchor set and anchors disallowed, and turns the outcome into one
// string so that accepted and refused cases fit the same table. `count` is a by-value copy, so no
// case affects the next.
std::string node_outcome(const Json& value, int depth = 0, std::size_t count = 0) {
  AnchorIds anchors;
  const Status status = detail::node(value, depth, count, false, anchors);
  return status.ok() ? kAccepted : status.error().text();
}

TEST(RichTextNode, GuardsForDirectCallers) {
  // `count_before` is the number of nodes already counted when the call starts. From 49,998 a lone
  // paragraph becomes number 49,999 and passes, but with a text child that child becomes number
  // 50,000 and is refused. Depth is likewise bounded from above: 39 passes and 40 does not.
  const struct {
    const char* name;
    Json value;
    int depth;
    std::size_t count_before;
    std::string expected;
  } cases[] = {
      {"paragraph", p(t("x")), 0, 0, kAccepted},
      {"not an object", "paragraph", 0, 0, refused("profondità o numero nodi")},
      {"depth 39", p(), 39, 0, kAccepted},
      {"depth 40", p(), 40, 0, refused("profondità o numero nodi")},
      {"the 49,999th node", p(), 0, 49'998, kAccepted},
      {"the 50,000th node", p(), 0, 49'999, refused("profondità o numero nodi")},
      {"children counted", p(t("x")), 0, 49'998, refused("profondità o numero nodi")},
      {"type absent", Json{{"content", Json::array()}}, 0, 0, "Tipo nodo assente"},
      {"type not a string", Json{{"type", 1}}, 0, 0, "Tipo nodo assente"},
      {"content not an array", Json{{"type", "paragraph"}, {"content", Json::object()}}, 0, 0,
       "Contenuto nodo non valido"},
      {"unsupported type", fixtures::node("table"), 0, 0, "Nodo rich text non supportato: table"},
      {"type names are case-sensitive", fixtures::node("Paragraph"), 0, 0, "Nodo rich text non supportato: Paragraph"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(node_outcome(c.value, c.depth, c.count_before), c.expected) << c.name;
  }
}

TEST(RichTextDoc, AnchorSetIsTheCallersAndSnapshotsKeepTheirOwn) {
  // The set already holds the id before the call, so a single use in the document is enough to
  // count as a duplicate.
  AnchorIds anchors = {"anchor-1"};
  const Json repeated = fixtures::doc(p(anchor("anchor-1", "bubble-1")));
  EXPECT_EQ(detail::doc(&repeated, true, anchors).error().text(), refused("ID ancoraggio duplicato"));

  // Ids inside a snapshot's content never meet the lesson's set: a snapshot cannot hold anchors.
  AnchorIds lesson;
  const Json with_snapshot =
      fixtures::doc(p(anchor("anchor-2", "bubble-1", {{"title", ""}, {"content", fixtures::doc(p(), image())}})),
                    p(anchor("anchor-3", "b")));
  ASSERT_TRUE(detail::doc(&with_snapshot, true, lesson).ok());
  // The set holds views into `with_snapshot`, so that value must still be alive when they are
  // compared.
  EXPECT_EQ(lesson, (AnchorIds{"anchor-2", "anchor-3"}));

  // A null pointer stands for an absent document and is refused with a message, not dereferenced.
  EXPECT_EQ(detail::doc(nullptr, true, lesson).error().text(), refused("documento rich text"));
}

}  // namespace
}  // namespace velmora::validation
