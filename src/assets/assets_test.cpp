// Asset metadata as JSON, the content digest, and the reference walk over whole notebooks.
#include "assets/assets.h"

#include <gtest/gtest.h>

namespace velmora::assets {
namespace {

std::string hash_of(char c) { return std::string(64, c); }

// The extra `width` attribute must have no effect on the references collected.
Json managed_image(const std::string& hash) {
  return {{"type", "managedImage"}, {"attrs", {{"assetId", hash}, {"width", 200}}}};
}

Json doc(Json content) { return {{"type", "doc"}, {"content", std::move(content)}}; }

Json paragraph(Json content = Json::array()) { return {{"type", "paragraph"}, {"content", std::move(content)}}; }

// A lesson with a canvas image, a block whose anchor keeps a snapshot holding an image, and a
// bubble with an image nested in a list.
Json lesson(const std::string& canvas, const std::string& snapshot, const std::string& bubble) {
  // The snapshot's content is a whole "doc" node rather than an array, so this image is reached
  // only if the walk pushes that node itself.
  Json anchor = {{"type", "inlineAnchor"},
                 {"attrs",
                  {{"id", "a1"},
                   {"bubbleId", "b1"},
                   {"snapshot", {{"title", "kept"}, {"content", doc({managed_image(snapshot)})}}}}}};
  Json list = {{"type", "bulletList"},
               {"content", {{{"type", "listItem"}, {"content", {paragraph(), managed_image(bubble)}}}}}};
  // Each of the three hashes sits in a different place, so a test that passes distinct ones can
  // tell from the result which path was lost.
  return {{"version", 1},
          {"id", "l1"},
          {"title", "Lezione"},
          {"blocks", {{{"id", "k1"}, {"content", doc({paragraph({{{"type", "text"}, {"text", "x"}}, anchor})})}}}},
          {"bubbles", {{"b1", {{"id", "b1"}, {"content", doc({list})}}}}},
          {"images", {{{"id", "i1"}, {"assetId", canvas}}}}};
}

TEST(AssetMetaTest, JsonRoundTripAndCanonicalForm) {
  const AssetMeta meta{hash_of('a'), kPng, 640, 480, 12345};
  // The canonical text lists the members in alphabetical order, unlike the order written in
  // to_json.
  EXPECT_EQ(canonical_json(meta.to_json()),
            R"({"byteLength":12345,"height":480,"id":")" + hash_of('a') + R"(","mime":"image/png","width":640})");
  // Going through text lets the parser choose the number types, instead of reusing those that
  // to_json set in memory.
  auto back = AssetMeta::from_json(*parse_json(canonical_json(meta.to_json())));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, meta);
}

TEST(AssetMetaTest, FromJsonRefusesMissingOrMistypedMembers) {
  // The valid starting point. A 1 × 2 image of 3 bytes is accepted because from_json does not
  // judge whether values are plausible.
  const Json good = AssetMeta{hash_of('b'), kJpeg, 1, 2, 3}.to_json();
  // The height 4294967296 is one past the 32-bit maximum, and 3.0 shows that a whole number stored
  // as floating point is still refused.
  const struct {
    const char* key;
    Json value;  // null removes the member
  } cases[] = {
      {"id", nullptr},         {"id", 5},           {"mime", nullptr},       {"width", -1},
      {"width", 1.5},          {"width", "640"},    {"height", 4294967296u}, {"byteLength", nullptr},
      {"byteLength", -12},     {"byteLength", 3.0},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps exactly one member wrong at a time.
    Json changed = good;
    if (c.value.is_null()) {
      changed.erase(c.key);
    } else {
      changed[c.key] = c.value;
    }
    auto meta = AssetMeta::from_json(changed);
    // ASSERT rather than EXPECT, because the next line reads the error and needs a failed result.
    ASSERT_FALSE(meta.ok()) << c.key << " = " << c.value.dump();
    EXPECT_EQ(meta.error().text(), "Metadati immagine non validi");
  }
  // On an array every member lookup gives null, so this ends in the same refusal as an object with
  // nothing in it.
  EXPECT_FALSE(AssetMeta::from_json(Json::array()).ok());
}

TEST(DigestTest, IsTheLowerCaseSha256OfTheBytes) {
  // Fixed expected strings pin the algorithm and the lower-case form together.
  EXPECT_EQ(digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AssetRefsTest, CollectsCanvasImagesManagedImagesAndSnapshotsOverEveryLesson) {
  Json notebook = lesson(hash_of('1'), hash_of('2'), hash_of('3'));
  // The second lesson uses hash '1' again, in its bubble, so six references must come out as five
  // hashes.
  notebook["navigation"] = {{"nodes", Json::array()},
                            {"documents", {{"l2", lesson(hash_of('4'), hash_of('5'), hash_of('1'))}}}};
  EXPECT_EQ(asset_refs(notebook),
            (std::set<std::string>{hash_of('1'), hash_of('2'), hash_of('3'), hash_of('4'), hash_of('5')}));
}

TEST(AssetRefsTest, SkipsUnexpectedShapesWithoutFailing) {
  const std::string h = hash_of('c');
  // Several cases hide a valid image inside a container of the wrong kind, such as `blocks` as an
  // object, and expect nothing. The numeric `assetId` case expects `h`, which shows that one bad
  // entry does not stop the rest of the walk.
  const struct {
    const char* name;
    Json document;
    std::set<std::string> expected;
  } cases[] = {
      {"not an object", Json::array({1, 2}), {}},
      {"assetId of the wrong type",
       {{"images", {{{"assetId", 7}}}}, {"blocks", {{{"content", doc({managed_image(h)})}}}}},
       {h}},
      {"content that is not an array", {{"bubbles", {{"b", {{"content", {{"type", "doc"}, {"content", "x"}}}}}}}}, {}},
      {"blocks as an object", {{"blocks", {{"k", {{"content", doc({managed_image(h)})}}}}}}, {}},
      {"image node without attrs", {{"bubbles", {{"b", {{"content", doc({{{"type", "managedImage"}}})}}}}}}, {}},
      {"snapshot null", {{"blocks", {{{"content", doc({{{"type", "inlineAnchor"}, {"attrs", {{"snapshot", nullptr}}}}})}}}}}, {}},
      {"documents not an object", {{"navigation", {{"documents", Json::array({lesson(h, h, h)})}}}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_refs(c.document), c.expected) << c.name;
}

TEST(AssetRefsTest, DeepTreesDoNotExhaustTheStack) {
  Json notebook = {{"bubbles", {{"b", {{"content", Json::object()}}}}}};
  // Points at the innermost node, so the tree is built downwards without recursion.
  Json* node = &notebook["bubbles"]["b"]["content"];
  // Each turn fills the empty object with a blockquote holding a new empty object. After 100000
  // turns the image lies that many levels down, where a walk using one call per level could run
  // out of stack.
  for (int depth = 0; depth < 100000; ++depth) {
    *node = {{"type", "blockquote"}, {"content", Json::array({Json::object()})}};
    // Taken again after the assignment, since the child it points to has only just been created.
    node = &(*node)["content"][0];
  }
  *node = managed_image(hash_of('d'));
  // Finding the hash proves that the walk reached the bottom and did not merely give up early.
  EXPECT_EQ(asset_refs(notebook), std::set<std::string>{hash_of('d')});
}

}  // namespace
}  // namespace velmora::assets
