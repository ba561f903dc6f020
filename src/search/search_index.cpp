/*
 * Flattens a notebook's JSON into search entries keyed "kind:id" and keeps an FTS5 table equal to
 * them. The projection decides what should be there; the other functions read the stored rows,
 * compare by key and replace only what differs. There are two ways to track the result: the
 * whole-notebook functions keep one digest of all tokens in archive_meta, while the group
 * functions keep a digest and a rowid per entry in search_checks. None of them opens a
 * transaction, so after a failure the earlier writes stay unless the caller rolls them back.
 */
#include "search/search_index.h"

#include <cstring>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sha256.h"

namespace velmora::search {

using archive::Connection;
using archive::Statement;

// Only title and body are tokenised; the UNINDEXED columns are stored so that a row can be
// compared and shown without the notebook. Removing diacritics lets "perche" find "perché", and
// the prefix option keeps extra indexes for prefixes of two to four characters. An existing table
// keeps the definition it was created with, so a change here needs rebuild() to take effect.
const char* const kCreateSearchIndex =
    "CREATE VIRTUAL TABLE search_index USING fts5(key UNINDEXED,lesson_id UNINDEXED,node_id UNINDEXED,"
    "kind UNINDEXED,lesson_title UNINDEXED,path UNINDEXED,title,body,tokenize='unicode61 remove_diacritics 2',"
    "prefix='2 3 4');";
// The 'instance' form gives one row for each occurrence of a token, with its row, column and
// offset, which is what digest() hashes. It holds no data of its own and reads search_index.
const char* const kCreateSearchTerms = "CREATE VIRTUAL TABLE search_terms USING fts5vocab(search_index,'instance');";

namespace {

// In bytes, counting the titles but not the separators between them.
constexpr std::size_t kPathTitleBudget = 280;

// The first message means that the stored entries differ from the notebook; the second that the
// entries agree but the token digest does not.
const char* const kIndexNotCoherent = "Indice ricerca non coerente con i documenti. Ricostruisci l’indice.";
const char* const kIndexDamaged = "Indice FTS danneggiato. Ricostruisci l’indice.";
const char* const kDuplicateKey = "Identità indice ricerca duplicata";
const char* const kGroupNotCoherent = "Indice FTS non coerente con fonti; ricostruisci indice";
const char* const kGroupDigest = "Digest FTS non coerente";
const char* const kManifestInvalid = "Manifest indice FTS non valido";

// Returns a pointer into `object`, valid only as long as that value is neither changed nor
// destroyed. A member that is present with a JSON null gives a pointer, not nullptr, so callers
// test for null themselves.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as missing, so a number used as an id is ignored rather than
// converted.
std::optional<std::string> string_member(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Length in bytes of the Unicode white-space character starting at s[i], or 0.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reads without a bounds check; each use below first makes sure through `left` that enough bytes
  // remain. The caller must pass i < s.size().
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  // U+0085 and U+00A0.
  if (left >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (left >= 3) {
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    // The third byte runs from 0x80 to 0x8a for U+2000..U+200A; U+200B, the zero-width space, is
    // 0x8b and stays out.
    if (c == 0xe2 && b(1) == 0x80 && (b(2) <= 0x8a || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends s[0, end), or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Three bytes are enough, because no white-space character in white_space_at is longer.
  for (std::size_t width = 1; width <= 3 && width <= end; ++width) {
    const std::size_t start = end - width;
    // Only a lead byte can start a character.
    if ((static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) continue;
    // The width must match exactly, so that the character ends at `end`. For "a" followed by
    // U+00A0 (c2 a0), width 1 lands on the continuation byte a0 and is skipped, width 2 lands on
    // c2 and gives 2. A space followed by a stray continuation byte gives 1 against width 2, hence
    // 0.
    return white_space_at(s.substr(0, end), start) == width ? width : 0;
  }
  return 0;
}

// Removes Unicode white space at both ends, not only ASCII; a text made of nothing else becomes
// empty.
std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t width = white_space_at(s, begin);
    if (width == 0) break;
    begin += width;
  }
  std::size_t end = s.size();
  // The bound is `begin`, not 0, so the end cannot pass what the first loop already removed.
  while (end > begin) {
    const std::size_t width = white_space_before(s, end);
    if (width == 0) break;
    end -= width;
  }
  return std::string(s.substr(begin, end - begin));
}

// Missing content gives an empty string. text() ends each block with a newline, and the trim takes
// off the last ones.
std::string plain_text(const Json* content) {
  std::string out;
  if (content != nullptr) text(*content, out);
  return trim(out);
}

// The notebook tree as the entries see it: ids to nodes, visibility and paths.
class Tree {
 public:
  // Keeps pointers into `workspace`, which must outlive the tree and stay unchanged. Nodes without
  // a string id are skipped, and of two nodes with the same id the later one counts. Without a
  // node list the tree is empty, which is not an error.
  explicit Tree(const Json& workspace) {
    const Json* navigation = member(workspace, "navigation");
    const Json* nodes = navigation == nullptr ? nullptr : member(*navigation, "nodes");
    if (nodes == nullptr || !nodes->is_array()) return;
    for (const Json& node : *nodes) {
      if (auto id = string_member(node, "id")) nodes_[*id] = &node;
    }
  }

  template <class F>
  void for_each_node(F&& f) const {
    // The order is that of a hash map, so callers must not depend on it.
    for (const auto& [id, node] : nodes_) f(id, *node);
  }

  // Visible unless a node on the walk up is in the trash; a walk that loops is not visible.
  bool visible(const std::string& id) const {
    std::set<std::string> seen;
    std::optional<std::string> current = id;
    while (current) {
      if (!seen.insert(*current).second) return false;
      const Json* node = find(*current);
      // An id without a node ends the walk as visible: a lesson missing from the tree, or one
      // whose parent is missing, is still indexed.
      if (node == nullptr) return true;
      const Json* deleted = member(*node, "deletedAt");
      // A deletedAt of JSON null means not deleted; any other value, whatever its type, hides the
      // node and everything below it.
      if (deleted != nullptr && !deleted->is_null()) return false;
      current = string_member(*node, "parentId");
    }
    return true;
  }

  // Titles from the top down to `title`, joined by " / "; long chains are cut near the object
  // with a leading "…".
  std::string path(const std::string& id, const std::string& title) const {
    // Collected from the object upwards and joined in reverse at the end.
    std::vector<std::string> titles{title};
    std::size_t bytes = title.size();
    std::set<std::string> seen{id};
    const Json* node = find(id);
    std::optional<std::string> parent = node == nullptr ? std::nullopt : string_member(*node, "parentId");
    // `seen` starts with the object's own id, so a parent chain that loops stops before repeating
    // a title.
    while (parent && seen.insert(*parent).second) {
      const Json* ancestor = find(*parent);
      if (ancestor == nullptr) break;
      std::string ancestor_title = string_member(*ancestor, "title").value_or("");
      bytes += ancestor_title.size();
      titles.push_back(std::move(ancestor_title));
      parent = string_member(*ancestor, "parentId");
      // Tested after the title is added, so the title that crosses the limit is kept. With titles
      // of 100 bytes each, the object, its parent and its grandparent make 300, more than 280, and
      // the path becomes "… / grandparent / parent / title". If the grandparent has no parentId,
      // nothing was cut and no "…" is added.
      if (bytes > kPathTitleBudget && parent) {
        titles.push_back("…");
        break;
      }
    }
    std::string joined;
    for (auto it = titles.rbegin(); it != titles.rend(); ++it) {
      if (it != titles.rbegin()) joined += " / ";
      joined += *it;
    }
    return joined;
  }

 private:
  const Json* find(const std::string& id) const {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : it->second;
  }

  // Borrowed from the workspace given to the constructor.
  std::unordered_map<std::string, const Json*> nodes_;
};

// Adds one entry for the lesson, one per block and one per bubble. A lesson in the trash adds
// nothing and succeeds, and this is tested before the title and blocks, so their absence matters
// only for visible lessons. The id is required in either case.
Status project_lesson(const Tree& tree, const Json& lesson, Entries& out) {
  const auto id = string_member(lesson, "id");
  if (!id) return Error::message("ID lezione ricerca assente");
  if (!tree.visible(*id)) return {};
  const auto title = string_member(lesson, "title");
  if (!title) return Error::message("Titolo ricerca assente");
  const std::string path = tree.path(*id, *title);

  const auto add = [&](std::string kind, std::string node_id, std::string entry_title, std::string body) {
    // A later entry with the same key replaces the earlier one. Blocks without an id all get the
    // key "text:", so only the last of them remains.
    Entry entry{kind + ":" + node_id, *id, node_id, kind, *title, path, std::move(entry_title), std::move(body)};
    out.insert_or_assign(entry.key, std::move(entry));
  };
  add("lesson", *id, *title, "");

  const Json* blocks = member(lesson, "blocks");
  if (blocks == nullptr || !blocks->is_array()) return Error::message("Blocchi ricerca assenti");
  for (const Json& block : *blocks) {
    add("text", string_member(block, "id").value_or(""), string_member(block, "title").value_or(""),
        plain_text(member(block, "content")));
  }

  const Json* bubbles = member(lesson, "bubbles");
  if (bubbles == nullptr || !bubbles->is_object()) return Error::message("Bollicine ricerca assenti");
  // A bubble's id is its key in the object, unlike a block, which carries its own.
  for (const auto& [key, bubble] : bubbles->items()) {
    add("bubble", key, string_member(bubble, "title").value_or(""), plain_text(member(bubble, "content")));
  }
  return {};
}

// Keeps "no lesson" as SQL NULL, distinct from an empty id; folder entries depend on it.
Status bind_optional(Statement& stmt, int index, const std::optional<std::string>& text) {
  return text ? stmt.bind(index, *text) : stmt.bind_null(index);
}

// Reads rows shaped rowid,key,lesson_id,node_id,kind,lesson_title,path,title,body.
Result<IndexRows> read_rows(Statement& stmt) {
  IndexRows rows;
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool more, stmt.step());
    if (!more) return rows;
    IndexRow row;
    row.rowid = stmt.column_int(0);
    row.entry.key = stmt.column_text(1);
    if (!stmt.column_is_null(2)) row.entry.lesson_id = stmt.column_text(2);
    row.entry.node_id = stmt.column_text(3);
    row.entry.kind = stmt.column_text(4);
    row.entry.lesson_title = stmt.column_text(5);
    row.entry.path = stmt.column_text(6);
    row.entry.title = stmt.column_text(7);
    row.entry.body = stmt.column_text(8);
    // Copied first because the row, with the key inside it, is moved in the same call. An FTS5
    // table cannot declare a unique key, so duplicates are detected here.
    std::string key = row.entry.key;
    if (!rows.emplace(std::move(key), std::move(row)).second) return Error::message(kDuplicateKey);
  }
}

// Binds eight consecutive parameters from `first`, in the column order of both INSERT statements.
// synchronize() starts at 1; sync_search_group() starts at 2 because its ?1 is the rowid.
Status bind_entry(Statement& stmt, int first, const Entry& entry) {
  VL_RETURN_IF_ERROR(stmt.bind(first, entry.key));
  VL_RETURN_IF_ERROR(bind_optional(stmt, first + 1, entry.lesson_id));
  VL_RETURN_IF_ERROR(stmt.bind(first + 2, entry.node_id));
  VL_RETURN_IF_ERROR(stmt.bind(first + 3, entry.kind));
  VL_RETURN_IF_ERROR(stmt.bind(first + 4, entry.lesson_title));
  VL_RETURN_IF_ERROR(stmt.bind(first + 5, entry.path));
  VL_RETURN_IF_ERROR(stmt.bind(first + 6, entry.title));
  return stmt.bind(first + 7, entry.body);
}

// Deletes by rowid, which FTS5 finds directly; the key column is not indexed and would need a
// scan.
Status delete_row(const Connection& db, std::int64_t rowid) {
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "DELETE FROM search_index WHERE rowid=?1"));
  VL_RETURN_IF_ERROR(stmt.bind(1, rowid));
  return stmt.run();
}

// An FTS5 command written as an insert into the column named after the table. It adds no row, and
// fails if the index structures disagree with the stored text.
Status integrity_check(const Connection& db) {
  return db.exec("INSERT INTO search_index(search_index) VALUES('integrity-check')");
}

// Same keys and equal entries; rowids do not take part.
bool same_entries(const IndexRows& rows, const Entries& entries) {
  // Equal sizes also let the loop advance `row` without testing for the end. The comparison in
  // step relies on both containers iterating in the same key order.
  if (rows.size() != entries.size()) return false;
  auto row = rows.begin();
  for (const auto& [key, entry] : entries) {
    if (row->first != key || row->second.entry != entry) return false;
    ++row;
  }
  return true;
}

// The text of a column without a copy; valid until the statement moves on.
std::string_view column_view(const Statement& stmt, int column) {
  // The text is fetched before its length, because sqlite3_column_bytes then reports the size of
  // that same UTF-8 form.
  const auto* text = sqlite3_column_text(stmt.get(), column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), column))};
}

// Written byte by byte, so the digest does not depend on the machine's byte order.
void append_u64_le(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

// Appends the text below `node` in document order. Node types not named here add only what their
// children hold.
void text(const Json& node, std::string& out) {
  if (!node.is_object()) return;
  const auto type = string_member(node, "type").value_or("");
  if (type == "text") {
    out += string_member(node, "text").value_or("");
  } else if (type == "hardBreak") {
    out += '\n';
  }
  const Json* content = member(node, "content");
  if (content != nullptr && content->is_array()) {
    for (const Json& child : *content) text(child, out);
  }
  // Keeps words of neighbouring blocks apart: paragraphs "uno" and "due" give "uno\ndue\n", where
  // joined text would be indexed as the single word "unodue". A paragraph inside a list item ends
  // with two newlines.
  if (type == "paragraph" || type == "heading" || type == "codeBlock" || type == "listItem" ||
      type == "blockquote") {
    out += '\n';
  }
}

// Derives all entries without touching the database. One invalid visible lesson fails the whole
// projection, so an incomplete set never reaches the index.
Result<Entries> project(const Json& workspace) {
  const Tree tree(workspace);
  Entries entries;
  tree.for_each_node([&](const std::string& id, const Json& node) {
    // Other kinds of node add no entry here; they serve only for paths and visibility.
    if (string_member(node, "kind") != "folder" || !tree.visible(id)) return;
    const std::string title = string_member(node, "title").value_or("");
    entries.insert_or_assign("folder:" + id,
                             Entry{"folder:" + id, std::nullopt, id, "folder", "", tree.path(id, title), title, ""});
  });
  // The workspace object is itself read as a lesson, before those under navigation.documents;
  // where keys coincide, the documents win.
  VL_RETURN_IF_ERROR(project_lesson(tree, workspace, entries));
  const Json* navigation = member(workspace, "navigation");
  const Json* documents = navigation == nullptr ? nullptr : member(*navigation, "documents");
  if (documents != nullptr && documents->is_object()) {
    for (const auto& [key, lesson] : documents->items()) {
      VL_RETURN_IF_ERROR(project_lesson(tree, lesson, entries));
    }
  }
  return entries;
}

// The exact bytes are hashed into search_checks, so field order, spacing and escaping are part of
// the stored format: changing them makes every recorded digest fail. A folder entry begins
// {"key":"folder:f1","lessonId":null.
std::string entry_json(const Entry& entry) {
  std::string out = "{\"key\":";
  append_json_string(out, entry.key);
  out += ",\"lessonId\":";
  if (entry.lesson_id) {
    append_json_string(out, *entry.lesson_id);
  } else {
    out += "null";
  }
  const std::pair<const char*, const std::string*> rest[] = {
      {",\"nodeId\":", &entry.node_id}, {",\"kind\":", &entry.kind}, {",\"lessonTitle\":", &entry.lesson_title},
      {",\"path\":", &entry.path},      {",\"title\":", &entry.title}, {",\"body\":", &entry.body},
  };
  for (const auto& [name, value] : rest) {
    out += name;
    append_json_string(out, *value);
  }
  out += '}';
  return out;
}

std::string entry_digest(const Entry& entry) { return sha256_hex(entry_json(entry)); }

// The rowids are kept because deletions need them; a duplicate key is an error.
Result<IndexRows> read(const Connection& db) {
  VL_ASSIGN_OR_RETURN(Statement stmt,
                      Statement::prepare(db, "SELECT rowid,key,lesson_id,node_id,kind,lesson_title,path,title,body "
                                             "FROM search_index"));
  return read_rows(stmt);
}

// Reads one group: a lesson's entries, or the folders when `lesson_id` is empty. IS, unlike =,
// also matches NULL, and the kind test then narrows the NULL case to folders. Rows are found
// through search_checks, so an index row without a check is not returned.
Result<IndexRows> read_scope(const Connection& db, const std::optional<std::string>& lesson_id) {
  VL_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db, "SELECT rowid,key,lesson_id,node_id,kind,lesson_title,path,title,body FROM search_index "
                             "WHERE rowid IN(SELECT fts_rowid FROM search_checks WHERE lesson_id IS ?1 AND "
                             "(?1 IS NOT NULL OR kind='folder'))"));
  VL_RETURN_IF_ERROR(bind_optional(stmt, 1, lesson_id));
  return read_rows(stmt);
}

// Hashes every token occurrence in a fixed order. `doc` is the rowid, so the same entries stored
// under other rowids give another digest; it describes this very table, not just its text.
Result<std::string> digest(const Connection& db) {
  VL_ASSIGN_OR_RETURN(Statement stmt,
                      Statement::prepare(db, "SELECT term,doc,col,offset FROM search_terms ORDER BY term,doc,col,offset"));
  // Rows are small and many (one per token instance): they are gathered into a buffer and the
  // digest is fed in large pieces.
  constexpr std::size_t kChunk = 1 << 16;
  Sha256 hash;
  std::string buffer;
  // The extra room lets the last record pass the limit without a new allocation. The term "giro"
  // in column "body" takes 8+4+8+4+8+8 = 40 bytes.
  buffer.reserve(kChunk + 1024);
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool more, stmt.step());
    if (!more) break;
    const std::string_view term = column_view(stmt, 0);
    const std::string_view col = column_view(stmt, 2);
    // The length before each string keeps the boundaries unambiguous: "ab" then "c" cannot produce
    // the same bytes as "a" then "bc".
    append_u64_le(buffer, term.size());
    buffer += term;
    append_u64_le(buffer, col.size());
    buffer += col;
    append_u64_le(buffer, static_cast<std::uint64_t>(stmt.column_int(1)));
    append_u64_le(buffer, static_cast<std::uint64_t>(stmt.column_int(3)));
    if (buffer.size() >= kChunk) {
      hash.update(buffer);
      buffer.clear();
    }
  }
  // The remainder below kChunk. With no tokens this hashes empty input, which still gives a
  // non-empty hex string, so an empty stored value can mean "not computed".
  hash.update(buffer);
  return hash.hex();
}

// Brings the whole index in line with the notebook: stale rows are deleted first, then missing
// ones inserted. A changed entry goes through both steps.
Status synchronize(const Connection& db, const Json& workspace) {
  VL_ASSIGN_OR_RETURN(const Entries expected, project(workspace));
  VL_ASSIGN_OR_RETURN(const IndexRows current, read(db));
  bool changed = false;
  for (const auto& [key, row] : current) {
    const auto it = expected.find(key);
    if (it != expected.end() && it->second == row.entry) continue;
    VL_RETURN_IF_ERROR(delete_row(db, row.rowid));
    changed = true;
  }
  VL_ASSIGN_OR_RETURN(Statement insert,
                      Statement::prepare(db, "INSERT INTO search_index(key,lesson_id,node_id,kind,lesson_title,path,"
                                             "title,body) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"));
  for (const auto& [key, entry] : expected) {
    const auto it = current.find(key);
    // `current` was read before the deletions, so a row deleted for being different is still
    // listed; it compares unequal again and its new version is inserted.
    if (it != current.end() && it->second.entry == entry) continue;
    VL_RETURN_IF_ERROR(insert.reset());
    VL_RETURN_IF_ERROR(bind_entry(insert, 1, entry));
    VL_RETURN_IF_ERROR(insert.run());
    changed = true;
  }
  VL_ASSIGN_OR_RETURN(const auto stored, archive::query_text(db, "SELECT search_digest FROM archive_meta"));
  // The usual save ends here, without the integrity check and the walk over all tokens. An absent
  // or empty digest forces both, even when no row changed.
  if (!changed && stored && !stored->empty()) return {};
  // Comes before the digest, so that a failing index is never recorded as the new reference.
  VL_RETURN_IF_ERROR(integrity_check(db));
  VL_ASSIGN_OR_RETURN(const std::string fresh, digest(db));
  VL_ASSIGN_OR_RETURN(Statement update, Statement::prepare(db, "UPDATE archive_meta SET search_digest=?1"));
  VL_RETURN_IF_ERROR(update.bind(1, fresh));
  return update.run();
}

// Changes nothing. Comparing the entries catches stored text that differs from the notebook; the
// digest catches a change in the token index behind matching text. An absent or empty stored
// digest fails, so synchronize() must have run before.
Status verify(const Connection& db, const Json& workspace) {
  VL_ASSIGN_OR_RETURN(const IndexRows current, read(db));
  VL_ASSIGN_OR_RETURN(const Entries expected, project(workspace));
  if (!same_entries(current, expected)) return Error::message(kIndexNotCoherent);
  VL_ASSIGN_OR_RETURN(const auto stored, archive::query_text(db, "SELECT search_digest FROM archive_meta"));
  VL_ASSIGN_OR_RETURN(const std::string fresh, digest(db));
  if (!stored || *stored != fresh) return Error::message(kIndexDamaged);
  return {};
}

Status rebuild(const Connection& db, const Json& workspace) {
  // The vocabulary table goes first because it reads from search_index.
  VL_RETURN_IF_ERROR(db.exec("DROP TABLE IF EXISTS search_terms; DROP TABLE IF EXISTS search_index;"));
  VL_RETURN_IF_ERROR(db.exec(std::string("\n") + kCreateSearchIndex + "\n" + kCreateSearchTerms + "\n"));
  // Clearing the digest makes synchronize() compute it even when the notebook yields no entries
  // and nothing is inserted.
  VL_RETURN_IF_ERROR(db.exec("UPDATE archive_meta SET search_digest=''"));
  VL_RETURN_IF_ERROR(synchronize(db, workspace));
  return verify(db, workspace);
}

// Updates one group and leaves the digest in archive_meta alone. `expected` must hold only that
// group's entries: they are compared with what read_scope() returns, so an entry of another group
// would look missing and be inserted again.
Status sync_search_group(const Connection& db, const Entries& expected, const std::optional<std::string>& lesson_id) {
  VL_ASSIGN_OR_RETURN(const IndexRows current, read_scope(db, lesson_id));
  VL_ASSIGN_OR_RETURN(Statement drop_check, Statement::prepare(db, "DELETE FROM search_checks WHERE key=?1"));
  for (const auto& [key, row] : current) {
    const auto it = expected.find(key);
    if (it != expected.end() && it->second == row.entry) continue;
    VL_RETURN_IF_ERROR(delete_row(db, row.rowid));
    // The check goes with its row, so that no check points to a deleted rowid.
    VL_RETURN_IF_ERROR(drop_check.reset());
    VL_RETURN_IF_ERROR(drop_check.bind(1, key));
    VL_RETURN_IF_ERROR(drop_check.run());
  }
  // Run again for each insertion. If the highest recorded rowid is 41, the first new entry gets
  // 42; its check is written before the next round, which then gets 43. An empty table starts at
  // 1.
  VL_ASSIGN_OR_RETURN(Statement next_rowid,
                      Statement::prepare(db, "SELECT coalesce(max(fts_rowid),0)+1 FROM search_checks"));
  VL_ASSIGN_OR_RETURN(Statement insert,
                      Statement::prepare(db, "INSERT INTO search_index(rowid,key,lesson_id,node_id,kind,lesson_title,"
                                             "path,title,body) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9)"));
  VL_ASSIGN_OR_RETURN(
      Statement record,
      Statement::prepare(db, "INSERT INTO search_checks(key,digest,lesson_id,kind,fts_rowid) VALUES(?1,?2,?3,?4,?5) "
                             "ON CONFLICT(key) DO UPDATE SET digest=excluded.digest,lesson_id=excluded.lesson_id,"
                             "kind=excluded.kind,fts_rowid=excluded.fts_rowid"));
  for (const auto& [key, entry] : expected) {
    const auto it = current.find(key);
    if (it != current.end() && it->second.entry == entry) continue;
    VL_ASSIGN_OR_RETURN(const bool row, next_rowid.step());
    if (!row) return Error::message(kGroupNotCoherent);
    const std::int64_t rowid = next_rowid.column_int(0);
    // Ends the read before the writes below and makes the next step() evaluate the maximum afresh.
    VL_RETURN_IF_ERROR(next_rowid.reset());
    VL_RETURN_IF_ERROR(insert.reset());
    VL_RETURN_IF_ERROR(insert.bind(1, rowid));
    VL_RETURN_IF_ERROR(bind_entry(insert, 2, entry));
    VL_RETURN_IF_ERROR(insert.run());
    VL_RETURN_IF_ERROR(record.reset());
    VL_RETURN_IF_ERROR(record.bind(1, key));
    VL_RETURN_IF_ERROR(record.bind(2, entry_digest(entry)));
    VL_RETURN_IF_ERROR(bind_optional(record, 3, entry.lesson_id));
    VL_RETURN_IF_ERROR(record.bind(4, entry.kind));
    // The same rowid as in the index row; read_scope() and verify_search_manifest() join the two
    // tables by it.
    VL_RETURN_IF_ERROR(record.bind(5, rowid));
    VL_RETURN_IF_ERROR(record.run());
  }
  return {};
}

// Changes nothing. It needs the group's rows to equal `expected` and each recorded digest to match
// too, so a check left from an older version of an entry is noticed.
Status verify_search_group(const Connection& db, const Entries& expected, const std::optional<std::string>& lesson_id) {
  VL_ASSIGN_OR_RETURN(const IndexRows current, read_scope(db, lesson_id));
  if (!same_entries(current, expected)) return Error::message(kGroupNotCoherent);
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT digest FROM search_checks WHERE key=?1"));
  for (const auto& [key, entry] : expected) {
    VL_RETURN_IF_ERROR(stmt.reset());
    VL_RETURN_IF_ERROR(stmt.bind(1, key));
    VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row || stmt.column_text(0) != entry_digest(entry)) return Error::message(kGroupDigest);
  }
  return {};
}

// Needs no notebook: it recomputes each row's digest and compares it with the recorded one. The
// inner join passes over checks without a row and rows without a check, which is why
// check_available() compares the two tables first. Empty tables succeed.
Status verify_search_manifest(const Connection& db) {
  VL_ASSIGN_OR_RETURN(Statement stmt,
                      Statement::prepare(db, "SELECT s.key,s.lesson_id,s.node_id,s.kind,s.lesson_title,s.path,s.title,"
                                             "s.body,h.digest FROM search_checks h JOIN search_index s ON "
                                             "s.rowid=h.fts_rowid ORDER BY h.fts_rowid"));
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool more, stmt.step());
    if (!more) return {};
    Entry entry;
    entry.key = stmt.column_text(0);
    if (!stmt.column_is_null(1)) entry.lesson_id = stmt.column_text(1);
    entry.node_id = stmt.column_text(2);
    entry.kind = stmt.column_text(3);
    entry.lesson_title = stmt.column_text(4);
    entry.path = stmt.column_text(5);
    entry.title = stmt.column_text(6);
    entry.body = stmt.column_text(7);
    if (entry_digest(entry) != stmt.column_text(8)) return Error::message(kManifestInvalid);
  }
}

Status check_available(const Connection& db) {
  // Equal counts alone are not enough: with checks a, b and rows a, c both count 2, but EXCEPT
  // returns b and the test fails.
  VL_ASSIGN_OR_RETURN(const auto same,
                      archive::query_int(db, "SELECT (SELECT count(*) FROM search_checks)=(SELECT count(*) FROM "
                                             "search_index) AND NOT EXISTS(SELECT key FROM search_checks EXCEPT "
                                             "SELECT key FROM search_index)"));
  if (!same || *same != 1) return Error::message(kManifestInvalid);
  VL_RETURN_IF_ERROR(verify_search_manifest(db));
  return integrity_check(db);
}

// Recognises two wordings of an FTS5 complaint about this table. In the first, the closing quote
// ends the name, so "search_index_data" does not match there either.
bool search_index_integrity_row(std::string_view row) {
  if (row.starts_with("fts5:") && row.find("table \"search_index\"") != std::string_view::npos) return true;
  constexpr std::string_view kTable = "FTS5 table main.search_index";
  const auto at = row.find(kTable);
  // The table name must end there: "main.search_index_data" is another table.
  return at != std::string_view::npos && at + kTable.size() == row.size();
}

}  // namespace velmora::search
