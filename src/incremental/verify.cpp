/*
 * Checks that a version 5 archive agrees with itself: the tables, the search index and the images
 * are compared with the canonical metadata and the stored lesson documents. `verify` runs its
 * checks in a fixed order and returns the first mismatch as an error. Early checks establish the
 * format and the shape of the metadata, which later ones rely on when they read nodes and ids.
 * With the deep option each lesson document is projected again into the rows it should have, and
 * lesson_rows compares those with the stored rows through one set of reused statements.
 */
#include "incremental/verify.h"

#include <set>
#include <utility>

#include "archive/schema.h"
#include "assets/assets.h"
#include "core/sha256.h"
#include "incremental/json_util.h"
#include "incremental/lesson_store.h"
#include "incremental/metadata.h"
#include "incremental/search_sync.h"
#include "search/search_index.h"
#include "validation/validation.h"

namespace velmora::incremental {
namespace {

using archive::Statement;

// A query without a value counts as 0; a failing query is passed on as an error.
Result<std::int64_t> count(const archive::Connection& db, std::string_view sql) {
  VL_ASSIGN_OR_RETURN(const auto value, archive::query_int(db, sql));
  return value.value_or(0);
}

// A missing or null answer is false, so a check written with it fails rather than passes.
Result<bool> query_true(const archive::Connection& db, std::string_view sql) {
  VL_ASSIGN_OR_RETURN(const auto value, archive::query_int(db, sql));
  return value.value_or(0) != 0;
}

Result<std::set<std::string>> texts_for(Statement& stmt, const std::string& id) {
  // The statement is reused for many ids. SQLite does not accept new bindings on a statement that
  // has been stepped and not reset, so the reset has to come first.
  VL_RETURN_IF_ERROR(stmt.reset());
  VL_RETURN_IF_ERROR(stmt.bind(1, id));
  std::set<std::string> out;
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return out;
    // A set makes the comparison independent of the order in which SQLite returns the rows.
    out.insert(stmt.column_text(0));
  }
}

// Step 4: only "ok" rows; without the search option the index's own FTS complaints are left to
// the search verification.
Status integrity(const archive::Connection& db, bool search) {
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "PRAGMA integrity_check"));
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return {};
    const std::string text = stmt.column_text(0);
    if (text == "ok") continue;
    if (!search && search::search_index_integrity_row(text)) continue;
    return Error::message("Integrità SQLite: " + text);
  }
}

// Looks up each metadata node in tree_nodes, rebuilds it as JSON inside SQL and compares the two.
// `meta` must already have passed validate_meta, since fields are read here without testing that
// they exist.
Status tree_rows(const archive::Connection& db, const Json& meta) {
  // The keys repeat the names used by the metadata nodes. `expanded` is stored as a number, so it
  // goes through json() to become a real true or false; as a plain 1 it would never equal the
  // boolean. SQL nulls, such as the parent of a root node, come out as JSON null.
  VL_ASSIGN_OR_RETURN(
      Statement node_row,
      Statement::prepare(db, "SELECT json_object('id',id,'parentId',parent_id,'kind',kind,'title',title,'order',"
                             "sort_order,'createdAt',created_at,'updatedAt',updated_at,'expanded',json(CASE expanded "
                             "WHEN 1 THEN 'true' ELSE 'false' END),'deletedAt',deleted_at) FROM tree_nodes WHERE id=?1"));
  VL_ASSIGN_OR_RETURN(Statement lesson_title, Statement::prepare(db, "SELECT title FROM lessons WHERE id=?1"));
  for (const Json& node : meta.at("navigation").at("nodes")) {
    const auto& id = node.at("id").get_ref<const std::string&>();
    VL_RETURN_IF_ERROR(node_row.reset());
    VL_RETURN_IF_ERROR(node_row.bind(1, id));
    VL_ASSIGN_OR_RETURN(const bool row, node_row.step());
    if (!row) return no_row_error();
    // A lesson's title is also kept in `lessons`, so it is compared there too, before the tree row
    // itself.
    if (node.at("kind") == "lesson") {
      VL_RETURN_IF_ERROR(lesson_title.reset());
      VL_RETURN_IF_ERROR(lesson_title.bind(1, id));
      VL_ASSIGN_OR_RETURN(const bool found, lesson_title.step());
      // Column text is read only when a row was found; a lesson without a row gets the same error
      // as one with another title.
      if (!found || lesson_title.column_text(0) != node.at("title").get_ref<const std::string&>()) {
        return Error::message("Titolo lezione non coerente");
      }
    }
    VL_ASSIGN_OR_RETURN(const Json stored, parse_json(node_row.column_text(0)));
    if (!json_equal(stored, node)) return Error::message("Metadati gerarchia incoerenti");
  }
  return {};
}

// The prepared statements of the per-lesson deep check, reused for every lesson.
struct LessonQueries {
  Statement identities;
  Statement block_count;
  Statement bubble_count;
  // `block` and `bubble` look up a single row by its own id; the other statements take the lesson
  // id.
  Statement block;
  Statement bubble;
  Statement anchors;
  Statement refs;

  // Prepares everything first and builds the struct last, so a failing statement returns its error
  // and no half-filled set exists.
  static Result<LessonQueries> prepare(const archive::Connection& db) {
    VL_ASSIGN_OR_RETURN(Statement identities, Statement::prepare(db, "SELECT uuid FROM identities WHERE lesson_id=?1"));
    VL_ASSIGN_OR_RETURN(Statement block_count,
                        Statement::prepare(db, "SELECT count(*) FROM blocks WHERE lesson_id=?1"));
    VL_ASSIGN_OR_RETURN(Statement bubble_count,
                        Statement::prepare(db, "SELECT count(*) FROM bubbles WHERE lesson_id=?1"));
    VL_ASSIGN_OR_RETURN(Statement block, Statement::prepare(db, "SELECT lesson_id,kind,payload FROM blocks WHERE id=?1"));
    VL_ASSIGN_OR_RETURN(Statement bubble, Statement::prepare(db, "SELECT lesson_id,payload FROM bubbles WHERE id=?1"));
    // Anchors are selected by lesson through the block they start from, hence the join on
    // source_id.
    VL_ASSIGN_OR_RETURN(Statement anchors,
                        Statement::prepare(db, "SELECT a.id,a.source_id,a.bubble_id,a.kind,a.x,a.y FROM anchors a "
                                               "JOIN blocks b ON b.id=a.source_id WHERE b.lesson_id=?1"));
    // A reference may belong to a block or to a bubble, so the rows of both kinds are gathered for
    // the lesson.
    VL_ASSIGN_OR_RETURN(Statement refs,
                        Statement::prepare(db, "SELECT owner,hash FROM asset_refs WHERE block_id IN(SELECT id FROM "
                                               "blocks WHERE lesson_id=?1) OR bubble_id IN(SELECT id FROM bubbles "
                                               "WHERE lesson_id=?1)"));
    return LessonQueries{std::move(identities), std::move(block_count), std::move(bubble_count), std::move(block),
                         std::move(bubble),     std::move(anchors),     std::move(refs)};
  }
};

Result<std::int64_t> count_for(Statement& stmt, const std::string& id) {
  VL_RETURN_IF_ERROR(stmt.reset());
  VL_RETURN_IF_ERROR(stmt.bind(1, id));
  VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
  return row ? stmt.column_int(0) : 0;
}

// Compares the stored rows of one lesson with `p`, the rows its document should produce. The
// document is the source: a difference is reported and nothing is changed.
Status lesson_rows(LessonQueries& q, const std::string& lesson_id,
                   const archive::Projection& p) {
  // The lesson is registered under its own id as well. A lesson with one block and nothing else
  // therefore expects two identities.
  std::set<std::string> expected{lesson_id};
  for (const auto& [id, row] : p.blocks) expected.insert(id);
  for (const auto& [id, row] : p.bubbles) expected.insert(id);
  for (const auto& [id, row] : p.anchors) expected.insert(id);
  VL_ASSIGN_OR_RETURN(const auto identities, texts_for(q.identities, lesson_id));
  // Equality of the sets finds missing and surplus ids alike, including an identity moved to
  // another lesson, which leaves the total count of the registry unchanged.
  if (identities != expected) return Error::message("Associazione UUID/lezione non coerente con fonte");

  VL_ASSIGN_OR_RETURN(const auto blocks, count_for(q.block_count, lesson_id));
  VL_ASSIGN_OR_RETURN(const auto bubbles, count_for(q.bubble_count, lesson_id));
  // The loops below ask only for the rows that are expected. Equal counts rule out extra ones, so
  // both steps together prove that the sets of rows are the same.
  if (blocks != static_cast<std::int64_t>(p.blocks.size()) || bubbles != static_cast<std::int64_t>(p.bubbles.size())) {
    return Error::message("Numero entità lezione incoerente");
  }
  for (const auto& [id, row] : p.blocks) {
    VL_RETURN_IF_ERROR(q.block.reset());
    VL_RETURN_IF_ERROR(q.block.bind(1, id));
    VL_ASSIGN_OR_RETURN(const bool found, q.block.step());
    // The lesson id is part of the compared row, so a block filed under another lesson is a
    // mismatch even when its kind and payload are right.
    if (!found || archive::BlockRow{q.block.column_text(0), q.block.column_text(1), q.block.column_text(2)} != row) {
      return Error::message("Proiezione blocco non coerente");
    }
  }
  for (const auto& [id, row] : p.bubbles) {
    VL_RETURN_IF_ERROR(q.bubble.reset());
    VL_RETURN_IF_ERROR(q.bubble.bind(1, id));
    VL_ASSIGN_OR_RETURN(const bool found, q.bubble.step());
    if (!found || archive::BubbleRow{q.bubble.column_text(0), q.bubble.column_text(1)} != row) {
      return Error::message("Proiezione bollicina non coerente");
    }
  }
  {
    // All anchors are collected by id and compared in one step, so no separate count is needed: a
    // missing, extra or changed anchor makes the maps differ.
    std::map<std::string, archive::AnchorRow> anchors;
    VL_RETURN_IF_ERROR(q.anchors.reset());
    VL_RETURN_IF_ERROR(q.anchors.bind(1, lesson_id));
    for (;;) {
      VL_ASSIGN_OR_RETURN(const bool row, q.anchors.step());
      if (!row) break;
      // SQLite reads a null column as 0.0, so null is tested first. An anchor without coordinates
      // thus stays distinct from one at position 0.
      auto coordinate = [&](int column) -> std::optional<double> {
        if (q.anchors.column_is_null(column)) return std::nullopt;
        return q.anchors.column_double(column);
      };
      anchors[q.anchors.column_text(0)] = archive::AnchorRow{q.anchors.column_text(1), q.anchors.column_text(2),
                                                             q.anchors.column_text(3), coordinate(4), coordinate(5)};
    }
    if (anchors != p.anchors) return Error::message("Ancoraggi non coerenti con fonte");
  }
  {
    std::set<archive::AssetRefKey> refs;
    VL_RETURN_IF_ERROR(q.refs.reset());
    VL_RETURN_IF_ERROR(q.refs.bind(1, lesson_id));
    for (;;) {
      VL_ASSIGN_OR_RETURN(const bool row, q.refs.step());
      if (!row) break;
      refs.emplace(q.refs.column_text(0), q.refs.column_text(1));
    }
    // Only the (owner, hash) keys are compared, which is why the projected map is reduced to its
    // keys first.
    std::set<archive::AssetRefKey> expected_refs;
    for (const auto& [key, row] : p.asset_refs) expected_refs.insert(key);
    if (refs != expected_refs) return Error::message("Riferimenti asset non coerenti con fonte");
  }
  return {};
}

}  // namespace

Json to_json(const Verification& v) {
  return Json{{"blocks", v.blocks},         {"bubbles", v.bubbles}, {"anchors", v.anchors},
              {"assetRefs", v.asset_refs}, {"assets", v.assets},   {"byteLength", v.byte_length}};
}

// Rebuilds the rows a lesson should have from its stored document. The lesson is first made
// standalone with the metadata, then validated as text, and projected only after it passed, so
// project_lesson works on a valid workspace.
Result<archive::Projection> projection(const archive::Connection& db, const std::string& lesson_id, const Json& meta) {
  VL_ASSIGN_OR_RETURN(const Json lesson, document(db, lesson_id));
  const Json standalone = as_workspace(lesson, meta);
  VL_RETURN_IF_ERROR(validation::validate(standalone.dump()));
  return archive::project_lesson(standalone);
}

// Fetches the image through archive::blob and keeps only whether that worked; the bytes themselves
// are dropped.
Status check_image_bytes(const archive::Connection& db, const std::string& hash) {
  auto proven = archive::blob(db, hash);
  if (!proven.ok()) return std::move(proven).error();
  return {};
}

Result<Verification> verify(const archive::Connection& db, VerifyOptions options) {
  // The whole run goes through guarded because the JSON accessors used below, at() and get_ref(),
  // throw on a missing key or a wrong type.
  return guarded([&]() -> Result<Verification> {
    // 1. The file is a version-5 archive of ours.
    VL_ASSIGN_OR_RETURN(const auto application_id, archive::query_int(db, "PRAGMA application_id"));
    VL_ASSIGN_OR_RETURN(const auto version, schema_version(db));
    // An absent application id reads as 0. Checked first, since the queries that follow assume the
    // version 5 tables.
    if (application_id.value_or(0) != archive::kApplicationId || version != 5) {
      return Error::message("Formato/schema non supportato");
    }
    // 2. The canonical metadata.
    VL_ASSIGN_OR_RETURN(const Json meta, read_metadata(db));
    // Must come before the tree and catalog checks, which walk navigation.nodes and read ids and
    // titles directly.
    VL_RETURN_IF_ERROR(validate_meta(meta));
    // 3, 4. Foreign keys and page integrity.
    if (options.foreign_keys) {
      VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "PRAGMA foreign_key_check"));
      VL_ASSIGN_OR_RETURN(const bool violation, stmt.step());
      if (violation) return Error::message("Vincoli dei collegamenti non validi");
    }
    if (options.integrity) VL_RETURN_IF_ERROR(integrity(db, options.search));
    // 5. One identity per lesson, block, bubble and anchor.
    VL_ASSIGN_OR_RETURN(const bool registry,
                        query_true(db, "SELECT (SELECT count(*) FROM identities)=(SELECT count(*) FROM lessons)+(SELECT "
                                       "count(*) FROM blocks)+(SELECT count(*) FROM bubbles)+(SELECT count(*) FROM "
                                       "anchors)"));
    if (!registry) return Error::message("Registro identità non coerente con entità archivio");
    // 6. One stored document per lesson node.
    std::int64_t lesson_nodes = 0;
    // The comparison adds 1 for a lesson node and 0 for other kinds.
    for (const Json& node : meta.at("navigation").at("nodes")) lesson_nodes += node.at("kind") == "lesson";
    VL_ASSIGN_OR_RETURN(const auto documents, count(db, "SELECT count(*) FROM lesson_documents"));
    if (documents != lesson_nodes) return Error::message("Documenti lezioni mancanti");
    // 7, 8. Tree rows and catalog.
    VL_RETURN_IF_ERROR(tree_rows(db, meta));
    VL_RETURN_IF_ERROR(validate_catalog(db, meta));
    // 9. Every lesson's rows against its stored document, and the index group by group.
    if (options.deep) {
      // Sums the expected index entries over all groups, to be set against the size of the whole
      // index after the loop.
      std::uint64_t entries = 0;
      if (options.search) {
        VL_ASSIGN_OR_RETURN(const search::Entries folders, folder_entries(db, meta));
        // Folder entries belong to no lesson, hence the empty lesson id; they form a group of
        // their own.
        VL_RETURN_IF_ERROR(search::verify_search_group(db, folders, std::nullopt));
        entries += folders.size();
      }
      // Prepared once before the loop, so each lesson costs only a reset and new bindings.
      VL_ASSIGN_OR_RETURN(LessonQueries queries, LessonQueries::prepare(db));
      VL_ASSIGN_OR_RETURN(Statement ids, Statement::prepare(db, "SELECT id FROM lesson_documents ORDER BY id"));
      for (;;) {
        VL_ASSIGN_OR_RETURN(const bool row, ids.step());
        if (!row) break;
        // The id is copied out because it is needed for several queries before `ids` moves to the
        // next row.
        const std::string lesson_id = ids.column_text(0);
        // Reading, validating or projecting a damaged document fails here, before any of its rows
        // are compared.
        VL_ASSIGN_OR_RETURN(const archive::Projection p, projection(db, lesson_id, meta));
        VL_RETURN_IF_ERROR(lesson_rows(queries, lesson_id, p));
        if (options.search) {
          VL_ASSIGN_OR_RETURN(const search::Entries group, search_entries(db, lesson_id, meta));
          VL_RETURN_IF_ERROR(search::verify_search_group(db, group, lesson_id));
          entries += group.size();
        }
      }
      if (options.search) {
        VL_ASSIGN_OR_RETURN(const auto rows, count(db, "SELECT count(*) FROM search_index"));
        // Each group was verified by itself; the total also finds index rows that belong to none
        // of them. If folders give 2 entries and two lessons give 4 and 3, the index must have 9
        // rows.
        if (rows != static_cast<std::int64_t>(entries)) return Error::message("Numero risultati FTS non coerente");
      }
    }
    // 10. Images.
    Verification result;
    {
      VL_ASSIGN_OR_RETURN(Statement hashes, Statement::prepare(db, "SELECT hash FROM assets"));
      VL_ASSIGN_OR_RETURN(Statement length, Statement::prepare(db, "SELECT byte_length FROM assets WHERE hash=?1"));
      for (;;) {
        VL_ASSIGN_OR_RETURN(const bool row, hashes.step());
        if (!row) break;
        const std::string hash = hashes.column_text(0);
        VL_RETURN_IF_ERROR(length.reset());
        VL_RETURN_IF_ERROR(length.bind(1, hash));
        VL_ASSIGN_OR_RETURN(const bool found, length.step());
        if (!found) return no_row_error();
        // The size is summed from the stored column, so the figure is available without loading
        // the images. One image of 70 bytes gives assets 1 and byte_length 70.
        result.byte_length += static_cast<std::uint64_t>(length.column_int(0));
        result.assets += 1;
        // Reading every image is the costly part, so it happens only in a deep run.
        if (options.deep) VL_RETURN_IF_ERROR(check_image_bytes(db, hash));
      }
    }
    // 11. Counts.
    VL_ASSIGN_OR_RETURN(const auto blocks, count(db, "SELECT count(*) FROM blocks"));
    VL_ASSIGN_OR_RETURN(const auto bubbles, count(db, "SELECT count(*) FROM bubbles"));
    VL_ASSIGN_OR_RETURN(const auto anchors, count(db, "SELECT count(*) FROM anchors"));
    VL_ASSIGN_OR_RETURN(const auto refs, count(db, "SELECT count(*) FROM asset_refs"));
    result.blocks = static_cast<std::uint64_t>(blocks);
    result.bubbles = static_cast<std::uint64_t>(bubbles);
    result.anchors = static_cast<std::uint64_t>(anchors);
    result.asset_refs = static_cast<std::uint64_t>(refs);
    return result;
  });
}

}  // namespace velmora::incremental
