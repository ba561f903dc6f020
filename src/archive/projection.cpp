/*
 * Turns a notebook document into rows for a set of SQLite tables, reads those rows back for
 * comparison, and stores image bytes under their hash. A document flows from JSON through
 * project(), which gathers rows from the lessons and the tree into one Projection, and
 * write_document then swaps the table contents for it inside the caller's transaction.
 * read_projection goes the other way and checks column types as it loads, so both directions give
 * values that can be compared with ==. Helpers for JSON lookup, typed column reads and bulk
 * inserts carry the shared rules. Image rows are handled apart from the mirror: insert_blob relies
 * on blob to decide whether a stored row can be kept.
 */
#include "archive/projection.h"

#include <limits>

#include "archive/schema.h"
#include "core/sha256.h"
#include "core/unique.h"
#include "search/search_index.h"
#include "validation/validation.h"

namespace velmora::archive {

namespace {

// Texts of the design's format: used as written.
constexpr char kSyntheticTime[] = "1970-01-01T00:00:00.000Z";
// The cast makes length() count bytes; on text it would count characters, and a payload of
// accented letters could pass well above the cap. 9,999,999 bytes load, while 10,000,000 come back
// as NULL, which read_text refuses.
constexpr char kPayloadCap[] = "CASE WHEN length(CAST(payload AS BLOB))<10000000 THEN payload ELSE NULL END";

// Gives nullptr both for a missing key and for a value that is not an object, so lookups can be
// chained without checking the type first. A key holding JSON null still gives a non-null pointer.
// The pointer refers into `object` and must not outlive it.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Points at the string stored inside the document instead of copying it; a value of another type
// looks the same as a missing one.
const std::string* string_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A string, or none for null; anything else is not a valid optional text.
bool optional_text(const Json& object, const char* name, std::optional<std::string>& out) {
  const Json* value = member(object, name);
  // An absent key and an explicit null both mean none, so the two spellings project to equal rows.
  if (value == nullptr || value->is_null()) {
    out.reset();
    return true;
  }
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Accepts integers as well as fractions: a coordinate written as 1 becomes 1.0.
std::optional<double> number_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

// Whole numbers that fit a signed 64-bit column.
std::optional<std::int64_t> integer_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (value == nullptr) return std::nullopt;
  // The unsigned case has to come first, because is_number_integer() is also true for unsigned
  // values and reading a large one as signed would wrap. 9223372036854775807 passes;
  // 9223372036854775808 gives none. A number written as 1.0 is a float and gives none as well.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Writes one row per distinct hash for a single owner. `prefix` and `block` must agree: "block:"
// goes with true and "bubble:" with false, since read_projection rebuilds the owner from whichever
// id is set. Block "b1" showing image h twice gives the single key ("block:b1", h), because
// `found` is a set.
void add_refs(Projection& into, const std::string& prefix, const std::string& owner_id,
              const std::set<std::string>& found, bool block) {
  for (const std::string& hash : found) {
    AssetRefRow row;
    (block ? row.block_id : row.bubble_id) = owner_id;
    into.asset_refs.insert_or_assign(AssetRefKey{prefix + owner_id, hash}, std::move(row));
  }
}

// The id comes back through a parameter because it is the map key and TreeNodeRow has no field for
// it. `id` is left untouched when the node is refused.
Result<TreeNodeRow> tree_node(const Json& node, std::string& id) {
  const Error invalid = Error::message("Archivio non valido: Metadati gerarchia");
  const std::string* node_id = string_member(node, "id");
  const std::string* kind = string_member(node, "kind");
  const std::string* title = string_member(node, "title");
  const std::string* created = string_member(node, "createdAt");
  const std::string* updated = string_member(node, "updatedAt");
  const Json* expanded = member(node, "expanded");
  const auto order = integer_member(node, "order");
  TreeNodeRow row;
  // The two optional_text calls also fill `row`, so this condition does part of the work. They
  // come last and may be skipped by the short circuit, which does no harm since the row is then
  // dropped.
  if (node_id == nullptr || kind == nullptr || title == nullptr || created == nullptr || updated == nullptr ||
      expanded == nullptr || !expanded->is_boolean() || !order || !optional_text(node, "parentId", row.parent_id) ||
      !optional_text(node, "deletedAt", row.deleted_at)) {
    return invalid;
  }
  id = *node_id;
  row.kind = *kind;
  row.title = *title;
  row.order = *order;
  row.created_at = *created;
  row.updated_at = *updated;
  row.expanded = expanded->get<bool>();
  // Set for the "lesson" kind alone, so a node of another kind keeps none and is stored with a
  // NULL lesson_id.
  if (*kind == "lesson") row.lesson_id = *node_id;
  return row;
}

// --- Reading columns with their declared types ---------------------------------------------------

Error column_type_error(const char* table, const char* column) {
  return Error::sqlite(SQLITE_MISMATCH, std::string("Tipo di colonna non valido: ") + table + "." + column);
}

// SQLite lets a column hold values of other types than the declared one and converts them on
// request. The type is therefore tested before the value is fetched; otherwise the integer 5 in a
// text column would pass as "5".
Status read_text(const Statement& stmt, int column, const char* table, const char* name, std::string& out) {
  if (stmt.column_type(column) != SQLITE_TEXT) return column_type_error(table, name);
  out = stmt.column_text(column);
  return {};
}

// NULL becomes none, the reverse of what bind_optional writes; any other non-text value is still
// an error.
Status read_optional_text(const Statement& stmt, int column, const char* table, const char* name,
                          std::optional<std::string>& out) {
  if (stmt.column_is_null(column)) {
    out.reset();
    return {};
  }
  std::string text;
  VL_RETURN_IF_ERROR(read_text(stmt, column, table, name, text));
  out = std::move(text);
  return {};
}

// Strict on the storage type, so a NULL or a text is an error and does not turn into 0.
Status read_integer(const Statement& stmt, int column, const char* table, const char* name, std::int64_t& out) {
  if (stmt.column_type(column) != SQLITE_INTEGER) return column_type_error(table, name);
  out = stmt.column_int(column);
  return {};
}

Status read_optional_real(const Statement& stmt, int column, const char* table, const char* name,
                          std::optional<double>& out) {
  const int type = stmt.column_type(column);
  if (type == SQLITE_NULL) {
    out.reset();
    return {};
  }
  // SQLite may hold a whole-numbered coordinate as an integer, so both numeric types are accepted:
  // a stored 1 is read as 1.0. Text and blobs are refused.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return column_type_error(table, name);
  out = stmt.column_double(column);
  return {};
}

// Runs `sql` and hands each row to `row`.
template <class F>
Status for_each_row(const Connection& db, std::string_view sql, F&& row) {
  // Ends at the first failed step or the first error from `row`, leaving later rows unread. An
  // empty result succeeds without calling `row`.
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool more, stmt.step());
    if (!more) return {};
    VL_RETURN_IF_ERROR(row(stmt));
  }
}

// None is written as SQL NULL, not as an empty string, so that reading the column back gives none
// again and the projections stay equal.
Status bind_optional(Statement& stmt, int index, const std::optional<std::string>& text) {
  return text ? stmt.bind(index, *text) : stmt.bind_null(index);
}

Status bind_optional(Statement& stmt, int index, const std::optional<double>& value) {
  return value ? stmt.bind(index, *value) : stmt.bind_null(index);
}

// `sql` is expected to be a SELECT EXISTS(...) query, which yields 1 or 0; no value at all counts
// as absent.
Result<bool> table_exists(const Connection& db, std::string_view sql) {
  VL_ASSIGN_OR_RETURN(const auto exists, query_int(db, sql));
  return exists.value_or(0) == 1;
}

// Prepares `sql` once and runs it for every element, with `bind` filling the parameters.
template <class Map, class Bind>
Status insert_all(const Connection& db, std::string_view sql, const Map& rows, Bind&& bind) {
  // Prepared before the loop, so a missing table is an error even when there are no rows to
  // insert.
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  for (const auto& [key, row] : rows) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. A reset
    // keeps the old bindings, so `bind` must set every parameter, NULL included, or a value from
    // the previous row would slip into this one.
    VL_RETURN_IF_ERROR(stmt.reset());
    VL_RETURN_IF_ERROR(bind(stmt, key, row));
    VL_RETURN_IF_ERROR(stmt.run());
  }
  return {};
}

// Inserts owners before the rows that name them: lessons first, then blocks and bubbles, then the
// anchors and image references that point at those. The statements list no column names, so the
// parameter numbers must follow the column order of the tables; a changed table needs a matching
// change here.
Status insert_projection(const Connection& db, const Projection& p, bool with_tree) {
  VL_RETURN_IF_ERROR(insert_all(db, "INSERT INTO lessons VALUES(?1,?2)", p.lessons,
                                [](Statement& s, const std::string& id, const std::string& title) -> Status {
                                  VL_RETURN_IF_ERROR(s.bind(1, id));
                                  return s.bind(2, title);
                                }));
  if (with_tree) {
    // Rows go in by id order, not parent first: node "a" under parent "b" is inserted before "b".
    VL_RETURN_IF_ERROR(insert_all(
        db, "INSERT INTO tree_nodes VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)", p.tree_nodes,
        [](Statement& s, const std::string& id, const TreeNodeRow& n) -> Status {
          VL_RETURN_IF_ERROR(s.bind(1, id));
          VL_RETURN_IF_ERROR(bind_optional(s, 2, n.parent_id));
          VL_RETURN_IF_ERROR(s.bind(3, n.kind));
          VL_RETURN_IF_ERROR(s.bind(4, n.title));
          VL_RETURN_IF_ERROR(s.bind(5, n.order));
          VL_RETURN_IF_ERROR(s.bind(6, n.created_at));
          VL_RETURN_IF_ERROR(s.bind(7, n.updated_at));
          // Stored as 1 or 0; read_projection takes 1 as true.
          VL_RETURN_IF_ERROR(s.bind(8, std::int64_t{n.expanded ? 1 : 0}));
          VL_RETURN_IF_ERROR(bind_optional(s, 9, n.deleted_at));
          return bind_optional(s, 10, n.lesson_id);
        }));
  }
  VL_RETURN_IF_ERROR(insert_all(db, "INSERT INTO blocks VALUES(?1,?2,?3,?4)", p.blocks,
                                [](Statement& s, const std::string& id, const BlockRow& b) -> Status {
                                  VL_RETURN_IF_ERROR(s.bind(1, id));
                                  VL_RETURN_IF_ERROR(s.bind(2, b.lesson_id));
                                  VL_RETURN_IF_ERROR(s.bind(3, b.kind));
                                  return s.bind(4, b.payload);
                                }));
  VL_RETURN_IF_ERROR(insert_all(db, "INSERT INTO bubbles VALUES(?1,?2,?3)", p.bubbles,
                                [](Statement& s, const std::string& id, const BubbleRow& b) -> Status {
                                  VL_RETURN_IF_ERROR(s.bind(1, id));
                                  VL_RETURN_IF_ERROR(s.bind(2, b.lesson_id));
                                  return s.bind(3, b.payload);
                                }));
  VL_RETURN_IF_ERROR(insert_all(db, "INSERT INTO anchors VALUES(?1,?2,?3,?4,?5,?6)", p.anchors,
                                [](Statement& s, const std::string& id, const AnchorRow& a) -> Status {
                                  VL_RETURN_IF_ERROR(s.bind(1, id));
                                  VL_RETURN_IF_ERROR(s.bind(2, a.source_id));
                                  VL_RETURN_IF_ERROR(s.bind(3, a.bubble_id));
                                  VL_RETURN_IF_ERROR(s.bind(4, a.kind));
                                  VL_RETURN_IF_ERROR(bind_optional(s, 5, a.x));
                                  return bind_optional(s, 6, a.y);
                                }));
  return insert_all(db, "INSERT INTO asset_refs VALUES(?1,?2,?3,?4)", p.asset_refs,
                    [](Statement& s, const AssetRefKey& key, const AssetRefRow& r) -> Status {
                      // The map key is split over the first and the last column here, whereas
                      // read_projection selects owner and hash side by side.
                      VL_RETURN_IF_ERROR(s.bind(1, key.first));
                      VL_RETURN_IF_ERROR(bind_optional(s, 2, r.block_id));
                      VL_RETURN_IF_ERROR(bind_optional(s, 3, r.bubble_id));
                      return s.bind(4, key.second);
                    });
}

// For statements with a single parameter; both callers use it to write the one row with id 1.
Status bind_and_run(Statement& stmt, std::string_view first) {
  VL_RETURN_IF_ERROR(stmt.bind(1, first));
  return stmt.run();
}

}  // namespace

// --- Computing the mirror ------------------------------------------------------------------------

void inline_anchors(const Json& node, const std::string& block_id, Projection& into) {
  // Walks the tree depth first through `content`, so the recursion is as deep as the nesting of
  // the text. Values that are not objects are passed over.
  if (!node.is_object()) return;
  const std::string* type = string_member(node, "type");
  if (type != nullptr && *type == "inlineAnchor") {
    const Json* attrs = member(node, "attrs");
    const std::string* id = attrs == nullptr ? nullptr : string_member(*attrs, "id");
    const std::string* bubble_id = attrs == nullptr ? nullptr : string_member(*attrs, "bubbleId");
    // An inline anchor without a string id or bubbleId gives no row and no error, unlike an image
    // anchor, which makes project_lesson fail. If an id occurs twice, the later anchor replaces
    // the earlier one.
    if (id != nullptr && bubble_id != nullptr) {
      into.anchors.insert_or_assign(*id, AnchorRow{block_id, *bubble_id, "inline", std::nullopt, std::nullopt});
    }
  }
  const Json* content = member(node, "content");
  if (content != nullptr && content->is_array()) {
    for (const Json& child : *content) inline_anchors(child, block_id, into);
  }
}

// Collects into a set, so an image used many times under one owner counts once. Callers pass a
// fresh set for each owner, otherwise images of one block would be credited to the next.
void hashes(const Json& node, std::set<std::string>& into) {
  if (!node.is_object()) return;
  const std::string* type = string_member(node, "type");
  const Json* attrs = member(node, "attrs");
  if (type != nullptr && *type == "managedImage" && attrs != nullptr) {
    if (const std::string* hash = string_member(*attrs, "assetId")) into.insert(*hash);
  }
  const Json* content = member(node, "content");
  if (content != nullptr && content->is_array()) {
    for (const Json& child : *content) hashes(child, into);
  }
  // An anchor keeps a copy of its bubble; images shown in that copy count for the block too.
  const Json* snapshot = attrs == nullptr ? nullptr : member(*attrs, "snapshot");
  const Json* kept = snapshot == nullptr ? nullptr : member(*snapshot, "content");
  // The copied content may be a list of nodes or a single root node, and both forms are followed.
  // For {"type":"doc","content":[...]} the second branch applies and the recursion enters its
  // children. Since this goes through hashes() again, a snapshot nested in a snapshot is searched
  // too.
  if (kept != nullptr && kept->is_array()) {
    for (const Json& child : *kept) hashes(child, into);
  } else if (kept != nullptr) {
    hashes(*kept, into);
  }
}

// Adds to whatever `into` already holds, and an id met again overwrites the earlier row. On an
// error the rows added so far stay in `into`, so the caller has to discard it, as the callers here
// do.
Status project_lesson(const Json& lesson, Projection& into) {
  const std::string* id = string_member(lesson, "id");
  if (id == nullptr) return Error::message("ID lezione assente");
  const std::string* title = string_member(lesson, "title");
  if (title == nullptr) return Error::message("Titolo assente");
  into.lessons.insert_or_assign(*id, *title);

  const Json* blocks = member(lesson, "blocks");
  if (blocks == nullptr || !blocks->is_array()) return Error::message("Blocchi assenti");
  for (const Json& block : *blocks) {
    const std::string* block_id = string_member(block, "id");
    if (block_id == nullptr) return Error::message("Archivio non valido: blocco");
    // Canonical text makes equal blocks give equal strings, so a stored payload can be compared
    // with a computed one byte by byte.
    into.blocks.insert_or_assign(*block_id, BlockRow{*id, "text", canonical_json(block)});
    std::set<std::string> found;
    if (const Json* content = member(block, "content")) {
      inline_anchors(*content, *block_id, into);
      hashes(*content, found);
    }
    add_refs(into, "block:", *block_id, found, true);
  }

  const Json* images = member(lesson, "images");
  // Images may be missing altogether, while a lesson without blocks or bubbles is an error.
  if (images != nullptr && images->is_array()) {
    for (const Json& image : *images) {
      const std::string* image_id = string_member(image, "id");
      const std::string* asset_id = string_member(image, "assetId");
      const Json* anchors = member(image, "anchors");
      if (image_id == nullptr || asset_id == nullptr || anchors == nullptr || !anchors->is_array()) {
        return Error::message("Archivio non valido: immagine canvas");
      }
      // Canvas images share the map and table of text blocks and differ by kind. The two therefore
      // share one id space: an image with the id of a text block would replace its row.
      into.blocks.insert_or_assign(*image_id, BlockRow{*id, "image", canonical_json(image)});
      add_refs(into, "block:", *image_id, {*asset_id}, true);
      for (const Json& anchor : *anchors) {
        const std::string* anchor_id = string_member(anchor, "id");
        const std::string* bubble_id = string_member(anchor, "bubbleId");
        const auto x = number_member(anchor, "x");
        const auto y = number_member(anchor, "y");
        // Both coordinates are required here, which is why a row of kind "image" has x and y while
        // an inline anchor has neither.
        if (anchor_id == nullptr || bubble_id == nullptr || !x || !y) {
          return Error::message("Archivio non valido: ancoraggio immagine");
        }
        into.anchors.insert_or_assign(*anchor_id, AnchorRow{*image_id, *bubble_id, "image", x, y});
      }
    }
  }

  const Json* bubbles = member(lesson, "bubbles");
  if (bubbles == nullptr || !bubbles->is_object()) return Error::message("Bollicine assenti");
  // The bubble's id is its key in the object; an "id" inside the bubble is not consulted.
  for (const auto& [key, bubble] : bubbles->items()) {
    into.bubbles.insert_or_assign(key, BubbleRow{*id, canonical_json(bubble)});
    std::set<std::string> found;
    if (const Json* content = member(bubble, "content")) hashes(*content, found);
    add_refs(into, "bubble:", key, found, false);
  }
  return {};
}

// Starts from an empty projection, so a failure returns the error without partial rows.
Result<Projection> project_lesson(const Json& lesson) {
  Projection projection;
  VL_RETURN_IF_ERROR(project_lesson(lesson, projection));
  return projection;
}

Result<Projection> project(const Json& document) {
  Projection projection;
  // The top-level lesson goes in first. Should a member of `documents` carry the same lesson id,
  // its title and any rows with matching ids win, because they are added later.
  VL_RETURN_IF_ERROR(project_lesson(document, projection));
  const Json* navigation = member(document, "navigation");
  if (navigation == nullptr) {
    // These lookups cannot give null: project_lesson has just succeeded, and it fails when the id
    // or title is missing.
    const std::string& id = *string_member(document, "id");
    // The fixed timestamps keep the result a function of the document alone. With the current
    // time, projecting the same text twice would give unequal rows. The values are positional, so
    // they must follow the field order of TreeNodeRow.
    projection.tree_nodes.emplace(id, TreeNodeRow{std::nullopt, "lesson", *string_member(document, "title"), 0,
                                                  kSyntheticTime, kSyntheticTime, false, std::nullopt, id});
    return projection;
  }
  const Json* documents = member(*navigation, "documents");
  if (documents != nullptr && documents->is_object()) {
    // Lessons are stored under the id found inside them; the key of the `documents` member is not
    // used.
    for (const auto& [key, lesson] : documents->items()) VL_RETURN_IF_ERROR(project_lesson(lesson, projection));
  }
  const Json* nodes = member(*navigation, "nodes");
  if (nodes != nullptr && nodes->is_array()) {
    for (const Json& node : *nodes) {
      std::string id;
      VL_ASSIGN_OR_RETURN(TreeNodeRow row, tree_node(node, id));
      projection.tree_nodes.insert_or_assign(std::move(id), std::move(row));
    }
  }
  return projection;
}

// --- The tables ----------------------------------------------------------------------------------

Result<Projection> read_projection(const Connection& db) {
  Projection p;
  VL_RETURN_IF_ERROR(for_each_row(db, "SELECT id,title FROM lessons", [&](const Statement& s) -> Status {
    std::string id, title;
    VL_RETURN_IF_ERROR(read_text(s, 0, "lessons", "id", id));
    VL_RETURN_IF_ERROR(read_text(s, 1, "lessons", "title", title));
    p.lessons.insert_or_assign(std::move(id), std::move(title));
    return {};
  }));

  VL_ASSIGN_OR_RETURN(const auto version, query_int(db, "PRAGMA user_version"));
  // The version decides here, while write_document looks for the table itself. A version 2 archive
  // reads back with no nodes, although project() gives one for a document without navigation, so
  // the two are not equal for such archives.
  if (version.value_or(0) >= 3) {
    VL_RETURN_IF_ERROR(for_each_row(
        db,
        "SELECT id,parent_id,kind,title,sort_order,created_at,updated_at,expanded,deleted_at,lesson_id FROM tree_nodes",
        [&](const Statement& s) -> Status {
          std::string id;
          TreeNodeRow n;
          std::int64_t expanded = 0;
          VL_RETURN_IF_ERROR(read_text(s, 0, "tree_nodes", "id", id));
          VL_RETURN_IF_ERROR(read_optional_text(s, 1, "tree_nodes", "parent_id", n.parent_id));
          VL_RETURN_IF_ERROR(read_text(s, 2, "tree_nodes", "kind", n.kind));
          VL_RETURN_IF_ERROR(read_text(s, 3, "tree_nodes", "title", n.title));
          VL_RETURN_IF_ERROR(read_integer(s, 4, "tree_nodes", "sort_order", n.order));
          VL_RETURN_IF_ERROR(read_text(s, 5, "tree_nodes", "created_at", n.created_at));
          VL_RETURN_IF_ERROR(read_text(s, 6, "tree_nodes", "updated_at", n.updated_at));
          VL_RETURN_IF_ERROR(read_integer(s, 7, "tree_nodes", "expanded", expanded));
          VL_RETURN_IF_ERROR(read_optional_text(s, 8, "tree_nodes", "deleted_at", n.deleted_at));
          VL_RETURN_IF_ERROR(read_optional_text(s, 9, "tree_nodes", "lesson_id", n.lesson_id));
          // Any integer other than 1 reads as false and raises no error.
          n.expanded = expanded == 1;
          p.tree_nodes.insert_or_assign(std::move(id), std::move(n));
          return {};
        }));
  }

  // The capped expression stands in place of the payload column, so an oversized value reaches
  // read_text as NULL. That stops the whole read; the block is not silently left out.
  VL_RETURN_IF_ERROR(for_each_row(db, std::string("SELECT id,lesson_id,kind,") + kPayloadCap + " FROM blocks",
                                  [&](const Statement& s) -> Status {
                                    std::string id;
                                    BlockRow b;
                                    VL_RETURN_IF_ERROR(read_text(s, 0, "blocks", "id", id));
                                    VL_RETURN_IF_ERROR(read_text(s, 1, "blocks", "lesson_id", b.lesson_id));
                                    VL_RETURN_IF_ERROR(read_text(s, 2, "blocks", "kind", b.kind));
                                    VL_RETURN_IF_ERROR(read_text(s, 3, "blocks", "payload", b.payload));
                                    p.blocks.insert_or_assign(std::move(id), std::move(b));
                                    return {};
                                  }));
  VL_RETURN_IF_ERROR(for_each_row(db, std::string("SELECT id,lesson_id,") + kPayloadCap + " FROM bubbles",
                                  [&](const Statement& s) -> Status {
                                    std::string id;
                                    BubbleRow b;
                                    VL_RETURN_IF_ERROR(read_text(s, 0, "bubbles", "id", id));
                                    VL_RETURN_IF_ERROR(read_text(s, 1, "bubbles", "lesson_id", b.lesson_id));
                                    VL_RETURN_IF_ERROR(read_text(s, 2, "bubbles", "payload", b.payload));
                                    p.bubbles.insert_or_assign(std::move(id), std::move(b));
                                    return {};
                                  }));
  VL_RETURN_IF_ERROR(for_each_row(db, "SELECT id,source_id,bubble_id,kind,x,y FROM anchors",
                                  [&](const Statement& s) -> Status {
                                    std::string id;
                                    AnchorRow a;
                                    VL_RETURN_IF_ERROR(read_text(s, 0, "anchors", "id", id));
                                    VL_RETURN_IF_ERROR(read_text(s, 1, "anchors", "source_id", a.source_id));
                                    VL_RETURN_IF_ERROR(read_text(s, 2, "anchors", "bubble_id", a.bubble_id));
                                    VL_RETURN_IF_ERROR(read_text(s, 3, "anchors", "kind", a.kind));
                                    // Inline anchors hold NULL in both coordinates, hence the
                                    // optional read.
                                    VL_RETURN_IF_ERROR(read_optional_real(s, 4, "anchors", "x", a.x));
                                    VL_RETURN_IF_ERROR(read_optional_real(s, 5, "anchors", "y", a.y));
                                    p.anchors.insert_or_assign(std::move(id), std::move(a));
                                    return {};
                                  }));
  VL_RETURN_IF_ERROR(for_each_row(
      db, "SELECT owner,hash,block_id,bubble_id FROM asset_refs", [&](const Statement& s) -> Status {
        AssetRefKey key;
        AssetRefRow r;
        VL_RETURN_IF_ERROR(read_text(s, 0, "asset_refs", "owner", key.first));
        VL_RETURN_IF_ERROR(read_text(s, 1, "asset_refs", "hash", key.second));
        VL_RETURN_IF_ERROR(read_optional_text(s, 2, "asset_refs", "block_id", r.block_id));
        VL_RETURN_IF_ERROR(read_optional_text(s, 3, "asset_refs", "bubble_id", r.bubble_id));
        // The owner text repeats what the id columns say, so it is rebuilt and compared: block_id
        // "b1" requires owner "block:b1". If both ids are set, the block id decides and the bubble
        // id stays in the row, which then differs from a computed one.
        std::string expected;
        if (r.block_id) {
          expected = "block:" + *r.block_id;
        } else if (r.bubble_id) {
          expected = "bubble:" + *r.bubble_id;
        } else {
          return Error::message("Proprietario asset assente");
        }
        if (key.first != expected) return Error::message("Proprietario asset incoerente");
        p.asset_refs.insert_or_assign(std::move(key), std::move(r));
        return {};
      }));
  return p;
}

Status write_document(const Connection& db, std::string_view text) {
  // Validation, parsing and projection come before any statement that changes data, so a bad
  // document is refused while the old rows are still in place.
  VL_RETURN_IF_ERROR(validation::validate(text));
  VL_ASSIGN_OR_RETURN(const Json document, parse_json(text));
  VL_ASSIGN_OR_RETURN(const Projection projection, project(document));
  VL_ASSIGN_OR_RETURN(
      const bool with_tree,
      table_exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='tree_nodes')"));

  // The reverse of the insert order: references and anchors go before the blocks and bubbles they
  // name, and lessons go last. Clearing owners first could break foreign keys.
  VL_RETURN_IF_ERROR(db.exec("DELETE FROM asset_refs; DELETE FROM anchors; DELETE FROM blocks; DELETE FROM bubbles;"));
  // Archives without this table are still writable; an unconditional DELETE would fail on them.
  if (with_tree) VL_RETURN_IF_ERROR(db.exec("DELETE FROM tree_nodes;"));
  VL_RETURN_IF_ERROR(db.exec("DELETE FROM lessons;"));
  VL_RETURN_IF_ERROR(insert_projection(db, projection, with_tree));

  {
    // The text is stored exactly as given, not in canonical form. The fixed id 1 keeps a single
    // row, so a second write updates it.
    VL_ASSIGN_OR_RETURN(Statement store, Statement::prepare(db, "INSERT INTO workspace VALUES(1,?1) ON CONFLICT(id) "
                                                                "DO UPDATE SET raw=excluded.raw"));
    VL_RETURN_IF_ERROR(bind_and_run(store, text));
  }

  // The identity is tested after the tables have been changed, so both refusals below count on the
  // caller's rollback to bring the old rows back.
  const std::string* archive_id = string_member(document, "archiveId");
  if (archive_id == nullptr) {
    return Error::message("Identità archivio assente: salva il documento prima di migrare");
  }
  {
    VL_ASSIGN_OR_RETURN(Statement stored, Statement::prepare(db, "SELECT archive_id FROM archive_meta WHERE id=1"));
    VL_ASSIGN_OR_RETURN(const bool row, stored.step());
    // No row yet means the archive has no identity and takes this one below. A stored value that
    // is not text is refused like a different id.
    if (row && (stored.column_type(0) != SQLITE_TEXT || stored.column_text(0) != *archive_id)) {
      return Error::message("Identità archivio differente: scrittura rifiutata");
    }
  }
  {
    // At this point the row is either absent or already equal, so a conflict needs no update.
    VL_ASSIGN_OR_RETURN(Statement claim, Statement::prepare(db, "INSERT INTO archive_meta(id,archive_id) VALUES(1,?1) "
                                                                "ON CONFLICT(id) DO NOTHING"));
    VL_RETURN_IF_ERROR(bind_and_run(claim, *archive_id));
  }

  // Runs once the new rows are in place, so the check meets the tables as this write leaves them.
  VL_RETURN_IF_ERROR(check_catalog(db, document));

  VL_ASSIGN_OR_RETURN(
      const bool with_search,
      table_exists(db, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE name='search_index' AND type='table')"));
  if (with_search) VL_RETURN_IF_ERROR(search::synchronize(db, document));
  return {};
}

// --- Image rows ----------------------------------------------------------------------------------

Result<Blob> blob(const Connection& db, std::string_view hash) {
  // Tested first, so a malformed name neither reaches the database nor gets into the message built
  // next.
  if (!is_content_hash(hash)) return Error::message("Hash immagine non valido");
  const Error damaged = Error::message("BLOB " + std::string(hash) + " mancante o corrotto; riferimento conservato");

  VL_ASSIGN_OR_RETURN(Statement stmt,
                      Statement::prepare(db, "SELECT mime,width,height,byte_length,CASE WHEN length(data) BETWEEN 1 "
                                             "AND 12582912 THEN data ELSE NULL END FROM assets WHERE hash=?1"));
  VL_RETURN_IF_ERROR(stmt.bind(1, hash));
  VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
  // Data that is empty or above 12,582,912 bytes arrives as NULL and is not loaded; together with
  // a missing row and data stored as text, it counts as damaged.
  if (!row || stmt.column_type(4) != SQLITE_BLOB) return damaged;
  // Columns 1 to 3 are width, height and byte length. Negative values are ruled out here because
  // they are cast to unsigned types below, where -1 would become a huge number.
  for (int column = 1; column <= 3; ++column) {
    if (stmt.column_type(column) != SQLITE_INTEGER || stmt.column_int(column) < 0) return damaged;
  }
  // Without this limit the casts below would drop the high bits: a width of 4294967296 would turn
  // into 0.
  if (stmt.column_type(0) != SQLITE_TEXT || stmt.column_int(1) > std::numeric_limits<std::uint32_t>::max() ||
      stmt.column_int(2) > std::numeric_limits<std::uint32_t>::max()) {
    return damaged;
  }
  Blob result;
  result.bytes = stmt.column_blob(4);
  // The cheap length test comes first, so the digest is computed only when the size matches.
  if (static_cast<std::int64_t>(result.bytes.size()) != stmt.column_int(3) || sha256_hex(result.bytes) != hash) {
    return damaged;
  }
  result.meta.id = std::string(hash);
  // The type and dimensions are taken from the row and are not derived from the bytes; the digest
  // says nothing about them. insert_blob covers that by comparing them with a new inspection.
  result.meta.mime = stmt.column_text(0);
  result.meta.width = static_cast<std::uint32_t>(stmt.column_int(1));
  result.meta.height = static_cast<std::uint32_t>(stmt.column_int(2));
  result.meta.byte_length = static_cast<std::uint64_t>(stmt.column_int(3));
  return result;
}

Result<assets::AssetMeta> insert_blob(const Connection& db, std::string_view bytes) {
  // Inspection comes before any query, so bytes it refuses leave the database untouched. The id it
  // returns serves as the hash of the row.
  VL_ASSIGN_OR_RETURN(assets::AssetMeta meta, assets::inspect(bytes));

  VL_ASSIGN_OR_RETURN(Statement exists, Statement::prepare(db, "SELECT EXISTS(SELECT 1 FROM assets WHERE hash=?1)"));
  VL_RETURN_IF_ERROR(exists.bind(1, meta.id));
  VL_ASSIGN_OR_RETURN(const bool row, exists.step());
  const bool stored_before = row && exists.column_int(0) == 1;
  // Ends the lookup before the same table is read again and written.
  VL_RETURN_IF_ERROR(exists.reset());
  if (stored_before) {
    auto stored = blob(db, meta.id);
    // A failure from blob() is not returned: it means the stored row cannot be relied on and has
    // to be kept aside. A row whose bytes match but whose type or size differs from the inspection
    // takes the same path.
    if (stored.ok() && stored->meta == meta && stored->bytes == bytes) return meta;
    // The row is damaged or disagrees with its own bytes: keep it before replacing it.
    VL_ASSIGN_OR_RETURN(Statement keep,
                        Statement::prepare(db, "INSERT INTO preserved_assets SELECT ?1,hash,json_object('mime',mime,"
                                               "'width',width,'height',height,'byteLength',byte_length),data FROM "
                                               "assets WHERE hash=?2"));
    // The copy gets a key of its own rather than the hash, since the same hash may have to be kept
    // aside more than once. Copying within SQL also carries over data that blob() would not load,
    // such as an oversized value.
    VL_RETURN_IF_ERROR(keep.bind(1, unique()));
    VL_RETURN_IF_ERROR(keep.bind(2, meta.id));
    VL_RETURN_IF_ERROR(keep.run());
  }

  // An existing row is updated in place, not deleted and inserted again, so references to its hash
  // stay valid while the content is replaced.
  VL_ASSIGN_OR_RETURN(Statement store,
                      Statement::prepare(db, "INSERT INTO assets VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(hash) DO UPDATE "
                                             "SET mime=excluded.mime,width=excluded.width,height=excluded.height,"
                                             "byte_length=excluded.byte_length,data=excluded.data"));
  VL_RETURN_IF_ERROR(store.bind(1, meta.id));
  VL_RETURN_IF_ERROR(store.bind(2, meta.mime));
  VL_RETURN_IF_ERROR(store.bind(3, std::int64_t{meta.width}));
  VL_RETURN_IF_ERROR(store.bind(4, std::int64_t{meta.height}));
  VL_RETURN_IF_ERROR(store.bind(5, static_cast<std::int64_t>(meta.byte_length)));
  // Bound as a blob because blob() accepts no other storage type for the data; the same bytes
  // bound as text would later count as damaged.
  VL_RETURN_IF_ERROR(store.bind_blob(6, bytes));
  VL_RETURN_IF_ERROR(store.run());
  return meta;
}

}  // namespace velmora::archive
