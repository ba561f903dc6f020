// The relational mirror of a notebook: one row per lesson, tree node, block, bubble, anchor and
// image reference. The mirror lets the database enforce the notebook's integrity (foreign keys,
// the anchor and tree triggers, the asset catalog) and lets verification compare the stored
// document with what the tables say: `project(document) == read_projection(db)` holds in every
// verified snapshot archive.
//
// Image rows are content-addressed: `insert_blob` stores bytes under their SHA-256 and `blob`
// proves a row (length and digest) before handing its bytes out.
//
// Errors: the messages named below are Error::message with exactly that text; database failures
// are Error::sqlite. Nothing here opens, commits or rolls back a transaction: writers run inside
// the caller's "BEGIN IMMEDIATE" transaction and a failure leaves the rollback to the caller.
// Thread rules: free functions; a connection belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "archive/sqlite.h"
#include "assets/assets.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::archive {

// --- The mirror --------------------------------------------------------------------------------

struct TreeNodeRow {
  std::optional<std::string> parent_id;
  std::string kind;  // "folder" or "lesson"
  std::string title;
  std::int64_t order = 0;
  std::string created_at;
  std::string updated_at;
  bool expanded = false;
  std::optional<std::string> deleted_at;
  std::optional<std::string> lesson_id;  // the node id for a lesson node, none for a folder

  friend bool operator==(const TreeNodeRow&, const TreeNodeRow&) = default;
};

struct BlockRow {
  std::string lesson_id;
  std::string kind;     // "text" for a text block, "image" for a canvas image
  std::string payload;  // canonical JSON of the whole block or canvas image object

  friend bool operator==(const BlockRow&, const BlockRow&) = default;
};

struct BubbleRow {
  std::string lesson_id;
  std::string payload;  // canonical JSON of the whole bubble object

  friend bool operator==(const BubbleRow&, const BubbleRow&) = default;
};

struct AnchorRow {
  std::string source_id;  // block (inline anchor) or canvas image (image anchor)
  std::string bubble_id;
  std::string kind;  // "inline" or "image"
  std::optional<double> x;  // image anchors only
  std::optional<double> y;

  friend bool operator==(const AnchorRow&, const AnchorRow&) = default;
};

// Key of an asset reference: owner ("block:<id>" or "bubble:<id>") and image hash.
using AssetRefKey = std::pair<std::string, std::string>;

// Exactly one of the two is set: the id after the owner's prefix.
struct AssetRefRow {
  std::optional<std::string> block_id;
  std::optional<std::string> bubble_id;

  friend bool operator==(const AssetRefRow&, const AssetRefRow&) = default;
};

// Six maps ordered by key (byte order), compared as a whole.
struct Projection {
  std::map<std::string, std::string> lessons;  // lesson id -> title
  std::map<std::string, TreeNodeRow> tree_nodes;
  std::map<std::string, BlockRow> blocks;
  std::map<std::string, BubbleRow> bubbles;
  std::map<std::string, AnchorRow> anchors;
  std::map<AssetRefKey, AssetRefRow> asset_refs;

  friend bool operator==(const Projection&, const Projection&) = default;
};

// --- Computing the mirror from a document ----------------------------------------------------

// The projection of a validated notebook document: the active lesson, every member of
// `navigation.documents` in key order, and the tree (one synthetic lesson node when the document
// has no navigation). Relies on the member types that validation guarantees.
Result<Projection> project(const Json& document);

// Adds the rows of one lesson object (the top level or a member of `documents`) to `into`.
// Errors: "ID lezione assente", "Titolo assente", "Blocchi assenti", "Bollicine assenti".
Status project_lesson(const Json& lesson, Projection& into);
// The rows of one lesson alone.
Result<Projection> project_lesson(const Json& lesson);

// Adds an inline anchor row for every "inlineAnchor" node of a block's rich text, owned by
// `block_id`. Anchor snapshots are not entered: an anchor kept in a snapshot is no anchor here.
void inline_anchors(const Json& node, const std::string& block_id, Projection& into);

// Adds the hash of every "managedImage" node of a rich-text tree, including those inside the
// `attrs.snapshot` of any node.
void hashes(const Json& node, std::set<std::string>& into);

// --- The tables --------------------------------------------------------------------------------

// The projection stored in the tables. Archives before version 3 give an empty tree. Payloads of
// 10,000,000 bytes or more are not loaded and fail as a column type error.
// Errors: "Proprietario asset assente", "Proprietario asset incoerente".
Result<Projection> read_projection(const Connection& db);

// Replaces the whole projection, the stored document and (when the archive has one) the search
// index with those of `text`. The caller holds a "BEGIN IMMEDIATE" transaction and rolls it back
// on failure. Errors: validation messages, "Identità archivio assente: salva il documento prima
// di migrare", "Identità archivio differente: scrittura rifiutata", the catalog check's messages,
// and the tree and anchor trigger messages raised by the database.
Status write_document(const Connection& db, std::string_view text);

// --- Image rows --------------------------------------------------------------------------------

// A proven image row.
struct Blob {
  assets::AssetMeta meta;  // id = the hash
  std::string bytes;
};

// Stores image bytes under their hash and returns their metadata. Bytes already stored and proven
// identical are not written again; a stored row that cannot be proven or differs is first copied
// into `preserved_assets`. Errors: the image inspection's messages; database errors.
Result<assets::AssetMeta> insert_blob(const Connection& db, std::string_view bytes);

// The metadata and bytes of the row named `hash`, after proving that the bytes have the stored
// length and hash to the name. Errors: "Hash immagine non valido", "BLOB {hash} mancante o
// corrotto; riferimento conservato".
Result<Blob> blob(const Connection& db, std::string_view hash);

}  // namespace velmora::archive
