// Notebooks for tests and benchmarks, built to read like the data: lessons with text blocks,
// bubbles tied by anchors and canvas images, tree nodes, whole workspace documents and patches,
// and a version-4 archive written from a document as the archive store creates one.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/files.h"
#include "archive/projection.h"
#include "archive/schema.h"
#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"
#include "core/sha256.h"
#include "core/unique.h"
#include "incremental/checkpoint.h"
#include "incremental/metadata.h"
#include "incremental/session.h"

#include <optional>

namespace velmora::incremental::testing {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("velmora-incremental-" + unique())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// --- A 2 × 1 PNG, stored as the one image of the fixture notebooks ----------------------------

inline std::string png_bytes() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x02, 0x00, 0x00, 0x00, 0x7b, 0x40, 0xe8, 0xdd, 0x00, 0x00, 0x00,
      0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0x00, 0x04, 0xff, 0x01, 0x07, 0x00, 0x01, 0xff,
      0xe2, 0x23, 0x9e, 0x59, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
inline std::string png_hash() { return sha256_hex(png_bytes()); }
inline Json png_meta() {
  return Json{{"id", png_hash()}, {"mime", "image/png"}, {"width", 2}, {"height", 1}, {"byteLength", 70}};
}

// --- Notebook builders -------------------------------------------------------------------------

inline Json rich(const std::string& text, const std::vector<Json>& extra = {}) {
  Json inline_nodes = Json::array({Json{{"type", "text"}, {"text", text}}});
  for (const Json& node : extra) inline_nodes.push_back(node);
  return Json{{"type", "doc"}, {"content", Json::array({Json{{"type", "paragraph"}, {"content", inline_nodes}}})}};
}

inline Json inline_anchor(const std::string& id, const std::string& bubble_id) {
  return Json{{"type", "inlineAnchor"}, {"attrs", Json{{"id", id}, {"bubbleId", bubble_id}}}};
}

inline Json text_block(const std::string& id, const std::string& text, const std::vector<Json>& anchors = {}) {
  return Json{{"id", id},
              {"title", ""},
              {"position", Json{{"x", 0}, {"y", 0}}},
              {"width", 400},
              {"content", rich(text, anchors)}};
}

inline Json bubble(const std::string& id, const std::string& text) {
  return Json{{"id", id},         {"title", "Nota"}, {"position", Json{{"x", 500}, {"y", 0}}},
              {"width", 300},     {"height", 200},   {"open", true},
              {"content", rich(text)}};
}

inline Json canvas_image(const std::string& id, const std::vector<Json>& anchors = {}) {
  return Json{{"id", id},     {"assetId", png_hash()}, {"position", Json{{"x", 10}, {"y", 10}}},
              {"width", 200}, {"layer", 0},            {"anchors", Json(anchors)}};
}

inline Json image_anchor(const std::string& id, const std::string& bubble_id, double x, double y) {
  return Json{{"id", id}, {"bubbleId", bubble_id}, {"x", x}, {"y", y}};
}

inline Json lesson(const std::string& id, const std::string& title, std::vector<Json> blocks,
                   std::vector<Json> bubbles = {}, std::vector<Json> images = {}) {
  Json out{{"version", 1},
           {"id", id},
           {"title", title},
           {"blocks", Json(std::move(blocks))},
           {"bubbles", Json::object()},
           {"viewport", Json{{"x", 0}, {"y", 0}, {"zoom", 1}}},
           {"showLines", true}};
  for (Json& b : bubbles) {
    const std::string key = b["id"].get<std::string>();
    out["bubbles"][key] = std::move(b);
  }
  if (!images.empty()) out["images"] = Json(std::move(images));
  return out;
}

inline Json tree_node(const std::string& id, const std::string& kind, const std::string& title,
                      const Json& parent = nullptr, int order = 0, const Json& deleted = nullptr) {
  return Json{{"id", id},
              {"parentId", parent},
              {"kind", kind},
              {"title", title},
              {"order", order},
              {"createdAt", "2026-01-01T00:00:00.000Z"},
              {"updatedAt", "2026-01-01T00:00:00.000Z"},
              {"expanded", kind == "folder"},
              {"deletedAt", deleted}};
}

// A workspace document: `active` at the top level, the others under navigation.documents.
inline Json workspace(Json active, const std::vector<Json>& others, std::vector<Json> nodes,
                      const std::string& archive_id = "archive-one", bool with_image = true) {
  active["archiveId"] = archive_id;
  if (with_image) active["assets"] = Json{{png_hash(), png_meta()}};
  Json documents = Json::object();
  for (const Json& other : others) documents[other["id"].get<std::string>()] = other;
  active["navigation"] = Json{{"nodes", Json(std::move(nodes))}, {"documents", std::move(documents)}};
  return active;
}

// The standard notebook of these tests: folder "Corso" holding lesson A (active: a block with an
// inline anchor to a bubble, and a canvas image with a point anchor) and lesson B (one block).
inline Json lesson_a(const std::string& text = "Perché la città") {
  return lesson("lesson-a", "Prima lezione", {text_block("block-a", text, {inline_anchor("anchor-a", "bubble-a")})},
                {bubble("bubble-a", "è bella"), bubble("bubble-i", "punto")},
                {canvas_image("image-a", {image_anchor("anchor-i", "bubble-i", 0.25, 0.5)})});
}
inline Json lesson_b(const std::string& text = "Secondo blocco") {
  return lesson("lesson-b", "Seconda", {text_block("block-b", text)});
}
inline std::vector<Json> standard_nodes() {
  return {tree_node("folder-a", "folder", "Corso"), tree_node("lesson-a", "lesson", "Prima lezione", "folder-a", 0),
          tree_node("lesson-b", "lesson", "Seconda", "folder-a", 1)};
}
inline Json standard_notebook() { return workspace(lesson_a(), {lesson_b()}, standard_nodes()); }

// A patch text.
inline std::string patch(const Json& metadata, const std::vector<Json>& documents) {
  return Json{{"metadata", metadata}, {"documents", Json(documents)}}.dump();
}

// --- Archives ------------------------------------------------------------------------------------

// Writes a new version-4 archive at `path` holding `document` and the fixture image.
inline Status make_snapshot_archive(const std::string& path, const Json& document,
                                    const archive::Password* password = nullptr) {
  {
    VL_ASSIGN_OR_RETURN(archive::UniqueFd fd, archive::exclusive_file(path));
    VL_RETURN_IF_ERROR(fd.close());
  }
  VL_ASSIGN_OR_RETURN(archive::Connection db, archive::connect_key(path, false, password));
  VL_RETURN_IF_ERROR(archive::writable(db));
  VL_RETURN_IF_ERROR(archive::create_version1(db));
  VL_RETURN_IF_ERROR(archive::migrate(db));
  VL_ASSIGN_OR_RETURN(archive::Transaction transaction, archive::Transaction::begin(db, true));
  {
    VL_ASSIGN_OR_RETURN(archive::Statement insert,
                        archive::Statement::prepare(db, "INSERT INTO assets VALUES(?1,'image/png',2,1,70,?2)"));
    VL_RETURN_IF_ERROR(insert.bind(1, png_hash()));
    VL_RETURN_IF_ERROR(insert.bind_blob(2, png_bytes()));
    VL_RETURN_IF_ERROR(insert.run());
  }
  VL_RETURN_IF_ERROR(archive::write_document(db, document.dump()));
  return transaction.commit();
}

// The archive store's opening of a version-4 archive, reduced to the pieces the upgrade needs.
inline Result<OpenedArchive> open_snapshot_for_test(const std::string& path, const archive::Password* password) {
  VL_ASSIGN_OR_RETURN(archive::ArchiveLock lock, archive::ArchiveLock::acquire(path));
  VL_ASSIGN_OR_RETURN(const archive::FileIdentity identity, archive::identity(path));
  VL_ASSIGN_OR_RETURN(archive::Connection db, archive::connect_key(path, false, password));
  VL_RETURN_IF_ERROR(archive::writable(db));
  VL_ASSIGN_OR_RETURN(const auto raw, archive::query_text(db, "SELECT raw FROM workspace WHERE id=1"));
  VL_ASSIGN_OR_RETURN(const auto generation, archive::query_int(db, "SELECT generation FROM archive_meta"));
  IncrementalState state;
  state.session = unique();
  state.generation = generation.value_or(0);
  state.document = raw.value_or("");
  state.incremental = false;
  return OpenedArchive{path, std::move(lock), identity, std::move(db), std::move(state)};
}

// A copy through the database with the source's encryption, proven only by the integrity
// check: enough for tests of the upgrade, whose own copy is the archive store's verified snapshot.
inline SafetyCopier copier(const archive::Password* password) {
  return [password](const archive::Connection& db, const std::string& destination) -> Status {
    VL_ASSIGN_OR_RETURN(archive::UniqueFd fd, archive::exclusive_file(destination));
    VL_RETURN_IF_ERROR(fd.close());
    VL_ASSIGN_OR_RETURN(archive::Connection copy, archive::connect_key(destination, false, password));
    sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", db.get(), "main");
    if (backup == nullptr) return archive::sqlite_error(copy.get(), sqlite3_errcode(copy.get()));
    sqlite3_backup_step(backup, -1);
    const int rc = sqlite3_backup_finish(backup);
    if (rc != SQLITE_OK) return archive::sqlite_error(copy.get(), rc);
    VL_ASSIGN_OR_RETURN(const auto check, archive::query_text(copy, "PRAGMA integrity_check"));
    if (check.value_or("") != "ok") return Error::message("copia non integra");
    return {};
  };
}

inline Result<OpenedArchive> open_archive(const std::string& path, const archive::Password* password = nullptr) {
  return open_incremental_key(path, password, open_snapshot_for_test, copier(password));
}

// The hooks an archive object passes to save_patch: identity by device and inode, a real
// checkpoint beside the archive, and a real flush.
struct Hooks {
  const OpenedArchive* archive = nullptr;
  std::optional<std::string> stamp;
  const archive::Password* password = nullptr;  // the archive's key, for its checkpoint copies

  ArchiveHooks get() {
    return ArchiveHooks{
        .check_identity =
            [this]() -> Status {
          VL_ASSIGN_OR_RETURN(const archive::FileIdentity now, archive::identity(archive->path));
          if (!now.same_file(archive->identity)) {
            return Error::message(
                "Il file archivio è stato sostituito esternamente. Operazione bloccata; dati in memoria conservati");
          }
          return {};
        },
        .checkpoint =
            [this]() -> Status {
          VL_ASSIGN_OR_RETURN(const Json meta, read_metadata(archive->db));
          return write_checkpoint(archive->db, archive->path, password, meta["archiveId"].get<std::string>(), &stamp);
        },
        .sync_file = [this]() { return archive::sync_file(archive->path); },
        .full_verification = nullptr,
        .before_commit = nullptr,
        .committed = nullptr,
    };
  }
};

}  // namespace velmora::incremental::testing
