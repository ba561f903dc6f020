// Lesson documents without navigation: every rule and message of a lesson, its blocks, bubbles,
// canvas, assets, images and rich text, each row one change to a valid base document.
#include "validation/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "validation/validation_test_util.h"

namespace velmora::validation {
namespace {

using namespace fixtures;
using ::testing::StartsWith;

// Two blocks (the first with an inline anchor), one bubble with a managed image, one asset and
// one canvas image with an image anchor.
Json base_lesson() {
  // Optional members are present so that rows can erase or spoil them: archiveId, the first
  // block's height, assets and images. The second block has no height, so the base covers both
  // forms. Both anchors point to bubble-1, and the asset's key, its id and the image's assetId are
  // the same hash.
  return {
      {"version", 1},
      {"id", "lesson-demo"},
      {"title", "Demo"},
      {"archiveId", "archive-1"},
      {"blocks",
       {{{"id", "block-1"},
         {"title", "Primo"},
         {"position", {{"x", 10}, {"y", 20}}},
         {"width", 400},
         {"height", 300},
         {"content", doc(p(marked(t("Ciao"), {mark("bold")}), anchor("anchor-1", "bubble-1")))}},
        {{"id", "block-2"}, {"title", ""}, {"position", {{"x", 10}, {"y", 400}}}, {"width", 400}, {"content", doc(p())}}}},
      {"bubbles",
       {{"bubble-1",
         {{"id", "bubble-1"},
          {"title", "Nota"},
          {"position", {{"x", 500}, {"y", 20}}},
          {"width", 300},
          {"height", 200},
          {"open", true},
          {"recovered", true},
          {"content", doc(p(t("Nota")), image())}}}}},
      {"viewport", {{"x", 0}, {"y", 0}, {"zoom", 1}}},
      {"showLines", true},
      {"assets",
       {{kHash, {{"id", kHash}, {"mime", "image/png"}, {"width", 640}, {"height", 480}, {"byteLength", 2048}}}}},
      {"images",
       {{{"id", "image-1"},
         {"assetId", kHash},
         {"position", {{"x", 0}, {"y", 800}}},
         {"width", 320},
         {"layer", 0},
         {"anchors", {{{"id", "image-anchor-1"}, {"bubbleId", "bubble-1"}, {"x", 0.5}, {"y", 0.5}}}}}}},
  };
}

// The defaults sit inside the rules: an empty title is allowed, 300 lies within the width range
// and one empty paragraph is enough content. The caller has to supply an id that is not yet used
// in the lesson.
Json block(const std::string& id, Json content = doc(p())) {
  return {{"id", id}, {"title", ""}, {"position", {{"x", 0}, {"y", 0}}}, {"width", 300}, {"content", std::move(content)}};
}

// The hash becomes the id, so the caller must store the result under that same key. Taking the
// numbers as Json lets a caller pass a value of another type, such as a fraction.
Json asset(const std::string& hash, Json width = 640, Json height = 480, Json bytes = 2048,
           const std::string& mime = "image/png") {
  return {{"id", hash}, {"mime", mime}, {"width", std::move(width)}, {"height", std::move(height)},
          {"byteLength", std::move(bytes)}};
}

// The empty anchors array is needed because an absent one is refused. Having no anchors also means
// that many images made this way cannot clash on anchor ids; sharing one assetId is allowed.
Json canvas_image(const std::string& id) {
  return {{"id", id}, {"assetId", kHash}, {"position", {{"x", 0}, {"y", 0}}}, {"width", 200}, {"layer", 1},
          {"anchors", Json::array()}};
}

// The point lies on a corner, x 0 and y 1, so it uses both inclusive ends of the range.
Json image_anchor(const std::string& id) { return {{"id", id}, {"bubbleId", "bubble-1"}, {"x", 0}, {"y", 1}}; }

// `count` blocks with distinct ids and empty paragraphs.
Change blocks(int count) {
  // The new list replaces both base blocks, and anchor-1 goes with them. Calling this with 1, 100
  // and 101 tests the two ends of the allowed count and the first value beyond.
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(block("b-" + std::to_string(i)));
  return set("/blocks", list);
}

Change images(int count) {
  // The "img-" ids differ from the ids of the base blocks, which stay in place; an image id equal
  // to a block id would be refused before the count could be tested.
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(canvas_image("img-" + std::to_string(i)));
  return set("/images", list);
}

Change image_anchors(int count) {
  // These anchors replace the one on image-1. The "pt-" prefix keeps them clear of anchor-1, the
  // inline anchor that shares their id space.
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(image_anchor("pt-" + std::to_string(i)));
  return set("/images/0/anchors", list);
}

// `count` distinct assets.
Change assets(int count) {
  Json map = Json::object();
  for (int i = 0; i < count; ++i) {
    std::string hash = kHash;
    const std::string suffix = std::to_string(i);
    // The number overwrites the end of the hash, so the length stays the same: 1000 takes the last
    // four characters. Decimal digits are also valid lower-case hex. Distinct keys depend on the
    // characters of kHash left in front; with a 1 before the last place, 7 and 17 would give one
    // key.
    hash.replace(hash.size() - suffix.size(), suffix.size(), suffix);
    map[hash] = asset(hash);
  }
  return set("/assets", map);
}

const char* const kBlockContent = "/blocks/0/content";
const char* const kBubbleContent = "/bubbles/bubble-1/content";

// The caller passes the base, which stays const, so rows do not build on each other. A failing row
// is reported by name and the rest of the table still runs.
void expect_cases(const Json& base, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_after(base, c.change), c.expected) << c.name;
  }
}

// The cap counts bytes of text: 9,999,999 pass and 10,000,000 do not, so 10 MB is meant in
// decimal.
TEST(ValidateText, SizeCapComesBeforeParsing) {
  const std::string lesson = base_lesson().dump();
  // Spaces after the closing brace are legal JSON, so the padding changes the size and nothing
  // else. The lesson must be shorter than the target, or the unsigned subtraction would wrap
  // around.
  std::string text = lesson + std::string(9'999'999 - lesson.size(), ' ');
  ASSERT_EQ(text.size(), 9'999'999u);
  EXPECT_EQ(outcome_of_text(text), kAccepted);
  text.push_back(' ');
  EXPECT_EQ(outcome_of_text(text), refused("dimensione massima 10 MB"));
  // Ten million opening braces are not valid JSON, so getting the size message shows that the text
  // was never judged by its syntax.
  EXPECT_EQ(outcome_of_text(std::string(10'000'000, '{')), refused("dimensione massima 10 MB"));
}

TEST(ValidateText, SyntaxErrorsAndTopLevelShape) {
  // Just the prefix is compared, because the rest of the message describes the particular syntax
  // error.
  EXPECT_THAT(outcome_of_text(""), StartsWith("JSON non valido: "));
  EXPECT_THAT(outcome_of_text("{\"version\":1,"), StartsWith("JSON non valido: "));
  // The lesson itself is complete here; what makes the text invalid is the extra character after
  // it.
  EXPECT_THAT(outcome_of_text(base_lesson().dump() + " x"), StartsWith("JSON non valido: "));
  // The byte 0xff cannot occur in UTF-8, so bad encoding inside a string is reported as a syntax
  // error.
  EXPECT_THAT(outcome_of_text("{\"title\":\"\xff\"}"), StartsWith("JSON non valido: "));
  // 1e400 is beyond the largest double, about 1.8e308, and is refused as bad JSON instead of
  // becoming infinity.
  EXPECT_THAT(outcome_of_text("{\"n\":1e400}"), StartsWith("JSON non valido: "));

  // Whole numbers are told apart by how they are written, not by their value.
  std::string text = base_lesson().dump();
  // The search text relies on dump() writing no space after the colon.
  const std::string version = "\"version\":1";
  // An ASSERT is needed, since the replace in the loop would throw if the member were not found.
  ASSERT_NE(text.find(version), std::string::npos);
  // The first three forms equal one in value but are written as a fraction or with an exponent,
  // and that is enough to refuse them. The others have the wrong value or the wrong type.
  for (const char* written : {"1.0", "1e0", "10e-1", "-1", "true", "\"1\"", "2", "0"}) {
    std::string changed = text;
    changed.replace(changed.find(version), version.size(), std::string("\"version\":") + written);
    EXPECT_EQ(outcome_of_text(changed), refused("versione o identità")) << written;
  }
  // Valid JSON that is not an object gets the identity message and not a syntax error, even when a
  // good lesson sits inside the array.
  EXPECT_EQ(outcome_of_text("[" + text + "]"), refused("versione o identità"));
  EXPECT_EQ(outcome_of_text("\"lesson\""), refused("versione o identità"));
  EXPECT_EQ(outcome_of_text("null"), refused("versione o identità"));
}

// An empty title is fine but a missing one is not. archiveId is optional, yet null does not count
// as leaving it out: once the member is present it must be an identifier.
TEST(ValidateLesson, Identity) {
  expect_cases(base_lesson(), {
      {"base", unchanged(), kAccepted},
      {"empty title", set("/title", ""), kAccepted},
      {"unknown members are ignored", set("/extra", {{"anything", {1, 2, 3}}}), kAccepted},
      {"version absent", erase("/version"), refused("versione o identità")},
      {"version 2", set("/version", 2), refused("versione o identità")},
      {"version 1.0", set("/version", 1.0), refused("versione o identità")},
      {"id absent", erase("/id"), refused("versione o identità")},
      {"title absent", erase("/title"), refused("versione o identità")},
      {"title not a string", set("/title", 5), refused("versione o identità")},
      {"archiveId absent", erase("/archiveId"), kAccepted},
      {"archiveId not an identifier", set("/archiveId", "archivio 1"), refused("identità archivio")},
      {"archiveId null", set("/archiveId", nullptr), refused("identità archivio")},
  });
}

// An identifier has 1 to 100 characters, starts with an ASCII letter or digit and goes on with
// those, hyphens or underscores. The words "prototype" and "constructor" are refused as whole
// words in exactly this spelling, so "Prototype" and "constructors" pass.
TEST(ValidateLesson, IdentifierRule) {
  // One hundred characters is the longest accepted id, and the row that adds one more "a" is
  // refused.
  const std::string hundred(100, 'a');
  // The id is a Json value, not a string, so that a number and null can be rows too.
  const struct {
    Json id;
    bool accepted;
  } ids[] = {
      {"lesson-demo", true},
      {"9f1c2d3e-aaaa-4bbb-8ccc-0123456789ab", true},
      {"a", true},
      {"A_b-C", true},
      {hundred, true},
      {hundred + "a", false},
      {"", false},
      {"-lesson", false},
      {"_lesson", false},
      {"lezione-è", false},
      {"lesson demo", false},
      {"lesson.demo", false},
      {"prototype", false},
      {"constructor", false},
      {"Prototype", true},
      {"constructors", true},
      {7, false},
      {nullptr, false},
  };
  for (const auto& row : ids) {
    // The lesson's own id is used to test the rule because nothing else in a standalone lesson
    // refers to it. The dumped id names the failing row.
    EXPECT_EQ(outcome_after(base_lesson(), set("/id", row.id)), row.accepted ? kAccepted : refused("versione o identità"))
        << row.id.dump();
  }
}

// Coordinates must lie strictly between -10,000,000 and 10,000,000: -9,999,999.5 passes and both
// bounds fail. Sizes include their ends, 280 to 2000 for width and 180 to 3000 for height, and may
// be fractions, so 2000.0 is fine here although 1.0 is no valid version. Height may be absent but
// not null.
TEST(ValidateLesson, Blocks) {
  // A missing or malformed content is reported by the rich-text check, not as "blocco", because
  // the block's own fields are checked first and its document after them.
  expect_cases(base_lesson(), {
      {"blocks absent", erase("/blocks"), "Blocchi non validi"},
      {"blocks an object", set("/blocks", Json::object()), "Blocchi non validi"},
      {"no blocks", set("/blocks", Json::array()), refused("numero blocchi")},
      {"one block", blocks(1), kAccepted},
      {"100 blocks", blocks(100), kAccepted},
      {"101 blocks", blocks(101), refused("numero blocchi")},
      {"block not an object", append("/blocks", "block-3"), refused("blocco")},
      {"repeated block id", set("/blocks/1/id", "block-1"), refused("blocco")},
      {"block id not an identifier", set("/blocks/1/id", "block 2"), refused("blocco")},
      {"title absent", erase("/blocks/1/title"), refused("blocco")},
      {"position without y", erase("/blocks/0/position/y"), refused("blocco")},
      {"position a string", set("/blocks/0/position", "0,0"), refused("blocco")},
      {"x just inside", set("/blocks/0/position/x", -9'999'999.5), kAccepted},
      {"x at the bound", set("/blocks/0/position/x", 10'000'000), refused("blocco")},
      {"y beyond the bound", set("/blocks/0/position/y", -1e7), refused("blocco")},
      {"width 280", set("/blocks/0/width", 280), kAccepted},
      {"width 2000", set("/blocks/0/width", 2000.0), kAccepted},
      {"width 279.9", set("/blocks/0/width", 279.9), refused("blocco")},
      {"width 2000.1", set("/blocks/0/width", 2000.1), refused("blocco")},
      {"width as text", set("/blocks/0/width", "400"), refused("blocco")},
      {"width absent", erase("/blocks/0/width"), refused("blocco")},
      {"height absent", erase("/blocks/0/height"), kAccepted},
      {"height 180", set("/blocks/0/height", 180), kAccepted},
      {"height 3000", set("/blocks/0/height", 3000), kAccepted},
      {"height 179", set("/blocks/0/height", 179), refused("blocco")},
      {"height 3001", set("/blocks/0/height", 3001), refused("blocco")},
      {"height null", set("/blocks/0/height", nullptr), refused("blocco")},
      {"content absent", erase("/blocks/0/content"), refused("documento rich text")},
      {"content root not a doc", set(kBlockContent, p()), refused("documento rich text")},
      {"doc without content", set(kBlockContent, doc()), refused("documento rich text")},
      {"doc with content not an array", set(kBlockContent, {{"type", "doc"}, {"content", Json::object()}}),
       refused("documento rich text")},
  });
}

// A bubble is stored under its own id, and unlike a block it must have a height. Widths run from
// 260 to 1600 and heights from 180 to 1600, ends included. The open flag must be a real boolean,
// so 1 is refused.
TEST(ValidateLesson, Bubbles) {
  // The row with a space in the key also sets the id to the same text, leaving the identifier rule
  // as the only one broken. Two accepted rows mark what a standalone lesson does not check:
  // anchors to missing bubbles, and a bubble id that equals a block id. With navigation both are
  // refused.
  expect_cases(base_lesson(), {
      {"bubbles absent", erase("/bubbles"), "Bollicine non valide"},
      {"bubbles an array", set("/bubbles", Json::array()), "Bollicine non valide"},
      {"no bubbles (anchors are not followed without navigation)", set("/bubbles", Json::object()), kAccepted},
      {"key differs from id", set("/bubbles/bubble-1/id", "bubble-2"), refused("bollicina")},
      {"key not an identifier",
       both(set("/bubbles/bubble 1", base_lesson()["bubbles"]["bubble-1"]), set("/bubbles/bubble 1/id", "bubble 1")),
       refused("bollicina")},
      {"bubble not an object", set("/bubbles/bubble-2", "bubble-2"), refused("bollicina")},
      {"title absent", erase("/bubbles/bubble-1/title"), refused("bollicina")},
      {"position absent", erase("/bubbles/bubble-1/position"), refused("bollicina")},
      {"width 260", set("/bubbles/bubble-1/width", 260), kAccepted},
      {"width 1600", set("/bubbles/bubble-1/width", 1600), kAccepted},
      {"width 259", set("/bubbles/bubble-1/width", 259), refused("bollicina")},
      {"width 1601", set("/bubbles/bubble-1/width", 1601), refused("bollicina")},
      {"height 180", set("/bubbles/bubble-1/height", 180), kAccepted},
      {"height 1601", set("/bubbles/bubble-1/height", 1601), refused("bollicina")},
      {"height absent", erase("/bubbles/bubble-1/height"), refused("bollicina")},
      {"open false", set("/bubbles/bubble-1/open", false), kAccepted},
      {"open 1", set("/bubbles/bubble-1/open", 1), refused("bollicina")},
      {"open absent", erase("/bubbles/bubble-1/open"), refused("bollicina")},
      {"content absent", erase("/bubbles/bubble-1/content"), refused("documento rich text")},
      {"bubble id may equal a block id without navigation",
       both(set("/bubbles/block-2", base_lesson()["bubbles"]["bubble-1"]), set("/bubbles/block-2/id", "block-2")),
       kAccepted},
  });
}

// Zoom includes its ends, 0.35 and 2, so the rows just outside use 0.34 and 2.01. Unlike archiveId
// or height, the viewport and the showLines flag are required.
TEST(ValidateLesson, Canvas) {
  expect_cases(base_lesson(), {
      {"zoom 0.35", set("/viewport/zoom", 0.35), kAccepted},
      {"zoom 2", set("/viewport/zoom", 2), kAccepted},
      {"zoom 0.34", set("/viewport/zoom", 0.34), refused("canvas")},
      {"zoom 2.01", set("/viewport/zoom", 2.01), refused("canvas")},
      {"zoom absent", erase("/viewport/zoom"), refused("canvas")},
      {"viewport without x", erase("/viewport/x"), refused("canvas")},
      {"viewport absent", erase("/viewport"), refused("canvas")},
      {"showLines false", set("/showLines", false), kAccepted},
      {"showLines 1", set("/showLines", 1), refused("canvas")},
      {"showLines absent", erase("/showLines"), refused("canvas")},
  });
}

TEST(ValidateLesson, Assets) {
  const std::string a = "/assets/" + kHash;
  // F is still a hex digit and the length is unchanged, so letter case is the one thing wrong with
  // this hash.
  std::string upper = kHash;
  upper[0] = 'F';
  // Sides are whole numbers from 1 to 8192, and their product is capped too: 8192 x 1953 is
  // 15,998,976 pixels and passes, 8192 x 1954 is 16,007,168 and does not. The byteLength limit of
  // 12,582,912 is 12 x 1024 x 1024. The upper-case and short hashes are used as key and id alike,
  // so the mismatch rule cannot be what refuses them.
  expect_cases(base_lesson(), {
      {"assets absent", erase("/assets"), kAccepted},
      {"assets empty", set("/assets", Json::object()), kAccepted},
      {"assets an array", set("/assets", Json::array()), "Catalogo asset non valido"},
      {"1000 assets", assets(1000), kAccepted},
      {"1001 assets", assets(1001), refused("numero asset")},
      {"jpeg", set(a + "/mime", "image/jpeg"), kAccepted},
      {"gif", set(a + "/mime", "image/gif"), refused("metadati asset")},
      {"8192 x 1953", both(set(a + "/width", 8192), set(a + "/height", 1953)), kAccepted},
      {"8192 x 1954", both(set(a + "/width", 8192), set(a + "/height", 1954)), refused("metadati asset")},
      {"1 x 8192", both(set(a + "/width", 1), set(a + "/height", 8192)), kAccepted},
      {"8193 wide", both(set(a + "/width", 8193), set(a + "/height", 1)), refused("metadati asset")},
      {"0 wide", set(a + "/width", 0), refused("metadati asset")},
      {"width 640.0", set(a + "/width", 640.0), refused("metadati asset")},
      {"byteLength 12582912", set(a + "/byteLength", 12'582'912), kAccepted},
      {"byteLength 12582913", set(a + "/byteLength", 12'582'913), refused("metadati asset")},
      {"byteLength 0", set(a + "/byteLength", 0), refused("metadati asset")},
      {"id differs from key", set(a + "/id", kOtherHash), refused("metadati asset")},
      {"upper-case hash", set("/assets", {{upper, asset(upper)}}), refused("metadati asset")},
      {"short hash", set("/assets", {{kHash.substr(1), asset(kHash.substr(1))}}), refused("metadati asset")},
  });
}

// Image ids may not repeat an earlier image or block id, and image anchor ids share one set with
// the inline anchors of the whole lesson. Whether the asset is in the catalog is not checked; the
// assetId just has to look like a hash.
TEST(ValidateLesson, CanvasImages) {
  std::string upper = kHash;
  upper[0] = 'F';
  // Width runs from 96 to 4096 and may differ from the asset's own size; layer is a whole number
  // from 0 to 10,000. Anchor coordinates run from 0 to 1 with both ends allowed, so they are
  // positions relative to the image and not canvas units.
  expect_cases(base_lesson(), {
      {"images absent", erase("/images"), kAccepted},
      {"images an object", set("/images", Json::object()), "Immagini canvas non valide"},
      {"100 images", images(100), kAccepted},
      {"101 images", images(101), refused("numero immagini")},
      {"image id equals a block id", set("/images/0/id", "block-1"), refused("immagine canvas")},
      {"repeated image id", append("/images", canvas_image("image-1")), refused("immagine canvas")},
      {"upper-case asset id", set("/images/0/assetId", upper), refused("immagine canvas")},
      {"asset not in the catalog is no concern here", set("/images/0/assetId", kOtherHash), kAccepted},
      {"position absent", erase("/images/0/position"), refused("immagine canvas")},
      {"width 96", set("/images/0/width", 96), kAccepted},
      {"width 4096", set("/images/0/width", 4096), kAccepted},
      {"width 95", set("/images/0/width", 95), refused("immagine canvas")},
      {"width 4097", set("/images/0/width", 4097), refused("immagine canvas")},
      {"layer 10000", set("/images/0/layer", 10000), kAccepted},
      {"layer 10001", set("/images/0/layer", 10001), refused("immagine canvas")},
      {"layer -1", set("/images/0/layer", -1), refused("immagine canvas")},
      {"layer 1.5", set("/images/0/layer", 1.5), refused("immagine canvas")},
      {"anchors absent", erase("/images/0/anchors"), "Punti immagine non validi"},
      {"anchors an object", set("/images/0/anchors", Json::object()), "Punti immagine non validi"},
      {"100 anchors", image_anchors(100), kAccepted},
      {"101 anchors", image_anchors(101), refused("numero punti immagine")},
      {"anchor reuses an inline anchor id", set("/images/0/anchors/0/id", "anchor-1"), refused("ancoraggio immagine")},
      {"anchor id repeated on another image",
       append("/images", [] {
         // The second image is valid in itself, but its anchor takes the id that image-1 already
         // uses. The refusal shows that anchor ids are compared across images and not just within
         // one.
         Json second = canvas_image("image-2");
         second["anchors"].push_back(image_anchor("image-anchor-1"));
         return second;
       }()),
       refused("ancoraggio immagine")},
      {"anchor id not an identifier", set("/images/0/anchors/0/id", "prototype"), refused("ancoraggio immagine")},
      {"bubbleId absent", erase("/images/0/anchors/0/bubbleId"), refused("ancoraggio immagine")},
      {"x 0 and y 1", both(set("/images/0/anchors/0/x", 0), set("/images/0/anchors/0/y", 1)), kAccepted},
      {"x 1.01", set("/images/0/anchors/0/x", 1.01), refused("ancoraggio immagine")},
      {"y -0.01", set("/images/0/anchors/0/y", -0.01), refused("ancoraggio immagine")},
  });
}

// A container decides which child types it takes, so a misplaced or unknown node is reported with
// the message of its parent: a paragraph inside a paragraph gives "struttura paragrafo".
// Paragraphs, headings and code blocks may be empty, while doc, lists, list items and blockquotes
// need at least one child.
TEST(ValidateRichText, NodeStructure) {
  const std::string in_block = kBlockContent;
  // A list item must open with a paragraph, so a heading placed before one is refused. The heading
  // with level 9 and a paragraph inside breaks two rules, and the child rule is the one reported.
  // Heading levels are whole numbers from 1 to 6, so 2.0 fails. Leaf nodes accept an empty content
  // array, and code accepts text whose marks array is empty.
  expect_cases(base_lesson(), {
      {"empty doc", set(in_block, {{"type", "doc"}, {"content", Json::array()}}), refused("struttura blocchi")},
      {"listItem under doc", set(in_block, doc(li(p()))), refused("struttura blocchi")},
      {"text under doc", set(in_block, doc(t("x"))), refused("struttura blocchi")},
      {"doc under doc", set(in_block, doc(doc(p()))), refused("struttura blocchi")},
      {"unsupported type under doc", set(in_block, doc(node("table"))), refused("struttura blocchi")},
      {"child without type", set(in_block, doc(p(Json{{"text", "x"}}))), refused("struttura paragrafo")},
      {"child not an object", set(in_block, doc(p("x"))), refused("struttura paragrafo")},
      {"empty paragraph", set(in_block, doc(p())), kAccepted},
      {"paragraph with empty content", set(in_block, doc(Json{{"type", "paragraph"}, {"content", Json::array()}})),
       kAccepted},
      {"paragraph content not an array", set(in_block, doc(Json{{"type", "paragraph"}, {"content", "x"}})),
       "Contenuto nodo non valido"},
      {"paragraph in paragraph", set(in_block, doc(p(p()))), refused("struttura paragrafo")},
      {"every block-level kind",
       set(in_block, doc(p(t("a"), br()), h(1, t("b")), ul(li(p())), ol(li(p(), ul(li(p())))), code(t("c")),
                         quote(p(), quote(p())), hr())),
       kAccepted},
      {"heading levels 1 and 6", set(in_block, doc(h(1), h(6, t("x")))), kAccepted},
      {"heading level 0", set(in_block, doc(h(0))), refused("livello titolo")},
      {"heading level 7", set(in_block, doc(h(7))), refused("livello titolo")},
      {"heading level 2.0", set(in_block, doc(h(2.0))), refused("livello titolo")},
      {"heading level as text", set(in_block, doc(h("2"))), refused("livello titolo")},
      {"heading without attrs", set(in_block, doc(node("heading"))), refused("livello titolo")},
      {"heading children before level", set(in_block, doc(h(9, p()))), refused("struttura paragrafo")},
      {"empty bullet list", set(in_block, doc(ul())), refused("struttura elenco")},
      {"paragraph in ordered list", set(in_block, doc(ol(p()))), refused("struttura elenco")},
      {"empty list item", set(in_block, doc(ul(li()))), refused("voce elenco")},
      {"list item opening with a heading", set(in_block, doc(ul(li(h(1), p())))), refused("voce elenco")},
      {"list item with inline child", set(in_block, doc(ul(li(p(), t("x"))))), refused("voce elenco")},
      {"empty code block", set(in_block, doc(code())), kAccepted},
      {"code with empty marks", set(in_block, doc(code(marked(t("x"), Json::array())))), kAccepted},
      {"code with bold text", set(in_block, doc(code(marked(t("x"), {mark("bold")})))), refused("blocco codice")},
      {"code with hard break", set(in_block, doc(code(br()))), refused("blocco codice")},
      {"empty blockquote", set(in_block, doc(quote())), refused("struttura blocchi")},
      {"rule with a child", set(in_block, doc(node("horizontalRule", p()))), refused("nodo foglia")},
      {"rule with empty content", set(in_block, doc(Json{{"type", "horizontalRule"}, {"content", Json::array()}})),
       kAccepted},
      {"hard break with a child", set(in_block, doc(p(node("hardBreak", t("x"))))), refused("nodo foglia")},
      {"empty text", set(in_block, doc(p(t("")))), refused("testo")},
      {"text without text", set(in_block, doc(p(node("text")))), refused("testo")},
      {"text with a child", set(in_block, doc(p(node("text", t("x"))))), refused("testo")},
  });
}

// The same node can be right in one place and wrong in another. Managed images belong in bubbles
// and snapshots and are refused in blocks; inline anchors belong in blocks and are refused in
// bubbles and snapshots. This also keeps snapshots from nesting inside each other.
TEST(ValidateRichText, AnchorsAndManagedImages) {
  const std::string in_block = kBlockContent;
  const std::string in_bubble = kBubbleContent;
  // A valid snapshot to start from. It contains an image on purpose, to show that its content
  // follows the rules for bubbles although the anchor holding it sits in a block.
  const Json snapshot = {{"title", "Nota"}, {"archiveId", "archive-2"}, {"content", doc(p(t("Nota")), image())}};
  // Changes one member of a copy of the snapshot and wraps it in an anchor. Calling it with the
  // title it already has gives the unchanged snapshot, which is how the accepted row is made.
  const auto with = [&](const std::string& key, Json value) {
    Json changed = snapshot;
    changed[key] = std::move(value);
    return doc(p(anchor("anchor-1", "bubble-1", changed)));
  };
  // Managed image widths run from 80 to 1600, ends included. The repeated-anchor row for two
  // blocks edits the second block alone, since the first already holds anchor-1 in the base. An
  // empty snapshot object fails on its title, the first member to be checked, and a snapshot that
  // is no object gets the same message.
  expect_cases(base_lesson(), {
      {"managed image in a block", set(in_block, doc(image())), refused("immagine rich text")},
      {"managed image in a bubble", set(in_bubble, doc(image(kOtherHash, 80), image(kHash, 1600))), kAccepted},
      {"managed image width 79", set(in_bubble, doc(image(kHash, 79))), refused("immagine rich text")},
      {"managed image width 1601", set(in_bubble, doc(image(kHash, 1601))), refused("immagine rich text")},
      {"managed image bad hash", set(in_bubble, doc(image("abc"))), refused("immagine rich text")},
      {"managed image with a child", set(in_bubble, doc(node("managedImage", p()))), refused("immagine rich text")},
      {"inline anchor in a bubble", set(in_bubble, doc(p(anchor("anchor-9", "bubble-1")))), refused("ancoraggio")},
      {"inline anchor under doc", set(in_block, doc(anchor("anchor-1", "bubble-1"))), refused("struttura blocchi")},
      {"inline anchor in a heading and a list",
       set(in_block, doc(h(2, anchor("anchor-1", "bubble-1")), ul(li(p(anchor("anchor-2", "bubble-1")))))),
       kAccepted},
      {"anchor id not an identifier", set(in_block, doc(p(anchor("anchor 1", "bubble-1")))), refused("ancoraggio")},
      {"anchor without bubbleId", erase(in_block + "/content/0/content/1/attrs/bubbleId"), refused("ancoraggio")},
      {"anchor without attrs", erase(in_block + "/content/0/content/1/attrs"), refused("ancoraggio")},
      {"anchor with a child", set(in_block + "/content/0/content/1/content", {t("x")}), refused("ancoraggio")},
      {"anchor repeated in one block",
       set(in_block, doc(p(anchor("anchor-1", "bubble-1")), p(anchor("anchor-1", "bubble-1")))),
       refused("ID ancoraggio duplicato")},
      {"anchor repeated in two blocks", set("/blocks/1/content", doc(p(anchor("anchor-1", "bubble-1")))),
       refused("ID ancoraggio duplicato")},
      {"snapshot", set(in_block, with("title", "Nota")), kAccepted},
      {"snapshot an empty object", set(in_block, doc(p(anchor("anchor-1", "bubble-1", Json::object())))),
       refused("titolo snapshot")},
      {"snapshot without archiveId",
       set(in_block, doc(p(anchor("anchor-1", "bubble-1", {{"title", ""}, {"content", doc(p())}})))), kAccepted},
      {"snapshot title absent",
       set(in_block, doc(p(anchor("anchor-1", "bubble-1", {{"archiveId", "a"}, {"content", doc(p())}})))),
       refused("titolo snapshot")},
      {"snapshot not an object", set(in_block, doc(p(anchor("anchor-1", "bubble-1", "snapshot")))),
       refused("titolo snapshot")},
      {"snapshot archiveId not an identifier", set(in_block, with("archiveId", "_archive")),
       refused("provenienza snapshot")},
      {"snapshot archiveId null", set(in_block, with("archiveId", nullptr)), refused("provenienza snapshot")},
      {"snapshot content absent", set(in_block, with("content", nullptr)), refused("documento rich text")},
      {"snapshot holding an inline anchor", set(in_block, with("content", doc(p(anchor("anchor-2", "bubble-1"))))),
       refused("ancoraggio")},
      {"snapshot content is checked", set(in_block, with("content", doc(p(t(""))))), refused("testo")},
  });

  // An explicit null snapshot counts as absent.
  Json lesson = base_lesson();
  // Assigning through a JSON pointer sets the member on the anchor in the first paragraph, adding
  // it if it is not there. Null is treated differently inside a snapshot, where a null archiveId
  // is refused.
  lesson[Json::json_pointer(in_block + "/content/0/content/1/attrs/snapshot")] = nullptr;
  EXPECT_EQ(outcome(lesson), kAccepted);
}

TEST(ValidateRichText, Marks) {
  const auto with_marks = [](Json marks) { return set(kBlockContent, doc(p(marked(t("x"), std::move(marks))))); };
  // Passing "bold" gives a plain string where an array is expected, while {"bold"} gives an array
  // with a string in it. The first fails as a list and the second on its element, hence the two
  // messages.
  expect_cases(base_lesson(), {
      {"all six marks",
       with_marks({mark("bold"), mark("italic"), mark("strike"), mark("code"), mark("underline"),
                   link("https://example.org")}),
       kAccepted},
      {"marks on a paragraph", set(kBlockContent, doc(marked(p(), {mark("bold")}))), kAccepted},
      {"marks not an array", with_marks("bold"), "Formattazione non valida"},
      {"marks an object", with_marks(mark("bold")), "Formattazione non valida"},
      {"unknown mark", with_marks({mark("highlight")}), refused("tipo formattazione")},
      {"mark not an object", with_marks({"bold"}), refused("tipo formattazione")},
      {"http", with_marks({link("http://example.org")}), kAccepted},
      {"HTTPS in capitals", with_marks({link("HTTPS://EXAMPLE.ORG")}), kAccepted},
      {"MAILTO in capitals", with_marks({link("MAILTO:a@example.org")}), kAccepted},
      {"javascript", with_marks({link("javascript:alert(1)")}), refused("protocollo link")},
      {"ftp", with_marks({link("ftp://example.org")}), refused("protocollo link")},
      {"relative", with_marks({link("/lezioni/1")}), refused("protocollo link")},
      {"leading space", with_marks({link(" https://example.org")}), refused("protocollo link")},
      {"scheme alone without slashes", with_marks({link("https:example.org")}), refused("protocollo link")},
      {"href absent", with_marks({mark("link")}), refused("protocollo link")},
      {"href not a string", with_marks({{{"type", "link"}, {"attrs", {{"href", 1}}}}}), refused("protocollo link")},
      {"marks on a hard break", set(kBlockContent, doc(p(marked(br(), {mark("link")})))), refused("protocollo link")},
  });
}

// A chain of blockquotes ending in an empty paragraph, `levels` nodes deep counting the root.
Json nested(int levels) {
  Json inner = p();
  // The doc and the final paragraph account for two levels, so levels - 2 quotes go in between.
  // For 40 the loop runs from 38 down to 1 and adds 38 quotes. Values below 2 still give a doc
  // with one paragraph.
  for (int depth = levels - 2; depth >= 1; --depth) inner = quote(std::move(inner));
  return doc(std::move(inner));
}

Json paragraphs(int count) {
  // The root counts as a node too, so the document has count + 1 nodes: 49,998 paragraphs make the
  // 49,999 nodes of the last accepted row.
  Json root = {{"type", "doc"}, {"content", Json::array()}};
  for (int i = 0; i < count; ++i) root["content"].push_back(p());
  return root;
}

TEST(ValidateRichText, DepthAndNodeLimitsPerDocument) {
  // Forty levels and 49,999 nodes are the most a document may have, and going over either limit
  // gives the same message. The last row fills two blocks to 49,999 nodes each, which would be
  // refused if the count ran on through the lesson.
  expect_cases(base_lesson(), {
      {"40 levels", set(kBlockContent, nested(40)), kAccepted},
      {"41 levels", set(kBlockContent, nested(41)), refused("profondità o numero nodi")},
      {"41 levels in a bubble", set(kBubbleContent, nested(41)), refused("profondità o numero nodi")},
      {"text one level too deep", set(kBlockContent, [] {
         // The paragraph at the bottom of this chain is level 40, so the text put into it becomes
         // level 41. This shows that text counts towards the depth like any other node.
         Json d = nested(40);
         // The pointer follows the first child down to the paragraph and edits the chain in place,
         // so d itself is changed before it is returned.
         Json* deepest = &d;
         while ((*deepest)["type"] != "paragraph") deepest = &(*deepest)["content"][0];
         (*deepest)["content"] = {t("x")};
         return d;
       }()),
       refused("profondità o numero nodi")},
      {"49,999 nodes", set(kBlockContent, paragraphs(49'998)), kAccepted},
      {"50,000 nodes", set(kBlockContent, paragraphs(49'999)), refused("profondità o numero nodi")},
      {"the count starts afresh for each block",
       both(set(kBlockContent, paragraphs(49'998)), set("/blocks/1/content", paragraphs(49'998))), kAccepted},
  });

  // A snapshot is a document of its own: 40 levels below an anchor that itself is at depth 2.
  Json lesson = base_lesson();
  // If the depth carried on from the anchor, 40 further levels would be too many; being accepted
  // shows that the count starts again at the snapshot's root.
  lesson[Json::json_pointer(std::string(kBlockContent) + "/content/0/content/1/attrs/snapshot")] = {
      {"title", "Nota"}, {"content", nested(40)}};
  EXPECT_EQ(outcome(lesson), kAccepted);
  // The title set above stays in place and just the content is replaced, so the refusal can come
  // from the extra level and nothing else.
  lesson[Json::json_pointer(std::string(kBlockContent) + "/content/0/content/1/attrs/snapshot/content")] = nested(41);
  EXPECT_EQ(outcome(lesson), refused("profondità o numero nodi"));
}

// The order matters because the first failure is the one reported: identity, blocks, bubbles,
// canvas, assets, images. Within a block its fields come before its content, and that content
// before the next block. Within a node its own rule comes first, then its marks, then its
// children: an empty list with an unknown mark reports the list, and a paragraph with an unknown
// mark around an empty text reports the mark.
TEST(ValidateLesson, ChecksRunInTheDocumentedOrder) {
  // Each row breaks two things; the earlier step names the failure.
  expect_cases(base_lesson(), {
      {"identity before blocks", both(set("/id", ""), set("/blocks", 1)), refused("versione o identità")},
      {"blocks before bubbles", both(set("/blocks", 1), set("/bubbles", 1)), "Blocchi non validi"},
      {"bubbles before canvas", both(set("/bubbles", 1), erase("/viewport")), "Bollicine non valide"},
      {"canvas before assets", both(erase("/viewport"), set("/assets", 1)), refused("canvas")},
      {"assets before images", both(set("/assets", 1), set("/images", 1)), "Catalogo asset non valido"},
      {"block fields before its content", both(set("/blocks/0/width", 1), erase(kBlockContent)), refused("blocco")},
      {"a block's content before the next block",
       both(set(kBlockContent, doc(p(t("")))), set("/blocks/1/width", 1)), refused("testo")},
      {"node rule before marks", set(kBlockContent, doc(marked(ul(), {mark("x")}))), refused("struttura elenco")},
      {"marks before children", set(kBlockContent, doc(marked(p(t("")), {mark("x")}))), refused("tipo formattazione")},
  });
}

}  // namespace
}  // namespace velmora::validation
