// The full-text index kept inside every archive: one row per searchable object (a visible
// folder, a lesson's title, each text block, each bubble) in the FTS5 table `search_index`.
//
// The index is written in the same transaction as the data it describes, so it never lags
// behind a committed save, and it can always be checked against that data and rebuilt from it.
// Two families keep it differently:
//   - snapshot archives (versions 1 to 4) re-derive the entries of the whole notebook on each
//     save (`synchronize`) and keep one digest of the whole index in `archive_meta.search_digest`;
//   - incremental archives (version 5) re-derive only the groups of entries a patch touches
//     (`sync_search_group`) and keep one digest per entry in `search_checks`.
// A group is every entry of one lesson, or the folder group (entries without a lesson).
//
// Errors: the messages named below are Error::message with exactly that text; failures of the
// database or of the FTS module (a failing integrity check) are Error::sqlite.
// Thread rules: free functions over a connection that belongs to one thread at a time; writers
// run inside the caller's write transaction and never commit or roll back themselves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::search {

// One searchable object.
struct Entry {
  std::string key;                       // kind + ":" + node id, unique in the index
  std::optional<std::string> lesson_id;  // none for folders
  std::string node_id;
  std::string kind;  // "folder", "lesson", "text" or "bubble"
  std::string lesson_title;  // empty for folders
  std::string path;          // titles from the top of the tree down, joined by " / "
  std::string title;
  std::string body;  // plain text of the rich text; empty for folders and lessons

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Entries by key (byte order).
using Entries = std::map<std::string, Entry>;

// A row of the index as stored: its rowid and its entry.
struct IndexRow {
  std::int64_t rowid = 0;
  Entry entry;

  friend bool operator==(const IndexRow&, const IndexRow&) = default;
};
using IndexRows = std::map<std::string, IndexRow>;

// The statements that create the two full-text tables, as the archive format fixes them.
extern const char* const kCreateSearchIndex;
extern const char* const kCreateSearchTerms;

// --- Deriving entries --------------------------------------------------------------------------

// The entries of a workspace document (with or without `navigation`). Objects in the trash, or
// below a trashed folder, give no entries. Errors: "ID lezione ricerca assente", "Titolo ricerca
// assente", "Blocchi ricerca assenti", "Bollicine ricerca assenti".
Result<Entries> project(const Json& workspace);

// Appends the plain text of a rich-text node (depth first; a line feed for "hardBreak" and after
// each paragraph, heading, code block, list item and blockquote). Not trimmed.
void text(const Json& node, std::string& out);

// The compact JSON form of an entry (members in field order) and its SHA-256.
std::string entry_json(const Entry& entry);
std::string entry_digest(const Entry& entry);

// --- Reading -----------------------------------------------------------------------------------

// The whole index by key. Error: "Identità indice ricerca duplicata" when two rows share a key.
Result<IndexRows> read(const archive::Connection& db);
// One group through `search_checks` (incremental archives): the lesson's group, or the folder
// group when no lesson is given. Same error as read().
Result<IndexRows> read_scope(const archive::Connection& db, const std::optional<std::string>& lesson_id);

// SHA-256 over every (term, doc, col, offset) row of `search_terms`, in that order: changes
// whenever any indexed token, its position or its row changes.
Result<std::string> digest(const archive::Connection& db);

// --- Snapshot archives -------------------------------------------------------------------------

// Brings the index in line with the document, touching only rows whose entries changed, and
// refreshes the stored digest when a row changed or none is stored.
Status synchronize(const archive::Connection& db, const Json& workspace);

// Success when the index holds exactly the document's entries and its digest is the stored one.
// Errors: "Indice ricerca non coerente con i documenti. Ricostruisci l’indice.", "Indice FTS
// danneggiato. Ricostruisci l’indice.".
Status verify(const archive::Connection& db, const Json& workspace);

// Drops and recreates both tables, then synchronises and verifies.
Status rebuild(const archive::Connection& db, const Json& workspace);

// --- Incremental archives ----------------------------------------------------------------------

// Brings one group in line with `expected`: changed rows are replaced under fresh rowids past the
// largest used one, and their digests recorded in `search_checks`.
Status sync_search_group(const archive::Connection& db, const Entries& expected,
                         const std::optional<std::string>& lesson_id);

// Errors: "Indice FTS non coerente con fonti; ricostruisci indice" when the group differs from
// `expected`, "Digest FTS non coerente" when a stored entry digest differs.
Status verify_search_group(const archive::Connection& db, const Entries& expected,
                           const std::optional<std::string>& lesson_id);

// Every index row named by `search_checks` matches its stored digest; else "Manifest indice FTS
// non valido".
Status verify_search_manifest(const archive::Connection& db);

// Whether an incremental archive's index can be used: the same keys in `search_checks` and the
// index, a valid manifest and a passing FTS integrity check. The error says what failed.
Status check_available(const archive::Connection& db);

// True for a row of "PRAGMA integrity_check" in which the full-text module reports on the search
// index. That index has its own check and can be rebuilt, so such a row must not stop an archive
// from opening. The module words it either as "fts5: ... table \"search_index\" ..." or, in the
// library we build, as "malformed inverted index for FTS5 table main.search_index".
bool search_index_integrity_row(std::string_view row);

}  // namespace velmora::search
