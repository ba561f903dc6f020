// A model of the notebook as the editor holds it, and random patches made from it: edits of
// blocks, bubbles, anchors and canvas images, new lessons and folders, renames, moves, trash and
// restore, selection. Test code only; the long patch runs share it.
#pragma once

#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "incremental/incremental_fixture.h"
#include "incremental/lesson_store.h"
#include "incremental/metadata.h"

namespace velmora::incremental::testing {

// The notebook as the editor holds it, with the edits of one patch collected.
class Model {
 public:
  explicit Model(const Json& workspace) : meta_(normalize_metadata(workspace)) {
    lessons_[workspace["id"].get<std::string>()] = strip(workspace);
    for (const auto& [id, lesson] : workspace["navigation"]["documents"].items()) lessons_[id] = strip(lesson);
  }

  const Json& meta() const { return meta_; }
  const std::map<std::string, Json>& lessons() const { return lessons_; }

  std::string fresh(const std::string& kind) { return kind + "-" + std::to_string(++counter_); }

  Json& node(const std::string& id) {
    for (Json& n : meta_["navigation"]["nodes"]) {
      if (n["id"] == id) return n;
    }
    throw std::logic_error("no node " + id);
  }

  std::vector<std::string> nodes_where(const std::function<bool(const Json&)>& keep) const {
    std::vector<std::string> ids;
    for (const Json& n : meta_["navigation"]["nodes"]) {
      if (keep(n)) ids.push_back(n["id"].get<std::string>());
    }
    return ids;
  }
  std::vector<std::string> live_lessons() const {
    return nodes_where([](const Json& n) { return n["kind"] == "lesson" && n["deletedAt"].is_null(); });
  }
  std::vector<std::string> folders() const {
    return nodes_where([](const Json& n) { return n["kind"] == "folder"; });
  }

  // Edits of the current patch.
  Json& edit(const std::string& lesson_id) {
    touched_.insert(lesson_id);
    return lessons_.at(lesson_id);
  }
  void tree_changed() { meta_changed_ = true; }
  void retitle(const std::string& id, const std::string& title) {
    Json& n = node(id);
    n["title"] = title;
    if (n["kind"] == "lesson") retitled_.insert(id);
    meta_changed_ = true;
  }
  // A new catalog entry (the image's bytes are stored in the archive beforehand).
  void add_asset(const std::string& hash, const Json& entry) {
    meta_["assets"][hash] = entry;
    meta_changed_ = true;
  }
  void select(const std::string& id) {
    meta_["id"] = id;
    meta_changed_ = true;
  }
  void add_lesson(const std::string& id, const Json& parent, Json lesson) {
    Json n = tree_node(id, "lesson", lesson["title"].get<std::string>(), parent,
                       static_cast<int>(meta_["navigation"]["nodes"].size()));
    meta_["navigation"]["nodes"].push_back(std::move(n));
    lessons_[id] = std::move(lesson);
    touched_.insert(id);
    meta_changed_ = true;
  }
  void add_folder(const std::string& id, const std::string& title) {
    meta_["navigation"]["nodes"].push_back(tree_node(id, "folder", title));
    meta_changed_ = true;
  }

  // The patch of the collected edits; the lessons whose stored form may have changed.
  std::string take_patch(std::set<std::string>& check) {
    std::vector<Json> documents;
    for (const auto& id : touched_) documents.push_back(lessons_.at(id));
    const std::string text = patch(meta_changed_ ? meta_ : Json(nullptr), documents);
    check = touched_;
    check.merge(retitled_);  // a lesson's title comes from the tree
    touched_.clear();
    retitled_.clear();
    meta_changed_ = false;
    return text;
  }
  std::size_t pending_documents() const { return touched_.size(); }

  // What load_lesson must give for `id`.
  Json expected(const std::string& id) {
    Json lesson = as_workspace(lessons_.at(id), meta_);
    lesson["title"] = node(id)["title"];
    return lesson;
  }

 private:
  static Json strip(Json lesson) {
    for (const char* key : {"navigation", "archiveId", "assets"}) lesson.erase(key);
    return lesson;
  }

  Json meta_;
  std::map<std::string, Json> lessons_;
  std::set<std::string> touched_;
  std::set<std::string> retitled_;
  bool meta_changed_ = false;
  int counter_ = 0;
};

template <class T>
inline const T& pick(std::mt19937& rng, const std::vector<T>& items) {
  return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
}

inline Json& inline_nodes(Json& block) { return block["content"]["content"][0]["content"]; }

// Removes every anchor of `lesson` that points to `bubble_id`.
inline void unlink_bubble(Json& lesson, const std::string& bubble_id) {
  for (Json& block : lesson["blocks"]) {
    Json& nodes = inline_nodes(block);
    Json kept = Json::array();
    for (Json& n : nodes) {
      if (n["type"] != "inlineAnchor" || n["attrs"]["bubbleId"] != bubble_id) kept.push_back(n);
    }
    nodes = kept;
  }
  if (lesson.contains("images")) {
    for (Json& image : lesson["images"]) {
      Json kept = Json::array();
      for (Json& a : image["anchors"]) {
        if (a["bubbleId"] != bubble_id) kept.push_back(a);
      }
      image["anchors"] = kept;
    }
  }
}

// One to three random edits of `model`, collected into the next patch text; `check` receives the
// lessons whose stored form may have changed.
inline std::string random_patch(Model& model, std::mt19937& rng, std::set<std::string>& check) {
  const int operations = std::uniform_int_distribution<int>(1, 3)(rng);
  for (int o = 0; o < operations && model.pending_documents() < 4; ++o) {
    const int choice = std::uniform_int_distribution<int>(0, 12)(rng);
    const auto live = model.live_lessons();
    const std::string lesson_id = pick(rng, live);
    switch (choice) {
      case 0:
      case 1: {  // edit a block's text
        Json& lesson = model.edit(lesson_id);
        Json& block = lesson["blocks"][std::uniform_int_distribution<std::size_t>(0, lesson["blocks"].size() - 1)(rng)];
        inline_nodes(block)[0]["text"] = "testo " + model.fresh("t");
        break;
      }
      case 2: {  // add a block
        Json& lesson = model.edit(lesson_id);
        if (lesson["blocks"].size() < 8) lesson["blocks"].push_back(text_block(model.fresh("block"), "nuovo"));
        break;
      }
      case 3: {  // remove a block with its anchors
        Json& lesson = model.edit(lesson_id);
        if (lesson["blocks"].size() > 1) lesson["blocks"].erase(lesson["blocks"].size() - 1);
        break;
      }
      case 4: {  // a bubble tied to a block by an inline anchor
        Json& lesson = model.edit(lesson_id);
        const std::string bubble_id = model.fresh("bubble");
        lesson["bubbles"][bubble_id] = bubble(bubble_id, "nota " + bubble_id);
        Json& block = lesson["blocks"][0];
        inline_nodes(block).push_back(inline_anchor(model.fresh("anchor"), bubble_id));
        break;
      }
      case 5: {  // remove a bubble and its anchors, or change its text in place
        Json& lesson = model.edit(lesson_id);
        if (lesson["bubbles"].empty()) break;
        const std::string bubble_id = lesson["bubbles"].begin().key();
        if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
          unlink_bubble(lesson, bubble_id);
          lesson["bubbles"].erase(bubble_id);
        } else {
          lesson["bubbles"][bubble_id]["content"] = rich("cambiata " + model.fresh("t"));
        }
        break;
      }
      case 6: {  // a canvas image with a point anchor, or move its anchor
        Json& lesson = model.edit(lesson_id);
        if (lesson["bubbles"].empty()) {
          const std::string bubble_id = model.fresh("bubble");
          lesson["bubbles"][bubble_id] = bubble(bubble_id, "per immagine");
        }
        const std::string bubble_id = lesson["bubbles"].begin().key();
        if (!lesson.contains("images") || lesson["images"].empty()) {
          lesson["images"] = Json::array({canvas_image(model.fresh("image"),
                                                       {image_anchor(model.fresh("anchor"), bubble_id, 0.5, 0.5)})});
        } else if (!lesson["images"][0]["anchors"].empty()) {
          lesson["images"][0]["anchors"][0]["x"] = std::uniform_int_distribution<int>(0, 100)(rng) / 100.0;
        } else {
          lesson["images"].erase(0);
        }
        break;
      }
      case 7: {  // a new lesson
        const auto folders = model.folders();
        const std::string id = model.fresh("lesson");
        model.add_lesson(id, folders.empty() ? Json(nullptr) : Json(pick(rng, folders)),
                         lesson(id, "Lezione " + id, {text_block(model.fresh("block"), "inizio")}));
        break;
      }
      case 8: {  // rename a lesson or folder
        const auto all = model.nodes_where([](const Json&) { return true; });
        model.retitle(pick(rng, all), "Titolo " + model.fresh("t"));
        break;
      }
      case 9: {  // move a lesson to another folder or to the top
        const auto folders = model.folders();
        model.node(lesson_id)["parentId"] =
            folders.empty() || std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? Json(nullptr)
                                                                                 : Json(pick(rng, folders));
        model.tree_changed();
        break;
      }
      case 10: {  // trash a lesson that is not selected, or restore one
        const auto trashed = model.nodes_where([](const Json& n) { return !n["deletedAt"].is_null(); });
        if (!trashed.empty() && std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
          model.node(pick(rng, trashed))["deletedAt"] = nullptr;
          model.tree_changed();
        } else if (live.size() > 1 && lesson_id != model.meta()["id"]) {
          model.node(lesson_id)["deletedAt"] = "2026-03-01T00:00:00.000Z";
          model.tree_changed();
        }
        break;
      }
      case 11:  // a new folder
        model.add_folder(model.fresh("folder"), "Cartella");
        break;
      case 12: {  // select another lesson
        model.select(lesson_id);
        break;
      }
    }
  }
  return model.take_patch(check);
}

}  // namespace velmora::incremental::testing
