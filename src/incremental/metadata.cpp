/*
 * Builds, reads and checks the canonical metadata of an archive. normalize_metadata projects a
 * workspace document onto the five-member form, and the read functions fetch the stored text from
 * row 1 of `workspace`. validate_meta then works in stages, each relying on what the earlier ones
 * proved: size and format, exact shape, every node on its own, parent chains, selection.
 * validate_catalog is a separate step because it compares the image entries with database rows.
 * Nothing is kept between calls.
 */
#include "incremental/metadata.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.h"
#include "incremental/json_util.h"

namespace velmora::incremental {
namespace {

// Every whole number up to this one is exact in a double, so an order value survives a reader that
// stores numbers as doubles.
constexpr std::uint64_t kMaxOrder = 9'007'199'254'740'991ULL;  // 2^53 - 1

// node_members checks that each of these names is present and that the node has 9 members, which
// together rule out an unknown tenth. A change to this list needs the same change to that count.
const char* const kNodeMembers[] = {"id",        "parentId",  "kind",     "title",    "order",
                                    "createdAt", "updatedAt", "expanded", "deletedAt"};

// A JSON integer that is not negative (the reader gives unsigned, a value built in code signed).
bool is_whole_number(const Json& value) {
  // The unsigned test comes first so that a value above the signed 64-bit range is never read as
  // signed. A float such as 2.0 is neither kind and is refused, even though it equals a whole
  // number.
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool non_empty_string(const Json& value) { return value.is_string() && !value.get_ref<const std::string&>().empty(); }

// Any value but null counts as trashed, the empty string included. The member must exist, so this
// is called only on nodes that node_members has accepted.
bool is_trashed(const Json& node) { return !node["deletedAt"].is_null(); }

Status shape(const Json& meta) {
  const Error invalid = Error::message("Metadati canonici non validi");
  // Size five plus the five names found below means no extra member can slip in.
  if (!meta.is_object() || meta.size() != 5) return invalid;
  for (const char* key : {"format", "archiveId", "id", "assets", "navigation"}) {
    if (!meta.contains(key)) return invalid;
  }
  if (!is_identifier(meta["archiveId"]) || !is_identifier(meta["id"])) return invalid;
  const Json& navigation = meta["navigation"];
  if (!navigation.is_object() || navigation.size() != 2 || !navigation.contains("nodes") ||
      !navigation.contains("documents")) {
    return invalid;
  }
  const Json& documents = navigation["documents"];
  if (!documents.is_object() || !documents.empty()) return invalid;
  const Json& assets = meta["assets"];
  // Only the number of entries is checked; what each entry holds is compared with the stored rows
  // by validate_catalog.
  if (!assets.is_object() || assets.size() > kMaxCatalogAssets) return invalid;
  return {};
}

Status node_members(const Json& node) {
  const Error invalid = Error::message("Identità/metadati nodo non validi");
  if (!node.is_object() || node.size() != 9) return invalid;
  for (const char* key : kNodeMembers) {
    if (!node.contains(key)) return invalid;
  }
  if (!is_identifier(node["id"])) return invalid;
  const Json& parent = node["parentId"];
  // Null marks a root node. Here the parent id only has to be well formed; whether it exists and
  // is a folder is settled by the chain walk in validate_meta.
  if (!parent.is_null() && !is_identifier(parent)) return invalid;
  return {};
}

Status node_values(const Json& node) {
  const Json& kind = node["kind"];
  const Json& title = node["title"];
  const Json& order = node["order"];
  // The type tests stand before the reads that depend on them, since get_ref on a non-string would
  // throw. The title limit counts characters, not bytes: 500 times "è" is 1000 bytes and passes.
  // The two required times need only be non-empty strings, as their format is not checked.
  const bool ok = (kind == "folder" || kind == "lesson") && title.is_string() &&
                  scalar_count(title.get_ref<const std::string&>()) <= kMaxNodeTitleChars &&
                  is_whole_number(order) && order.get<std::uint64_t>() <= kMaxOrder &&
                  node["expanded"].is_boolean() && non_empty_string(node["createdAt"]) &&
                  non_empty_string(node["updatedAt"]) &&
                  (node["deletedAt"].is_null() || node["deletedAt"].is_string());
  if (!ok) return Error::message("Metadati gerarchia non validi");
  return {};
}

}  // namespace

bool is_identifier(const Json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 100 || text == "prototype" || text == "constructor") return false;
  // Explicit ASCII ranges do not depend on the locale, and the bytes of an accented UTF-8 letter
  // fall outside them, so such ids are refused.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(text[0])) return false;
  for (const char c : text) {
    if (!alnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The result is parsed but not validated.
Result<Json> read_metadata(const archive::Connection& db) {
  VL_ASSIGN_OR_RETURN(const std::string text, read_metadata_text(db));
  return parse_json(text);
}

Result<std::string> read_metadata_text(const archive::Connection& db) {
  // The cast to BLOB makes length() count bytes, where on text it would count characters. The
  // literal must stay equal to kMaxMetadataBytes, and both sides treat 8,000,000 itself as too
  // large.
  VL_ASSIGN_OR_RETURN(archive::Statement stmt,
                      archive::Statement::prepare(db, "SELECT CASE WHEN length(CAST(raw AS BLOB))<8000000 THEN raw "
                                                      "ELSE NULL END FROM workspace WHERE id=1"));
  VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return no_row_error();
  if (stmt.column_type(0) != SQLITE_TEXT) return type_error(0, stmt.column_type(0));
  return stmt.column_text(0);
}

Result<std::int64_t> schema_version(const archive::Connection& db) {
  VL_ASSIGN_OR_RETURN(const auto version, archive::query_int(db, "PRAGMA user_version"));
  return version.value_or(0);
}

Status validate_meta(const Json& meta) {
  // 1. Size, format and identity type, before anything else is trusted.
  const std::string text = canonical_json(meta);
  // The size is that of the canonical text, so whitespace or member order in the incoming text has
  // no effect. An archiveId that is a string but not an identifier, such as "-bad", passes here
  // and fails in shape() with a different message.
  if (text.size() >= kMaxMetadataBytes || !meta.is_object() || !meta.contains("format") ||
      !is_whole_number(meta["format"]) || meta["format"].get<std::uint64_t>() != 2 || !meta.contains("archiveId") ||
      !meta["archiveId"].is_string()) {
    return Error::message("Metadati archivio non validi o oltre 8 MB");
  }
  // 2. Exact shape.
  VL_RETURN_IF_ERROR(shape(meta));
  // 3. The tree.
  const Json& nodes = meta["navigation"]["nodes"];
  if (!nodes.is_array()) return Error::message("Albero assente");
  if (nodes.size() > kMaxTreeNodes) return Error::message("Limite 25000 voci gerarchiche");
  // 4. Each node on its own.
  std::unordered_map<std::string, const Json*> by_id;
  by_id.reserve(nodes.size());
  for (const Json& node : nodes) {
    VL_RETURN_IF_ERROR(node_members(node));
    // The map keeps pointers into `meta`, which stays unchanged for the whole call. emplace does
    // not replace an existing entry, so a repeated id shows up as a failed insertion.
    const bool fresh = by_id.emplace(node["id"].get<std::string>(), &node).second;
    if (!fresh) return Error::message("Metadati gerarchia non validi");
    VL_RETURN_IF_ERROR(node_values(node));
  }
  // 5. Parent chains: a forest of folders where a live node never sits in the trash.
  std::unordered_set<std::string> proven;
  // `proven` holds ids whose chain is known to end at a root, so later walks stop there instead of
  // climbing again. With a under b under a root, starting at a proves all three, and the walk from
  // b ends at once.
  for (const Json& start : nodes) {
    std::unordered_set<std::string> walk;
    const Json* node = &start;
    for (;;) {
      const auto& id = (*node)["id"].get_ref<const std::string&>();
      if (proven.contains(id)) break;
      // An id met twice in the same walk closes a loop; a node that is its own parent is caught on
      // the second pass.
      if (!walk.insert(id).second) return Error::message("Gerarchia ciclica");
      const Json& parent_id = (*node)["parentId"];
      if (parent_id.is_null()) break;
      if (!parent_id.is_string()) return Error::message("Genitore non valido");
      const auto parent = by_id.find(parent_id.get<std::string>());
      if (parent == by_id.end()) return Error::message("Genitore assente");
      const Json& parent_node = *parent->second;
      // The link to the parent is checked before stepping up, so stopping at a proven id skips no
      // check. A trashed node may sit under a live folder, but not the reverse.
      if (parent_node["kind"] != "folder" || (is_trashed(parent_node) && !is_trashed(*node))) {
        return Error::message("Genitore non valido");
      }
      node = &parent_node;
    }
    proven.merge(walk);
  }
  // 6. The selection names a live lesson.
  const Json& selection = meta["id"];
  if (!selection.is_string()) return Error::message("Selezione assente");
  const auto selected = by_id.find(selection.get<std::string>());
  if (selected == by_id.end()) return Error::message("Selezione non valida");
  if ((*selected->second)["kind"] != "lesson" || is_trashed(*selected->second)) {
    return Error::message("Selezione cestinata/non lezione");
  }
  return {};
}

Status validate_catalog(const archive::Connection& db, const Json& meta) {
  if (!meta.is_object() || !meta.contains("assets") || !meta["assets"].is_object()) {
    return Error::message("Catalogo assente");
  }
  VL_ASSIGN_OR_RETURN(archive::Statement stmt,
                      archive::Statement::prepare(db, "SELECT json_object('id',hash,'mime',mime,'width',width,'height',"
                                                      "height,'byteLength',byte_length) FROM assets WHERE hash=?1"));
  for (const auto& [hash, entry] : meta["assets"].items()) {
    // A statement that has been stepped must be reset before SQLite accepts a new binding.
    VL_RETURN_IF_ERROR(stmt.reset());
    VL_RETURN_IF_ERROR(stmt.bind(1, hash));
    VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return no_row_error();
    VL_ASSIGN_OR_RETURN(const Json stored, parse_json(stmt.column_text(0)));
    // Only entries of the catalog are looked up; a stored asset that the catalog does not mention
    // is not an error.
    if (!json_equal(stored, entry)) return Error::message("Catalogo BLOB incoerente");
  }
  return {};
}

// `workspace` must be an object. A missing id, title or archiveId becomes null, which
// validate_meta then refuses.
Json normalize_metadata(const Json& workspace) {
  Json nodes;
  const auto navigation = workspace.find("navigation");
  if (navigation != workspace.end() && navigation->is_object() && navigation->contains("nodes") &&
      (*navigation)["nodes"].is_array()) {
    nodes = (*navigation)["nodes"];
  } else {
    // A document without navigation holds one lesson: its projection is a single root node.
    nodes = Json::array({Json{{"id", workspace.value("id", Json())},
                              {"parentId", nullptr},
                              {"kind", "lesson"},
                              {"title", workspace.value("title", Json())},
                              {"order", 0},
                              {"createdAt", "1970-01-01T00:00:00.000Z"},
                              {"updatedAt", "1970-01-01T00:00:00.000Z"},
                              {"expanded", false},
                              {"deletedAt", nullptr}}});
  }
  const auto assets = workspace.find("assets");
  return Json{{"format", 2},
              {"archiveId", workspace.value("archiveId", Json())},
              {"id", workspace.value("id", Json())},
              {"assets", assets != workspace.end() ? *assets : Json::object()},
              {"navigation", Json{{"nodes", std::move(nodes)}, {"documents", Json::object()}}}};
}

// Scans the nodes in order and tolerates unvalidated input, giving nullptr where a part is absent
// or of the wrong type. The pointer refers into `meta` and is valid only while that tree is alive
// and unchanged.
const Json* find_node(const Json& meta, std::string_view id) {
  const auto navigation = meta.find("navigation");
  if (navigation == meta.end() || !navigation->is_object()) return nullptr;
  const auto nodes = navigation->find("nodes");
  if (nodes == navigation->end() || !nodes->is_array()) return nullptr;
  for (const Json& node : *nodes) {
    const auto node_id = node.find("id");
    if (node_id != node.end() && node_id->is_string() && node_id->get_ref<const std::string&>() == id) return &node;
  }
  return nullptr;
}

}  // namespace velmora::incremental
