// A generated notebook that passes validate(): folders, lessons, a trash, and lessons that use
// every kind of content (headings, lists, code, quotes, links, inline anchors with snapshots,
// bubbles with managed images, canvas images with image anchors, asset metadata). Tests use it
// as the realistic case; benchmarks scale it up. Header-only, for tests and benchmarks.
//
// Thread rules: pure functions.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "core/canonical_json.h"

namespace velmora::validation::sample {

// With the defaults, notebook() makes 5 folders (2 top-level, 2 subfolders, 1 trashed) and 6
// lessons (4 live, 1 in the trashed folder, 1 trashed in a live folder), 11 tree nodes in all.
// Setting `trashed_lessons` to 0 drops the trashed folder and the extra lesson too.
struct Shape {
  int folders = 2;           // live top-level folders, each with one subfolder
  int lessons = 4;           // live lessons, spread over the folders (the first is the active one)
  int blocks = 3;            // per lesson
  int bubbles = 2;           // per lesson; every block and image anchors one of them
  int images = 1;            // canvas images per lesson, each with two image anchors
  int trashed_lessons = 1;   // lessons in a trashed folder, plus one trashed lesson in a live folder
};

// Pads to at least four digits, so ("lesson", 3) gives "lesson-0003"; longer numbers are not cut,
// and 16 bytes hold any 32-bit int.
inline std::string numbered(const std::string& prefix, int number) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d", number);
  return prefix + "-" + buffer;
}

// A deterministic content hash per (lesson, image).
inline std::string asset_hash(int lesson, int image) {
  // Four fields of 16 hex digits make 64 characters, plus the terminator. Lesson and image have a
  // field each, so different pairs cannot give the same text.
  char buffer[65];
  std::snprintf(buffer, sizeof buffer, "%016x%016x%016x%016x", 0xa55e7u, static_cast<unsigned>(lesson),
                static_cast<unsigned>(image), 0xfeedu);
  return buffer;
}

// A null `marks` leaves the member out altogether instead of writing a null into the node.
inline Json text_node(const std::string& text, Json marks = nullptr) {
  Json node = {{"type", "text"}, {"text", text}};
  if (!marks.is_null()) node["marks"] = std::move(marks);
  return node;
}

// "content" is written even when `children` is empty, as for the empty paragraph that ends each
// block; "attrs" appears only when given.
inline Json rich(const std::string& type, std::vector<Json> children, Json attrs = nullptr) {
  Json node = {{"type", type}, {"content", std::move(children)}};
  if (!attrs.is_null()) node["attrs"] = std::move(attrs);
  return node;
}

inline Json paragraph(const std::string& text) { return rich("paragraph", {text_node(text)}); }

inline Json point(double x, double y) { return {{"x", x}, {"y", y}}; }

// Built directly and not through rich(), which would add a "content" member.
inline Json managed_image(const std::string& hash) {
  return {{"type", "managedImage"}, {"attrs", {{"assetId", hash}, {"width", 240}, {"alt", "schema"}}}};
}

// The hash passed in must also be listed in the lesson's assets, since the image refers to it by
// "assetId".
inline Json bubble_content(const std::string& title, const std::string& hash) {
  return rich("doc", {paragraph("Nota a margine: " + title + ". Ricorda le eccezioni e gli esempi visti in classe."),
                      managed_image(hash)});
}

// One lesson document; ids are prefixed by the lesson id, so lessons never share an identity.
inline Json lesson(const std::string& lesson_id, const std::string& title, int number, const Shape& shape) {
  // Image number 0 is kept for the picture shared by the lesson's bubbles; canvas images take
  // numbers from 1 up, so their hashes differ from it.
  const std::string hash = asset_hash(number, 0);
  Json bubbles = Json::object();
  std::vector<std::string> bubble_ids;
  for (int b = 0; b < shape.bubbles; ++b) {
    const std::string bubble_id = numbered(lesson_id + "-bubble", b);
    bubble_ids.push_back(bubble_id);
    bubbles[bubble_id] = {{"id", bubble_id},
                          {"title", "Bollicina " + std::to_string(b)},
                          {"position", point(900 + 20.5 * b, 40.0 * b)},
                          {"width", 320},
                          {"height", 220},
                          {"open", b % 2 == 0},
                          {"content", bubble_content("bollicina " + std::to_string(b), hash)}};
  }
  // Spreads anchors over the bubbles in turn: with two bubbles, blocks 0, 1 and 2 point to bubbles
  // 0, 1 and 0. The remainder is undefined for zero bubbles, so each caller checks `shape.bubbles`
  // first.
  const auto target = [&](int i) { return bubble_ids[static_cast<std::size_t>(i % shape.bubbles)]; };

  Json blocks = Json::array();
  for (int k = 0; k < shape.blocks; ++k) {
    const std::string block_id = numbered(lesson_id + "-block", k);
    std::vector<Json> inline_children = {
        text_node("Il teorema " + std::to_string(k) + " afferma che "),
        text_node("ogni successione limitata", Json::array({{{"type", "bold"}}, {{"type", "italic"}}})),
        text_node(" ammette una sottosuccessione convergente; vedi "),
        text_node("la dispensa",
                  Json::array({{{"type", "link"}, {"attrs", {{"href", "https://example.org/dispensa"}}}}})),
        {{"type", "hardBreak"}},
        text_node("Scrivi a "),
        text_node("docente", Json::array({{{"type", "link"}, {"attrs", {{"href", "MAILTO:docente@example.org"}}}}})),
    };
    // The snapshot copies title and content out of `bubbles`, so the bubbles have to be complete
    // before the blocks are built. Without bubbles the paragraph simply has no anchor.
    if (shape.bubbles > 0) {
      const std::string bubble_id = target(k);
      inline_children.push_back(
          {{"type", "inlineAnchor"},
           {"attrs",
            {{"id", numbered(lesson_id + "-anchor", k)},
             {"bubbleId", bubble_id},
             {"snapshot",
              {{"title", bubbles[bubble_id]["title"]},
               {"archiveId", "archive-sample"},
               {"content", bubbles[bubble_id]["content"]}}}}}});
    }
    // The heading level cycles through 1 to 6: block 0 has level 1, block 5 level 6, and block 6
    // level 1 again. The second list item holds an ordered list, which gives the sample nested
    // lists.
    Json content = rich(
        "doc",
        {rich("heading", {text_node("Sezione " + std::to_string(k) + " — “definizioni”")}, {{"level", 1 + k % 6}}),
         rich("paragraph", std::move(inline_children)),
         rich("bulletList", {rich("listItem", {paragraph("primo punto")}),
                             rich("listItem", {paragraph("secondo punto"),
                                               rich("orderedList", {rich("listItem", {paragraph("dettaglio")})})})}),
         rich("codeBlock", {text_node("for (int i = 0; i < n; ++i) sum += a[i];\n")}, {{"language", "cpp"}}),
         rich("blockquote", {paragraph("Citazione dal libro di testo.")}), {{"type", "horizontalRule"}},
         rich("paragraph", {})});
    Json block = {{"id", block_id},
                  {"title", "Blocco " + std::to_string(k)},
                  {"position", point(40, 60 + 420.0 * k)},
                  {"width", 640},
                  {"content", std::move(content)}};
    // Only odd-numbered blocks carry a height, so a sample with two or more blocks covers both the
    // present and the absent member.
    if (k % 2 == 1) block["height"] = 400.5;
    blocks.push_back(std::move(block));
  }

  Json assets = Json::object();
  Json images = Json::array();
  // Added outside the loop because the bubbles use this asset even when the lesson has no canvas
  // images.
  assets[hash] = {{"id", hash}, {"mime", "image/png"}, {"width", 1280}, {"height", 720}, {"byteLength", 181'234}};
  for (int i = 0; i < shape.images; ++i) {
    const std::string image_hash = asset_hash(number, i + 1);
    assets[image_hash] = {
        {"id", image_hash}, {"mime", "image/jpeg"}, {"width", 4032}, {"height", 3024}, {"byteLength", 2'345'678}};
    const std::string image_id = numbered(lesson_id + "-image", i);
    Json anchors = Json::array();
    // The bubble check sits in the loop condition, so without bubbles the anchor list stays empty
    // and target() is not called. The two points are (0.25, 0.75) and (0.75, 0.25); with at least
    // two bubbles they lead to different ones.
    for (int a = 0; shape.bubbles > 0 && a < 2; ++a) {
      anchors.push_back({{"id", numbered(image_id + "-point", a)},
                         {"bubbleId", target(i + a)},
                         {"x", 0.25 + 0.5 * a},
                         {"y", 0.75 - 0.5 * a}});
    }
    images.push_back({{"id", image_id},
                      {"assetId", image_hash},
                      {"position", point(1400, 100.0 * i)},
                      {"width", 480},
                      {"layer", i},
                      {"anchors", std::move(anchors)}});
  }

  // The parts are moved out only here, after the blocks have finished reading from `bubbles`.
  return {{"version", 1},     {"id", lesson_id}, {"title", title},
          {"archiveId", "archive-sample"},       {"blocks", std::move(blocks)},
          {"bubbles", std::move(bubbles)},       {"viewport", {{"x", -120.5}, {"y", 0}, {"zoom", 0.8}}},
          {"showLines", true}, {"assets", std::move(assets)},
          {"images", std::move(images)}};
}

// A null `parent` puts the node at the top level, and a null `deleted_at` marks it as live. Only
// folders are written as expanded.
inline Json tree_node(const std::string& node_id, const std::string& kind, const std::string& title, Json parent,
                      int order, Json deleted_at = nullptr) {
  return {{"id", node_id},
          {"kind", kind},
          {"title", title},
          {"parentId", std::move(parent)},
          {"order", order},
          {"expanded", kind == "folder"},
          {"createdAt", "2026-01-10T08:00:00.000Z"},
          {"updatedAt", "2026-02-01T17:30:00.000Z"},
          {"deletedAt", std::move(deleted_at)}};
}

// The whole workspace document: the first live lesson is active, every other lesson (trashed
// ones included) stands in `documents`.
inline Json notebook(const Shape& shape = {}) {
  Json nodes = Json::array();
  Json documents = Json::object();
  std::vector<std::string> folders;
  for (int f = 0; f < shape.folders; ++f) {
    const std::string folder_id = numbered("folder", f);
    nodes.push_back(tree_node(folder_id, "folder", "Corso " + std::to_string(f), nullptr, f));
    const std::string sub_id = folder_id + "-sub";
    nodes.push_back(tree_node(sub_id, "folder", "Esercizi", folder_id, 0));
    // Each folder is followed by its subfolder, so the default list has four places and the four
    // live lessons get one each.
    folders.push_back(folder_id);
    folders.push_back(sub_id);
  }

  Json workspace;
  int number = 0;
  // Live and trashed lessons share `number`, which also feeds the ids, the asset hashes and the
  // tree order, so none of these repeats between lessons. The lambda changes `nodes`, `documents`,
  // `workspace` and `number` by reference, and the order of the calls therefore decides the
  // numbering.
  const auto add_lesson = [&](Json parent, Json deleted_at) {
    const std::string lesson_id = numbered("lesson", number);
    const std::string title = "Lezione " + std::to_string(number) + ": l’analisi \"reale\"";
    nodes.push_back(tree_node(lesson_id, "lesson", title, std::move(parent), number, std::move(deleted_at)));
    Json document = lesson(lesson_id, title, number, shape);
    if (number == 0) {
      workspace = std::move(document);
    } else {
      documents[lesson_id] = std::move(document);
    }
    ++number;
  };
  for (int l = 0; l < shape.lessons; ++l) {
    // The index wraps around, so with four places lesson 4 returns to the first folder. Without
    // folders the lesson gets a null parent and stands at the top level.
    add_lesson(folders.empty() ? Json(nullptr) : Json(folders[static_cast<std::size_t>(l) % folders.size()]), nullptr);
  }
  if (shape.trashed_lessons > 0) {
    nodes.push_back(tree_node("folder-trash", "folder", "Vecchi appunti", nullptr, 99, "2026-03-01T10:00:00.000Z"));
    for (int t = 0; t < shape.trashed_lessons; ++t) add_lesson("folder-trash", "2026-03-01T10:00:00.000Z");
    // Here only the lesson carries a deletion time while its folder stays live, unlike the lessons
    // above, whose folder is trashed as well.
    if (!folders.empty()) add_lesson(folders.front(), "2026-03-02T09:15:00.000Z");
  }
  // Attached last: add_lesson assigns the whole workspace for lesson 0, which would wipe out a
  // navigation set earlier, and the moves need `nodes` and `documents` to be complete.
  workspace["navigation"] = {{"nodes", std::move(nodes)}, {"documents", std::move(documents)}};
  return workspace;
}

}  // namespace velmora::validation::sample
