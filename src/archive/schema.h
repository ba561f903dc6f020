// The archive file format: the connection settings every opening path applies, the statements
// that create and extend each schema version, the in-place migration of snapshot archives to
// version 4, and the asset catalog check that every verified write runs.
//
// Invariants of a published archive file:
//   1. `PRAGMA application_id` is kApplicationId and `PRAGMA user_version` is 4 or 5; versions
//      1 to 3 exist only as starting points of a migration.
//   2. The journal is a rollback journal in DELETE mode, so the main file alone is a whole copy.
//   3. A file only moves forward (1 → 4 here, 4 → 5 by the incremental upgrade), each step in
//      one transaction: a failed step leaves the file at its old version.
// The statement texts below are the file format of record; they never change.
//
// Thread rules: a Connection belongs to one thread at a time (no-mutex mode).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "archive/password.h"
#include "archive/sqlite.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::archive {

// "VELM"
inline constexpr std::int64_t kApplicationId = 0x56454c4d;

// --- Statement texts ------------------------------------------------------------------------

// Creates every version-1 table and sets application id and version 1 (run inside BEGIN IMMEDIATE).
extern const std::string_view kVersion1Batch;
// 1 → 2: the generation counter.
extern const std::string_view kVersion2Step;
// 2 → 3: the tree table, its index and the anchor and tree triggers (without the migration row).
extern const std::string_view kVersion3Batch;
// The two full-text tables of version 4, one statement per line; also used by index rebuilds.
extern const std::string_view kSearchTables;
// 4 → 5 tables and indexes, run by the incremental upgrade before its data move.
extern const std::string_view kVersion5Batch;

// --- Connections ----------------------------------------------------------------------------

// Opens an existing regular file (never creates one) read-write or read-only in no-mutex mode,
// applies a 3 s busy timeout, plain or cipher settings (crypto::configure), foreign keys on,
// untrusted schema and defensive mode, in that order, and reads the schema once. A read-only
// connection that meets the hot journal of a writer that died first lets a writable connection
// roll it back, so every connection sees the file's last committed state.
Result<Connection> connect_key(const std::string& path, bool read_only, const Password* password);

// Prepares a connection for writing: journal DELETE (else "Impossibile completare il passaggio
// al journal DELETE; non copiare il solo file principale") and the strongest flush settings.
Status writable(const Connection& db);

// --- Schema ---------------------------------------------------------------------------------

// Creates the version-1 schema on an empty database in one BEGIN IMMEDIATE transaction.
Status create_version1(const Connection& db);

// Brings a snapshot archive of version 1, 2 or 3 to version 4 in one transaction, rewriting and
// verifying the projection and search index from the stored document when there is one. A
// version-4 archive is left untouched; any other version gives "Versione schema {} non
// supportata; originale conservato". On failure the transaction is rolled back.
Status migrate(const Connection& db);

// The asset catalog against a parsed notebook document: every member of its "assets" object
// names a proven row with the same metadata ("Metadati BLOB {} incoerenti"), and every hash
// the document references has a proven row.
Status check_catalog(const Connection& db, const Json& document);

}  // namespace velmora::archive
