/*
 * Holds the SQL that builds the schema versions, opens archive connections and brings older
 * archives up to version 4. connect_key yields a configured connection, and writable adds the
 * journal settings for writing. create_version1 lays down the first tables; migrate stacks the
 * later steps on them in a single transaction and refills the derived tables from the raw document
 * in workspace. check_catalog compares a document's images with the stored rows.
 */
#include "archive/schema.h"

#include "archive/archive.h"
#include "archive/files.h"
#include "archive/projection.h"
#include "assets/assets.h"

namespace velmora::archive {

// References here are checked at once, so parents go in first: lessons, then blocks and bubbles,
// then anchors; assets before asset_refs. The image limits act together: 4000 by 4000 is exactly
// 16000000 pixels and passes, 8192 by 8192 does not. 12582912 bytes are 12 MiB. The id=1 checks
// keep archive_meta and workspace to one row.
const std::string_view kVersion1Batch =
    "PRAGMA application_id=0x56454c4d;\n"
    "CREATE TABLE schema_migrations(version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);\n"
    "CREATE TABLE archive_meta(id INTEGER PRIMARY KEY CHECK(id=1), archive_id TEXT NOT NULL);\n"
    "CREATE TABLE workspace(id INTEGER PRIMARY KEY CHECK(id=1), raw TEXT NOT NULL CHECK(json_valid(raw)));\n"
    "CREATE TABLE lessons(id TEXT PRIMARY KEY, title TEXT NOT NULL);\n"
    "CREATE TABLE blocks(id TEXT PRIMARY KEY, lesson_id TEXT NOT NULL REFERENCES lessons(id), kind TEXT NOT NULL "
    "CHECK(kind IN('text','image')), payload TEXT NOT NULL CHECK(json_valid(payload)));\n"
    "CREATE TABLE bubbles(id TEXT PRIMARY KEY, lesson_id TEXT NOT NULL REFERENCES lessons(id), payload TEXT NOT NULL "
    "CHECK(json_valid(payload)));\n"
    "CREATE TABLE anchors(id TEXT PRIMARY KEY, source_id TEXT NOT NULL REFERENCES blocks(id), bubble_id TEXT NOT NULL "
    "REFERENCES bubbles(id), kind TEXT NOT NULL CHECK(kind IN('inline','image')), x REAL, y REAL, CHECK((kind='inline' "
    "AND x IS NULL AND y IS NULL) OR (kind='image' AND x BETWEEN 0 AND 1 AND y BETWEEN 0 AND 1 AND x IS NOT NULL AND y "
    "IS NOT NULL)));\n"
    "CREATE TABLE assets(hash TEXT PRIMARY KEY CHECK(length(hash)=64 AND hash NOT GLOB '*[^0-9a-f]*'), mime TEXT NOT "
    "NULL CHECK(mime IN('image/png','image/jpeg')), width INTEGER NOT NULL CHECK(width BETWEEN 1 AND 8192),height "
    "INTEGER NOT NULL CHECK(height BETWEEN 1 AND 8192 AND width*height<=16000000),byte_length INTEGER NOT NULL "
    "CHECK(byte_length BETWEEN 1 AND 12582912),data BLOB NOT NULL CHECK(typeof(data)='blob' AND "
    "length(data)=byte_length));\n"
    "CREATE TABLE asset_refs(owner TEXT NOT NULL,block_id TEXT REFERENCES blocks(id),bubble_id TEXT REFERENCES "
    "bubbles(id),hash TEXT NOT NULL REFERENCES assets(hash),PRIMARY KEY(owner,hash),CHECK((block_id IS NULL)!=(bubble_id "
    "IS NULL)));\n"
    "CREATE TABLE preserved_assets(id TEXT PRIMARY KEY,hash TEXT NOT NULL,meta_json TEXT NOT NULL,data BLOB NOT NULL);\n"
    "INSERT INTO schema_migrations(version) VALUES(1);\n"
    "PRAGMA user_version=1;\n";

// A NOT NULL column added to a table that may hold a row needs a default. user_version is left for
// the caller to set.
const std::string_view kVersion2Step =
    "ALTER TABLE archive_meta ADD COLUMN generation INTEGER NOT NULL DEFAULT 0 CHECK(generation>=0); INSERT INTO "
    "schema_migrations(version) VALUES(2);";

// Compares the lessons of both ends of an anchor: a block of lesson-a linked to a bubble of
// lesson-b aborts. If either row is missing the comparison is NULL and nothing is raised; the
// foreign keys catch that case.
#define VL_ANCHOR_LESSON_RAISE                                                                                      \
  " SELECT RAISE(ABORT,'Collegamento fuori dalla lezione') WHERE (SELECT lesson_id FROM blocks WHERE "               \
  "id=NEW.source_id)<>(SELECT lesson_id FROM bubbles WHERE id=NEW.bubble_id);\n"
// The second rule covers a lesson arriving after its children. The third climbs from the new
// parent: with A under B, moving B under A visits A, then B, which is NEW.id, and aborts. UNION
// drops repeated ids, so the climb ends even in a ring. A parent not yet present passes, as its
// foreign key is deferred.
#define VL_TREE_RAISES                                                                                              \
  " SELECT RAISE(ABORT,'Genitore non cartella') WHERE EXISTS(SELECT 1 FROM tree_nodes WHERE id=NEW.parent_id AND "   \
  "kind<>'folder');\n"                                                                                              \
  " SELECT RAISE(ABORT,'Figli non validi') WHERE NEW.kind<>'folder' AND EXISTS(SELECT 1 FROM tree_nodes WHERE "      \
  "parent_id=NEW.id);\n"                                                                                            \
  " SELECT RAISE(ABORT,'Gerarchia ciclica') WHERE EXISTS(WITH RECURSIVE parents(id) AS (SELECT NEW.parent_id UNION " \
  "SELECT n.parent_id FROM tree_nodes n JOIN parents p ON n.id=p.id WHERE n.parent_id IS NOT NULL) SELECT 1 FROM "   \
  "parents WHERE id=NEW.id);\n"

// The deferred parent reference lets nodes be inserted in any order within a transaction and is
// checked at commit. The tree triggers run AFTER the change so that their queries see the new row.
const std::string_view kVersion3Batch =
    "CREATE TABLE tree_nodes(\n"
    " id TEXT PRIMARY KEY, parent_id TEXT REFERENCES tree_nodes(id) DEFERRABLE INITIALLY DEFERRED,\n"
    " kind TEXT NOT NULL CHECK(kind IN('folder','lesson')), title TEXT NOT NULL,\n"
    " sort_order INTEGER NOT NULL CHECK(sort_order>=0), created_at TEXT NOT NULL, updated_at TEXT NOT NULL,\n"
    " expanded INTEGER NOT NULL CHECK(expanded IN(0,1)), deleted_at TEXT,\n"
    " lesson_id TEXT UNIQUE REFERENCES lessons(id),\n"
    " CHECK((kind='lesson' AND lesson_id=id) OR (kind='folder' AND lesson_id IS NULL)), CHECK(parent_id IS NULL OR "
    "parent_id<>id));\n"
    "CREATE INDEX tree_parent_order ON tree_nodes(parent_id,sort_order);\n"
    "CREATE TRIGGER anchors_lesson_insert BEFORE INSERT ON anchors BEGIN\n" VL_ANCHOR_LESSON_RAISE
    "END;\n"
    "CREATE TRIGGER anchors_lesson_update BEFORE UPDATE ON anchors BEGIN\n" VL_ANCHOR_LESSON_RAISE
    "END;\n"
    "CREATE TRIGGER tree_cycle_insert AFTER INSERT ON tree_nodes BEGIN\n" VL_TREE_RAISES
    "END;\n"
    "CREATE TRIGGER tree_cycle_update AFTER UPDATE OF parent_id,kind ON tree_nodes BEGIN\n" VL_TREE_RAISES
    "END;\n";

#undef VL_ANCHOR_LESSON_RAISE
#undef VL_TREE_RAISES

// Only title and body can be searched; the UNINDEXED columns are just stored. Dropping diacritics
// lets citta find Città, and the prefix indexes speed up queries on the first 2, 3 or 4
// characters.
const std::string_view kSearchTables =
    "CREATE VIRTUAL TABLE search_index USING fts5(key UNINDEXED,lesson_id UNINDEXED,node_id UNINDEXED,kind "
    "UNINDEXED,lesson_title UNINDEXED,path UNINDEXED,title,body,tokenize='unicode61 remove_diacritics 2',prefix='2 3 "
    "4');\n"
    "CREATE VIRTUAL TABLE search_terms USING fts5vocab(search_index,'instance');\n";

// Without the indexes on the referring columns, deleting a lesson, block or bubble would make
// SQLite scan the child tables to check the references.
const std::string_view kVersion5Batch =
    "CREATE TABLE lesson_documents(id TEXT PRIMARY KEY REFERENCES lessons(id) DEFERRABLE INITIALLY DEFERRED,payload "
    "TEXT NOT NULL CHECK(json_valid(payload)),digest TEXT NOT NULL);\n"
    "CREATE TABLE search_checks(key TEXT PRIMARY KEY,digest TEXT NOT NULL,lesson_id TEXT,kind TEXT NOT NULL,fts_rowid "
    "INTEGER NOT NULL UNIQUE);\n"
    "CREATE INDEX search_checks_lesson ON search_checks(lesson_id);\n"
    "CREATE INDEX blocks_lesson ON blocks(lesson_id);\n"
    "CREATE INDEX bubbles_lesson ON bubbles(lesson_id);\n"
    "CREATE INDEX anchors_source ON anchors(source_id);\n"
    "CREATE INDEX refs_block ON asset_refs(block_id);\n"
    "CREATE INDEX refs_bubble ON asset_refs(bubble_id);\n"
    "CREATE TABLE incremental_runtime(key TEXT PRIMARY KEY,value TEXT NOT NULL);\n"
    "CREATE TABLE identities(uuid TEXT PRIMARY KEY,lesson_id TEXT NOT NULL REFERENCES lessons(id) DEFERRABLE "
    "INITIALLY DEFERRED);\n"
    "CREATE INDEX identities_lesson ON identities(lesson_id);\n";

namespace {

// One connection with every setting, and its first read done: a journal left hot by a writer that
// died shows here, before the caller reads anything.
Result<Connection> connect_once(const std::string& path, bool read_only, const Password* password) {
  const int access = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  VL_ASSIGN_OR_RETURN(Connection db, Connection::open(path, access | SQLITE_OPEN_NOMUTEX));
  // Before the cipher settings, whose first read may meet another process's commit.
  const int rc = sqlite3_busy_timeout(db.get(), 3000);
  if (rc != SQLITE_OK) return sqlite_error(db.get(), rc);
  VL_RETURN_IF_ERROR(crypto::configure(db, password));
  VL_RETURN_IF_ERROR(db.exec("PRAGMA foreign_keys=ON; PRAGMA trusted_schema=OFF;"));
  // The call writes the resulting state into defensive, so the code checks that the mode is really
  // on and not merely that the call was accepted.
  int defensive = 0;
  const int config = sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, &defensive);
  if (config != SQLITE_OK) return sqlite_error(db.get(), config);
  if (defensive != 1) return Error::sqlite(SQLITE_ERROR, "defensive mode not enabled");
  // Opening is lazy and reads nothing. With a password the cipher settings do the first read;
  // without one this query does, so a damaged file or hot journal shows here.
  if (password == nullptr) VL_RETURN_IF_ERROR(query_int(db, "SELECT count(*) FROM sqlite_schema"));
  return db;
}

}  // namespace

Result<Connection> connect_key(const std::string& path, bool read_only, const Password* password) {
  // The library would otherwise create a missing file or follow a link to something else.
  VL_RETURN_IF_ERROR(regular(path));
  auto db = connect_once(path, read_only, password);
  if (read_only && !db.ok() && db.error().is_sqlite() && db.error().code() == SQLITE_READONLY_ROLLBACK) {
    // A writer died in the middle of a transaction and left its journal hot. Only a writable
    // connection may roll it back, which it does at its first read; the file then holds its
    // last committed state again and reads as any other.
    { VL_ASSIGN_OR_RETURN(const Connection writer, connect_once(path, false, password)); }
    // The braces have closed the writer by now, so the caller still gets a read-only connection.
    db = connect_once(path, read_only, password);
  }
  return db;
}

Status writable(const Connection& db) {
  // SQLite can answer with the mode still in force instead of an error when the switch fails, so
  // the answer is compared. In WAL mode recent commits may sit outside the main file.
  VL_ASSIGN_OR_RETURN(const auto mode, query_text(db, "PRAGMA journal_mode=DELETE"));
  if (!mode || *mode != "delete") {
    return Error::message("Impossibile completare il passaggio al journal DELETE; non copiare il solo file principale");
  }
  // EXTRA also syncs the directory after the journal is deleted, which is the commit point in
  // DELETE mode.
  return db.exec("PRAGMA synchronous=EXTRA; PRAGMA fullfsync=ON; PRAGMA temp_store=MEMORY;");
}

Status create_version1(const Connection& db) {
  VL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(db, /*immediate=*/true));
  VL_RETURN_IF_ERROR(db.exec(std::string(kVersion1Batch)));
  return tx.commit();
}

Status migrate(const Connection& db) {
  VL_ASSIGN_OR_RETURN(const auto read_version, query_int(db, "PRAGMA user_version"));
  const std::int64_t version = read_version.value_or(0);
  // A new empty database reads 0 and is refused, so create_version1 has to come before.
  if (version < 1 || version > 4) {
    return Error::message("Versione schema " + std::to_string(version) + " non supportata; originale conservato");
  }
  if (version == 4) return {};

  // The guard rolls back on every early return below, so the file keeps its old version.
  VL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(db, /*immediate=*/true));
  // From 1 all the steps run, from 2 those after it, from 3 the search part alone.
  if (version == 1) VL_RETURN_IF_ERROR(db.exec(std::string(kVersion2Step)));
  if (version <= 2) {
    VL_RETURN_IF_ERROR(db.exec(std::string(kVersion3Batch)));
    VL_RETURN_IF_ERROR(db.exec("INSERT INTO schema_migrations(version) VALUES(3)"));
  }
  VL_RETURN_IF_ERROR(db.exec("ALTER TABLE archive_meta ADD COLUMN search_digest TEXT NOT NULL DEFAULT '';"));
  VL_RETURN_IF_ERROR(db.exec(std::string(kSearchTables)));

  VL_ASSIGN_OR_RETURN(const auto raw, query_text(db, "SELECT raw FROM workspace WHERE id=1"));
  // The new tree and search tables start empty; rewriting the stored document fills them. With no
  // workspace row there is nothing to derive.
  if (raw) VL_RETURN_IF_ERROR(write_document(db, *raw));
  VL_RETURN_IF_ERROR(db.exec("INSERT INTO schema_migrations(version) VALUES(4); PRAGMA user_version=4;"));
  // Runs before the commit, so a failed check undoes the whole migration.
  if (raw) VL_RETURN_IF_ERROR(verify(db));
  return tx.commit();
}

Status check_catalog(const Connection& db, const Json& document) {
  const auto listed_assets = document.find("assets");
  if (listed_assets != document.end() && listed_assets->is_object()) {
    for (const auto& [hash, value] : listed_assets->items()) {
      VL_ASSIGN_OR_RETURN(const assets::AssetMeta listed, assets::AssetMeta::from_json(value));
      VL_ASSIGN_OR_RETURN(const Blob stored, blob(db, hash));
      if (stored.meta != listed) return Error::message("Metadati BLOB " + hash + " incoerenti");
    }
  }
  // Images used in the document but absent from the list are proven here; the loop above also
  // covers listed images that nothing uses.
  for (const std::string& hash : assets::asset_refs(document)) {
    VL_RETURN_IF_ERROR(blob(db, hash));
  }
  return {};
}

}  // namespace velmora::archive
