/*
 * Brings the archive's tables in step with the metadata and lesson documents, writing only rows
 * that differ. sync_nodes carries the navigation nodes into tree_nodes and lessons; sync_lesson
 * projects one lesson into blocks, bubbles, anchors and asset references, compares them with the
 * stored rows and saves the document last. Both consult the identities table, so an id cannot
 * serve a folder and lesson content at once. prune_unacknowledged compares two metadata documents
 * without touching the database. No transaction is opened here, so after an error the rows already
 * written stay until the caller rolls them back.
 */
#include "incremental/lesson_sync.h"

#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "archive/projection.h"
#include "core/sha256.h"
#include "incremental/lesson_store.h"
#include "validation/validation.h"

namespace velmora::incremental {
namespace {

using archive::Statement;

// An empty optional is bound as SQL NULL; used for the block and bubble ids of an asset reference.
Status bind_optional(Statement& stmt, int index, const std::optional<std::string>& value) {
  return value ? stmt.bind(index, *value) : stmt.bind_null(index);
}

// The same for anchor coordinates, where NULL must stay distinct from 0.0.
Status bind_optional(Statement& stmt, int index, const std::optional<double>& value) {
  return value ? stmt.bind(index, *value) : stmt.bind_null(index);
}

// SQLite reads a NULL column as 0.0. Without this test an anchor stored without coordinates would
// differ from its projected row, and would be deleted and inserted again whenever its lesson is
// synced.
std::optional<double> column_optional_double(const Statement& stmt, int column) {
  if (stmt.column_is_null(column)) return std::nullopt;
  return stmt.column_double(column);
}

// Runs `stmt` once with one text parameter, then resets it for the next use.
Status run_with(Statement& stmt, const std::string& value) {
  // The reset comes before the bind because SQLite refuses new bindings on a statement that has
  // been stepped and not reset. This lets a loop pass the same statement again and again.
  VL_RETURN_IF_ERROR(stmt.reset());
  VL_RETURN_IF_ERROR(stmt.bind(1, value));
  return stmt.run();
}

// Gathers the first column of the rows found for one lesson. The query is read to its end before
// returning, so callers can delete from the same table without disturbing a running SELECT.
Result<std::set<std::string>> read_ids(Statement& stmt, const std::string& lesson_id) {
  VL_RETURN_IF_ERROR(stmt.reset());
  VL_RETURN_IF_ERROR(stmt.bind(1, lesson_id));
  std::set<std::string> ids;
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ids.insert(stmt.column_text(0));
  }
  return ids;
}

// `SELECT lesson_id FROM <table> WHERE id=?1` must be empty or name `lesson_id`.
Result<bool> owned_elsewhere(Statement& stmt, const std::string& id, const std::string& lesson_id) {
  VL_RETURN_IF_ERROR(stmt.reset());
  VL_RETURN_IF_ERROR(stmt.bind(1, id));
  VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
  // No row means the id is free, which counts as not owned elsewhere.
  return row && stmt.column_text(0) != lesson_id;
}

// Makes the lesson's rows in identities equal to `wanted`. With {A, B} stored and {B, C} wanted, A
// is deleted, the insert of B does nothing and C is added. An id that is already a folder, or that
// another lesson holds, stops the sync with an error.
Status sync_identities(const archive::Connection& db, const std::string& lesson_id,
                       const std::set<std::string>& wanted) {
  VL_ASSIGN_OR_RETURN(Statement current, Statement::prepare(db, "SELECT uuid FROM identities WHERE lesson_id=?1"));
  VL_ASSIGN_OR_RETURN(const auto stored, read_ids(current, lesson_id));
  VL_ASSIGN_OR_RETURN(Statement remove, Statement::prepare(db, "DELETE FROM identities WHERE uuid=?1"));
  for (const auto& uuid : stored) {
    if (!wanted.contains(uuid)) VL_RETURN_IF_ERROR(run_with(remove, uuid));
  }
  VL_ASSIGN_OR_RETURN(Statement folder,
                      Statement::prepare(db, "SELECT EXISTS(SELECT 1 FROM tree_nodes WHERE id=?1 AND kind='folder')"));
  VL_ASSIGN_OR_RETURN(Statement insert, Statement::prepare(db, "INSERT INTO identities(uuid,lesson_id) VALUES(?1,?2) "
                                                               "ON CONFLICT(uuid) DO NOTHING"));
  VL_ASSIGN_OR_RETURN(Statement owner, Statement::prepare(db, "SELECT lesson_id FROM identities WHERE uuid=?1"));
  for (const auto& uuid : wanted) {  // ascending order
    VL_RETURN_IF_ERROR(folder.reset());
    VL_RETURN_IF_ERROR(folder.bind(1, uuid));
    VL_ASSIGN_OR_RETURN(const bool row, folder.step());
    if (row && folder.column_int(0) != 0) return Error::message("UUID contenuto coincide con cartella");
    VL_RETURN_IF_ERROR(insert.reset());
    VL_RETURN_IF_ERROR(insert.bind(1, uuid));
    VL_RETURN_IF_ERROR(insert.bind(2, lesson_id));
    VL_RETURN_IF_ERROR(insert.run());
    // On a conflict the insert does nothing and reports no error, so the owner is read back
    // afterwards. A new row or one this lesson already had names this lesson; another name means
    // the UUID is shared.
    VL_ASSIGN_OR_RETURN(const bool owned, owned_elsewhere(owner, uuid, lesson_id));
    if (owned) return Error::message("UUID condiviso tra lezioni");
  }
  return {};
}

}  // namespace

// Expects metadata whose shape is already checked: the JSON accessors used here throw on a missing
// member or a wrong type instead of returning a Status. Nodes are added or updated but not
// deleted, and the count at the end refuses metadata that leaves a stored node out.
Status sync_nodes(const archive::Connection& db, const Json& meta) {
  VL_ASSIGN_OR_RETURN(Statement kind_of, Statement::prepare(db, "SELECT kind FROM tree_nodes WHERE id=?1"));
  VL_ASSIGN_OR_RETURN(Statement claimed,
                      Statement::prepare(db, "SELECT EXISTS(SELECT 1 FROM identities WHERE uuid=?1)"));
  VL_ASSIGN_OR_RETURN(Statement lesson,
                      Statement::prepare(db, "INSERT INTO lessons(id,title) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE "
                                             "SET title=excluded.title WHERE title!=excluded.title"));
  // The WHERE clause skips nodes that did not change. The nullable columns are compared with IS
  // NOT, since != yields NULL when either side is NULL and would miss a move to or from the top
  // level. kind, created_at and lesson_id are set on insert only.
  VL_ASSIGN_OR_RETURN(
      Statement node,
      Statement::prepare(
          db, "INSERT INTO tree_nodes(id,parent_id,kind,title,sort_order,created_at,updated_at,expanded,deleted_at,"
              "lesson_id) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET "
              "parent_id=excluded.parent_id,title=excluded.title,sort_order=excluded.sort_order,"
              "updated_at=excluded.updated_at,expanded=excluded.expanded,deleted_at=excluded.deleted_at WHERE "
              "parent_id IS NOT excluded.parent_id OR title!=excluded.title OR sort_order!=excluded.sort_order OR "
              "updated_at!=excluded.updated_at OR expanded!=excluded.expanded OR deleted_at IS NOT "
              "excluded.deleted_at"));
  const Json& nodes = meta.at("navigation").at("nodes");
  // Nodes that move are first put at the top of the tree. The tree triggers check each row as it
  // is written, so moving nodes one by one into their new places could form a cycle for a moment
  // (two folders swapping places) and refuse a sound tree; with every moving node detached, each
  // parent link is either already final or absent, and the final tree is acyclic.
  {
    VL_ASSIGN_OR_RETURN(Statement detach, Statement::prepare(db, "UPDATE tree_nodes SET parent_id=NULL WHERE id=?1 "
                                                                 "AND parent_id IS NOT ?2"));
    for (const Json& item : nodes) {
      const Json& parent = item.at("parentId");
      VL_RETURN_IF_ERROR(detach.reset());
      VL_RETURN_IF_ERROR(detach.bind(1, item.at("id").get_ref<const std::string&>()));
      // A top-level node binds NULL, and NULL IS NOT NULL is false, so a node that stays at the
      // top is not written. A node not yet stored matches no row.
      VL_RETURN_IF_ERROR(parent.is_string() ? detach.bind(2, parent.get_ref<const std::string&>())
                                            : detach.bind_null(2));
      VL_RETURN_IF_ERROR(detach.run());
    }
  }
  for (const Json& item : nodes) {
    const auto& id = item.at("id").get_ref<const std::string&>();
    const auto& kind = item.at("kind").get_ref<const std::string&>();
    const auto& title = item.at("title").get_ref<const std::string&>();
    VL_RETURN_IF_ERROR(kind_of.reset());
    VL_RETURN_IF_ERROR(kind_of.bind(1, id));
    VL_ASSIGN_OR_RETURN(const bool exists, kind_of.step());
    // The upsert below does not update the kind, so a change has to be refused here; otherwise it
    // would be dropped silently.
    if (exists && kind_of.column_text(0) != kind) return Error::message("Cambio tipo non consentito");
    if (kind == "folder") {
      // The counterpart of the folder test in sync_identities: that one catches content taking a
      // folder's id, this one a folder taking an id that lesson content already holds.
      VL_RETURN_IF_ERROR(claimed.reset());
      VL_RETURN_IF_ERROR(claimed.bind(1, id));
      VL_ASSIGN_OR_RETURN(const bool row, claimed.step());
      if (row && claimed.column_int(0) != 0) return Error::message("UUID cartella condiviso con contenuto");
    } else {
      // The lessons row is written before the tree node that refers to it. This is also where a
      // renamed lesson gets its new title, because the stored payload does not contain one.
      VL_RETURN_IF_ERROR(lesson.reset());
      VL_RETURN_IF_ERROR(lesson.bind(1, id));
      VL_RETURN_IF_ERROR(lesson.bind(2, title));
      VL_RETURN_IF_ERROR(lesson.run());
    }
    const Json& parent = item.at("parentId");
    const Json& deleted = item.at("deletedAt");
    VL_RETURN_IF_ERROR(node.reset());
    VL_RETURN_IF_ERROR(node.bind(1, id));
    VL_RETURN_IF_ERROR(parent.is_string() ? node.bind(2, parent.get_ref<const std::string&>()) : node.bind_null(2));
    VL_RETURN_IF_ERROR(node.bind(3, kind));
    VL_RETURN_IF_ERROR(node.bind(4, title));
    // SQLite integers are signed 64-bit, hence the cast from the unsigned order.
    VL_RETURN_IF_ERROR(node.bind(5, static_cast<std::int64_t>(item.at("order").get<std::uint64_t>())));
    VL_RETURN_IF_ERROR(node.bind(6, item.at("createdAt").get_ref<const std::string&>()));
    VL_RETURN_IF_ERROR(node.bind(7, item.at("updatedAt").get_ref<const std::string&>()));
    VL_RETURN_IF_ERROR(node.bind(8, std::int64_t{item.at("expanded").get<bool>() ? 1 : 0}));
    VL_RETURN_IF_ERROR(deleted.is_string() ? node.bind(9, deleted.get_ref<const std::string&>()) : node.bind_null(9));
    // A lesson's node and its lessons row share one id; other nodes have no lesson.
    VL_RETURN_IF_ERROR(kind == "lesson" ? node.bind(10, id) : node.bind_null(10));
    VL_RETURN_IF_ERROR(node.run());
  }
  VL_ASSIGN_OR_RETURN(const auto count, archive::query_int(db, "SELECT count(*) FROM tree_nodes"));
  // The nodes listed in the metadata are in the table by now, so a larger count means a stored
  // node was left out. With 5 nodes stored and 4 of them listed, 5 differs from 4 and the sync is
  // refused. A missing count becomes -1, which matches no size.
  if (count.value_or(-1) != static_cast<std::int64_t>(nodes.size())) {
    return Error::message("Rimozione permanente o cambio tipo non consentiti");
  }
  return {};
}

// Replaces the stored state of one lesson with the given document. The order matters: checks that
// need only the document come first, then identities, deletions, and insertions with parents
// before children. The document row is written last because step 2 trusts its digest as proof that
// the other rows are already in step.
Status sync_lesson(const archive::Connection& db, const Json& lesson) {
  // 1. The lesson must stand on its own as a document.
  VL_RETURN_IF_ERROR(validation::validate(lesson.dump()));
  const std::string& lesson_id = lesson.at("id").get_ref<const std::string&>();

  // 2. An unchanged payload is recognised before any projection.
  const std::string payload = lesson_payload(lesson);
  {
    VL_ASSIGN_OR_RETURN(Statement stored, Statement::prepare(db, "SELECT digest FROM lesson_documents WHERE id=?1"));
    VL_RETURN_IF_ERROR(stored.bind(1, lesson_id));
    VL_ASSIGN_OR_RETURN(const bool row, stored.step());
    // The payload holds neither title nor assets, so a lesson that was only renamed also returns
    // here; its title is the work of sync_nodes. A lesson without a stored row goes on to the full
    // sync.
    if (row && stored.column_text(0) == sha256_hex(payload)) return {};
  }

  // 3. The rows this lesson projects to; every referenced image is in the catalog.
  VL_ASSIGN_OR_RETURN(const archive::Projection rows, archive::project_lesson(lesson));
  // Without an `assets` member the catalog is empty, so a lesson with no images passes and one
  // with a reference fails. The conditional yields a temporary, which the const reference keeps
  // alive to the end of the function.
  const Json& catalog = lesson.contains("assets") ? lesson.at("assets") : Json::object();
  for (const auto& [key, ref] : rows.asset_refs) {
    if (!catalog.is_object() || !catalog.contains(key.second)) {
      return Error::message("Asset referenziato assente dal catalogo");
    }
  }

  // 4. One identity per lesson, block, canvas image, bubble and anchor, none repeated.
  std::set<std::string> identities{lesson_id};
  // Returns false when the id is already taken. Keys within one map are unique, so what this
  // catches is an id used by two kinds of content or by the lesson itself: if block A and bubble A
  // both exist, the bubble is refused.
  auto add = [&identities](const std::string& id) { return identities.insert(id).second; };
  for (const auto& [id, row] : rows.blocks) {
    if (!add(id)) return Error::message("UUID duplicato nella lezione");
  }
  for (const auto& [id, row] : rows.bubbles) {
    if (!add(id)) return Error::message("UUID duplicato nella lezione");
  }
  for (const auto& [id, row] : rows.anchors) {
    if (!add(id)) return Error::message("UUID duplicato nella lezione");
  }

  // 5. The identity registry.
  VL_RETURN_IF_ERROR(sync_identities(db, lesson_id, identities));

  // 6. The lesson's rows as they stand.
  VL_ASSIGN_OR_RETURN(Statement block_ids, Statement::prepare(db, "SELECT id FROM blocks WHERE lesson_id=?1"));
  // These sets are read before the first deletion, and the later steps decide by comparing them
  // with the projection instead of asking the tables again.
  VL_ASSIGN_OR_RETURN(const auto current_blocks, read_ids(block_ids, lesson_id));
  VL_ASSIGN_OR_RETURN(Statement bubble_ids, Statement::prepare(db, "SELECT id FROM bubbles WHERE lesson_id=?1"));
  VL_ASSIGN_OR_RETURN(const auto current_bubbles, read_ids(bubble_ids, lesson_id));
  std::map<std::string, archive::AnchorRow> current_anchors;
  {
    // The query finds an anchor's lesson through its source block, so it has to run before blocks
    // are deleted.
    VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT a.id,a.source_id,a.bubble_id,a.kind,a.x,a.y "
                                                               "FROM anchors a JOIN blocks b ON b.id=a.source_id "
                                                               "WHERE b.lesson_id=?1"));
    VL_RETURN_IF_ERROR(stmt.bind(1, lesson_id));
    for (;;) {
      VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      current_anchors[stmt.column_text(0)] = archive::AnchorRow{stmt.column_text(1), stmt.column_text(2),
                                                                stmt.column_text(3), column_optional_double(stmt, 4),
                                                                column_optional_double(stmt, 5)};
    }
  }
  std::set<archive::AssetRefKey> current_refs;
  {
    // A reference may hang from a block or from a bubble, so both routes to the lesson are
    // searched. Owner and hash together identify it.
    VL_ASSIGN_OR_RETURN(Statement stmt,
                        Statement::prepare(db, "SELECT owner,hash FROM asset_refs WHERE block_id IN(SELECT id FROM "
                                               "blocks WHERE lesson_id=?1) OR bubble_id IN(SELECT id FROM bubbles "
                                               "WHERE lesson_id=?1)"));
    VL_RETURN_IF_ERROR(stmt.bind(1, lesson_id));
    for (;;) {
      VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      current_refs.emplace(stmt.column_text(0), stmt.column_text(1));
    }
  }

  // A block whose id stays but whose kind changed (a text card replaced by a canvas image under
  // the same id) cannot be updated in place, since the upsert keeps the kind: it is removed with
  // its references and inserted again.
  std::set<std::string> rekinded;
  {
    VL_ASSIGN_OR_RETURN(Statement kind_of, Statement::prepare(db, "SELECT kind FROM blocks WHERE id=?1"));
    for (const auto& id : current_blocks) {
      const auto wanted = rows.blocks.find(id);
      // A block missing from the projection is deleted in step 7 anyway, so its kind does not
      // matter.
      if (wanted == rows.blocks.end()) continue;
      VL_RETURN_IF_ERROR(kind_of.reset());
      VL_RETURN_IF_ERROR(kind_of.bind(1, id));
      VL_ASSIGN_OR_RETURN(const bool row, kind_of.step());
      if (row && kind_of.column_text(0) != wanted->second.kind) rekinded.insert(id);
    }
  }

  // 7. Deletions, children before parents.
  std::unordered_set<std::string> anchors_to_insert;
  {
    VL_ASSIGN_OR_RETURN(Statement remove, Statement::prepare(db, "DELETE FROM anchors WHERE id=?1"));
    for (const auto& [id, row] : current_anchors) {
      const auto wanted = rows.anchors.find(id);
      // Anchors are not updated in place. One goes if it is no longer wanted, if a field differs,
      // or if its source block is about to be deleted for a change of kind. In the last two cases
      // it is noted for step 10: an anchor whose x moves from 0.25 to 0.5 is deleted here and
      // inserted there.
      if (wanted == rows.anchors.end() || wanted->second != row || rekinded.contains(row.source_id)) {
        VL_RETURN_IF_ERROR(run_with(remove, id));
        if (wanted != rows.anchors.end()) anchors_to_insert.insert(id);
      }
    }
    for (const auto& [id, row] : rows.anchors) {
      if (!current_anchors.contains(id)) anchors_to_insert.insert(id);
    }
  }
  std::set<archive::AssetRefKey> refs_to_insert;
  {
    VL_ASSIGN_OR_RETURN(Statement remove, Statement::prepare(db, "DELETE FROM asset_refs WHERE owner=?1 AND hash=?2"));
    for (const auto& key : current_refs) {
      // The prefix "block:" is six characters long, so owner "block:B7" gives the id "B7". Owners
      // without that prefix are not affected by a change of kind.
      const bool rekinded_owner = key.first.starts_with("block:") && rekinded.contains(key.first.substr(6));
      const bool wanted = rows.asset_refs.contains(key);
      if (!wanted || rekinded_owner) {
        VL_RETURN_IF_ERROR(remove.reset());
        VL_RETURN_IF_ERROR(remove.bind(1, key.first));
        VL_RETURN_IF_ERROR(remove.bind(2, key.second));
        VL_RETURN_IF_ERROR(remove.run());
        // A reference that is still wanted was deleted only because its block is being replaced,
        // so it returns in step 11 once the new block exists.
        if (wanted) refs_to_insert.insert(key);
      }
    }
    for (const auto& [key, row] : rows.asset_refs) {
      if (!current_refs.contains(key)) refs_to_insert.insert(key);
    }
  }
  {
    VL_ASSIGN_OR_RETURN(Statement remove, Statement::prepare(db, "DELETE FROM blocks WHERE id=?1"));
    for (const auto& id : current_blocks) {
      // A block that changed kind is deleted although it is wanted. The upsert in step 8 then
      // meets no conflict and inserts it with the new kind.
      if (!rows.blocks.contains(id) || rekinded.contains(id)) VL_RETURN_IF_ERROR(run_with(remove, id));
    }
  }
  {
    VL_ASSIGN_OR_RETURN(Statement remove, Statement::prepare(db, "DELETE FROM bubbles WHERE id=?1"));
    for (const auto& id : current_bubbles) {
      // Bubbles have no kind, so only those absent from the projection go; changed ones are
      // updated in step 9.
      if (!rows.bubbles.contains(id)) VL_RETURN_IF_ERROR(run_with(remove, id));
    }
  }

  // 8. Blocks and canvas images.
  {
    VL_ASSIGN_OR_RETURN(Statement owner, Statement::prepare(db, "SELECT lesson_id FROM blocks WHERE id=?1"));
    VL_ASSIGN_OR_RETURN(Statement upsert,
                        Statement::prepare(db, "INSERT INTO blocks(id,lesson_id,kind,payload) VALUES(?1,?2,?3,?4) "
                                               "ON CONFLICT(id) DO UPDATE SET payload=excluded.payload WHERE "
                                               "payload!=excluded.payload"));
    for (const auto& [id, row] : rows.blocks) {
      // The upsert conflicts on the id alone and would overwrite the payload of a block in another
      // lesson, so the owner is checked before the write. sync_identities can check afterwards
      // because its insert leaves an existing row untouched.
      VL_ASSIGN_OR_RETURN(const bool elsewhere, owned_elsewhere(owner, id, lesson_id));
      if (elsewhere) return Error::message("Blocco appartenente ad altra lezione");
      VL_RETURN_IF_ERROR(upsert.reset());
      VL_RETURN_IF_ERROR(upsert.bind(1, id));
      VL_RETURN_IF_ERROR(upsert.bind(2, lesson_id));
      VL_RETURN_IF_ERROR(upsert.bind(3, row.kind));
      VL_RETURN_IF_ERROR(upsert.bind(4, row.payload));
      VL_RETURN_IF_ERROR(upsert.run());
    }
  }

  // 9. Bubbles.
  {
    VL_ASSIGN_OR_RETURN(Statement owner, Statement::prepare(db, "SELECT lesson_id FROM bubbles WHERE id=?1"));
    VL_ASSIGN_OR_RETURN(Statement upsert,
                        Statement::prepare(db, "INSERT INTO bubbles(id,lesson_id,payload) VALUES(?1,?2,?3) ON "
                                               "CONFLICT(id) DO UPDATE SET payload=excluded.payload WHERE "
                                               "payload!=excluded.payload"));
    for (const auto& [id, row] : rows.bubbles) {
      // The same guard as for blocks: the check has to precede the upsert, which would otherwise
      // replace the other lesson's payload.
      VL_ASSIGN_OR_RETURN(const bool elsewhere, owned_elsewhere(owner, id, lesson_id));
      if (elsewhere) return Error::message("Bollicina appartenente ad altra lezione");
      VL_RETURN_IF_ERROR(upsert.reset());
      VL_RETURN_IF_ERROR(upsert.bind(1, id));
      VL_RETURN_IF_ERROR(upsert.bind(2, lesson_id));
      VL_RETURN_IF_ERROR(upsert.bind(3, row.payload));
      VL_RETURN_IF_ERROR(upsert.run());
    }
  }

  // 10. Anchors that are new or were removed because they changed.
  {
    VL_ASSIGN_OR_RETURN(Statement insert, Statement::prepare(db, "INSERT INTO anchors(id,source_id,bubble_id,kind,x,y) "
                                                                 "VALUES(?1,?2,?3,?4,?5,?6)"));
    for (const auto& [id, row] : rows.anchors) {
      // Anchors skipped here still have their unchanged row. The insert has no conflict clause, so
      // only ids that are new or were deleted in step 7 may reach it. Source blocks and bubbles
      // are already in place from steps 8 and 9.
      if (!anchors_to_insert.contains(id)) continue;
      VL_RETURN_IF_ERROR(insert.reset());
      VL_RETURN_IF_ERROR(insert.bind(1, id));
      VL_RETURN_IF_ERROR(insert.bind(2, row.source_id));
      VL_RETURN_IF_ERROR(insert.bind(3, row.bubble_id));
      VL_RETURN_IF_ERROR(insert.bind(4, row.kind));
      VL_RETURN_IF_ERROR(bind_optional(insert, 5, row.x));
      VL_RETURN_IF_ERROR(bind_optional(insert, 6, row.y));
      VL_RETURN_IF_ERROR(insert.run());
    }
  }

  // 11. New asset references.
  {
    VL_ASSIGN_OR_RETURN(Statement insert, Statement::prepare(db, "INSERT INTO asset_refs(owner,block_id,bubble_id,hash) "
                                                                 "VALUES(?1,?2,?3,?4)"));
    for (const auto& key : refs_to_insert) {
      // The lookup cannot fail, since step 7 adds a key to the set only when the projection
      // contains it.
      const auto& row = rows.asset_refs.at(key);
      VL_RETURN_IF_ERROR(insert.reset());
      VL_RETURN_IF_ERROR(insert.bind(1, key.first));
      VL_RETURN_IF_ERROR(bind_optional(insert, 2, row.block_id));
      VL_RETURN_IF_ERROR(bind_optional(insert, 3, row.bubble_id));
      VL_RETURN_IF_ERROR(insert.bind(4, key.second));
      VL_RETURN_IF_ERROR(insert.run());
    }
  }

  // 12. The stored document.
  return save_record(db, lesson);
}

// Deletes nothing: it returns an error if a node id in `stored` is missing from `updated`. With A,
// B and C stored, an update listing A and C is refused because of B, while one that adds D passes.
// A node with deletedAt set is still listed, so moving it to the trash is allowed. Unlike the
// count in sync_nodes, this compares the ids themselves, so swapping one node for another is
// noticed too.
Status prune_unacknowledged(const archive::Connection&, const Json& stored, const Json& updated) {
  std::unordered_set<std::string> kept;
  for (const Json& node : updated.at("navigation").at("nodes")) kept.insert(node.at("id").get<std::string>());
  for (const Json& node : stored.at("navigation").at("nodes")) {
    if (!kept.contains(node.at("id").get<std::string>())) {
      return Error::message("Rimozione permanente vietata: usa cestino");
    }
  }
  return {};
}

}  // namespace velmora::incremental
