// Verification of an archive connection: the checks every write, copy and backup relies on.
#include <string>

#include "archive/archive.h"
#include "archive/projection.h"
#include "archive/schema.h"
#include "assets/assets.h"
#include "incremental/verify.h"
#include "search/search_index.h"
#include "validation/validation.h"

namespace velmora::archive {
namespace {

// Checks that an open archive is consistent and returns its counts only when the checks it ran
// have passed. The schema version in user_version picks the path: version 5 goes to the
// incremental verifier, versions 1 to 4 through the snapshot checks, which rebuild the expected
// tables from the stored document, compare them with the stored ones and then inspect the images.
// The full check adds the search index for version 4. The backup and history entry points run that
// full check first and compare the archive identity afterwards. The first failure ends a run with
// an error.
constexpr std::string_view kCappedDocument =
    "SELECT CASE WHEN length(CAST(raw AS BLOB))<10000000 THEN raw ELSE NULL END FROM workspace WHERE id=1";

// Version-5 archives are verified by the incremental store with the same six counts.
Result<Verification> verify_incremental(const Connection& db, bool deep, bool search) {
  VL_ASSIGN_OR_RETURN(const incremental::Verification v,
                      incremental::verify(db, incremental::VerifyOptions{.deep = deep, .search = search}));
  return Verification{.blocks = v.blocks,
                      .bubbles = v.bubbles,
                      .anchors = v.anchors,
                      .asset_refs = v.asset_refs,
                      .assets = v.assets,
                      .byte_length = v.byte_length};
}

Result<std::int64_t> user_version(const Connection& db) {
  // A query without a value counts as version 0, which the snapshot path refuses because it
  // accepts only 1 to 4.
  VL_ASSIGN_OR_RETURN(const auto version, query_int(db, "PRAGMA user_version"));
  return version.value_or(0);
}

// SQL cannot bind a table name as a parameter, so the name is joined into the statement text. That
// is why callers may pass nothing but constants.
Result<std::uint64_t> count_rows(const Connection& db, const std::string& table) {
  // Table names come from a fixed list, never from data.
  VL_ASSIGN_OR_RETURN(const auto count, query_int(db, "SELECT count(*) FROM " + table));
  return static_cast<std::uint64_t>(count.value_or(0));
}

// SQLite answers integrity_check with the single row "ok" or with one row per problem. The loop
// therefore reads to the end, skips the rows it may accept and turns the first other row into the
// error.
Status integrity(const Connection& db, std::int64_t version) {
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "PRAGMA integrity_check"));
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return {};
    const std::string line = stmt.column_text(0);
    if (line == "ok") continue;
    // The full-text module reports on its own index here; that index has its own check.
    if (version == 4 && search::search_index_integrity_row(line)) {
      continue;
    }
    return Error::message("Integrità SQLite: " + line);
  }
}

// A missing row is an error here instead of an empty id, so two archives without an identity
// cannot compare as equal through this path.
Result<std::string> stored_archive_id(const Connection& db) {
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, "SELECT archive_id FROM archive_meta WHERE id=1"));
  VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error::sqlite(SQLITE_NOTFOUND, "archive_meta: nessuna riga");
  return stmt.column_text(0);
}

}  // namespace

Json to_json(const Verification& v) {
  return Json{{"blocks", v.blocks},         {"bubbles", v.bubbles}, {"anchors", v.anchors},
              {"assetRefs", v.asset_refs}, {"assets", v.assets},   {"byteLength", v.byte_length}};
}

Result<std::string> read_document(const Connection& db) {
  // The size test runs inside SQLite, and the cast to BLOB makes length() count bytes instead of
  // characters. A text of 6,000,000 two-byte characters is 12,000,000 bytes long and so comes back
  // as NULL.
  VL_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, kCappedDocument));
  VL_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error::sqlite(SQLITE_NOTFOUND, "workspace: nessuna riga");
  // A document of 10,000,000 bytes or more is never loaded; it reads as NULL.
  if (stmt.column_type(0) != SQLITE_TEXT) {
    // The type has to be tested before column_text, which would turn NULL into an empty string and
    // hide the cause. A raw value stored as a blob or a number ends here too.
    return Error::sqlite(SQLITE_MISMATCH, "workspace.raw: tipo di colonna non valido (NULL)");
  }
  return stmt.column_text(0);
}

namespace {

// verify_source of a snapshot archive at `version`; the parsed document is left in `parsed` for
// the search check that follows in the full verification.
Result<Verification> verify_snapshot_source(const Connection& db, std::int64_t version, Json& parsed) {
  // The application id and the version range are settled before any table is read, since the later
  // steps rely on the layout of versions 1 to 4. A new, empty database has 0 for both and is
  // refused.
  VL_ASSIGN_OR_RETURN(const auto application_id, query_int(db, "PRAGMA application_id"));
  if (application_id.value_or(0) != kApplicationId || version < 1 || version > 4) {
    return Error::message("File non Velmora Notes o schema " + std::to_string(version) + " non supportato");
  }
  VL_RETURN_IF_ERROR(integrity(db, version));
  // foreign_key_check returns one row for each broken reference, so a first row is enough to fail.
  VL_ASSIGN_OR_RETURN(Statement foreign, Statement::prepare(db, "PRAGMA foreign_key_check"));
  VL_ASSIGN_OR_RETURN(const bool violation, foreign.step());
  if (violation) return Error::message("Vincoli dei collegamenti non validi");

  VL_ASSIGN_OR_RETURN(const std::string text, read_document(db));
  VL_RETURN_IF_ERROR(validation::validate(text));
  // Fills the caller's object, which the full check later hands to the search index check without
  // parsing the text again.
  VL_ASSIGN_OR_RETURN(parsed, parse_json(text));
  const Json& document = parsed;
  VL_ASSIGN_OR_RETURN(Projection expected, project(document));
  if (version < 3) expected.tree_nodes.clear();  // no tree table before version 3

  Verification result;
  // Each table name is paired with the field that receives its count, so one loop both fills the
  // result and checks it.
  const std::pair<const char*, std::uint64_t*> tables[] = {
      {"blocks", &result.blocks}, {"bubbles", &result.bubbles}, {"anchors", &result.anchors},
      {"asset_refs", &result.asset_refs}};
  // The order must match `tables`, because the loop pairs the two arrays by index: entry 3 is
  // asset_refs in both.
  const std::uint64_t expected_counts[] = {expected.blocks.size(), expected.bubbles.size(), expected.anchors.size(),
                                           expected.asset_refs.size()};
  for (std::size_t i = 0; i < std::size(tables); ++i) {
    VL_ASSIGN_OR_RETURN(*tables[i].second, count_rows(db, tables[i].first));
    // Counts are compared before contents so that the error can name the table. With 12 blocks in
    // the document and 11 rows stored, the message names "blocks".
    if (*tables[i].second != expected_counts[i]) {
      return Error::message(std::string("Numero entità ") + tables[i].first + " non coerente con il documento");
    }
  }
  VL_ASSIGN_OR_RETURN(const Projection stored, read_projection(db));
  // Equal counts do not prove equal rows; this comparison catches a row that was changed without
  // being added or removed.
  if (!(stored == expected)) return Error::message("Documento e indice di oggetti/ancoraggi non coerenti");

  VL_ASSIGN_OR_RETURN(const std::string archive_id, stored_archive_id(db));
  const auto document_id = document.find("archiveId");
  // The type is tested first, so an archiveId that is absent or not a string fails in the same way
  // as a different one.
  if (document_id == document.end() || !document_id->is_string() || *document_id != archive_id) {
    return Error::message("Identità archivio non coerente");
  }
  VL_RETURN_IF_ERROR(check_catalog(db, document));

  VL_ASSIGN_OR_RETURN(Statement hashes, Statement::prepare(db, "SELECT hash FROM assets ORDER BY hash"));
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool row, hashes.step());
    if (!row) break;
    // Each image is loaded by its hash and its bytes are inspected anew. The recorded metadata
    // must equal what the bytes themselves say.
    VL_ASSIGN_OR_RETURN(const Blob proven, blob(db, hashes.column_text(0)));
    const auto inspected = assets::inspect(proven.bytes);
    if (!inspected.ok() || !(*inspected == proven.meta)) {
      return Error::message("Metadati immagine non corrispondenti ai byte");
    }
    // Totals grow only after an image has passed: two images of 100 and 250 bytes give assets 2
    // and byte_length 350.
    ++result.assets;
    result.byte_length += proven.meta.byte_length;
  }
  return result;
}

}  // namespace

// Leaves the search index out on both paths; the parsed document is dropped on return.
Result<Verification> verify_source(const Connection& db) {
  VL_ASSIGN_OR_RETURN(const std::int64_t version, user_version(db));
  if (version == 5) return verify_incremental(db, /*deep=*/true, /*search=*/false);
  Json parsed;
  return verify_snapshot_source(db, version, parsed);
}

Result<Verification> verify(const Connection& db) {
  VL_ASSIGN_OR_RETURN(const std::int64_t version, user_version(db));
  if (version == 5) return verify_incremental(db, /*deep=*/true, /*search=*/true);
  Json document;
  VL_ASSIGN_OR_RETURN(const Verification result, verify_snapshot_source(db, version, document));
  // The document just verified is the stored one: the index is checked against it.
  if (version == 4) VL_RETURN_IF_ERROR(search::verify(db, document));
  return result;
}

// Runs the full check on a read-only connection, after the link check on the path and before the
// identity is compared.
Result<Verification> verify_history(const std::string& path, const Password* password, const std::string& expected_id) {
  VL_RETURN_IF_ERROR(check_archive_links(path));
  VL_ASSIGN_OR_RETURN(const Connection db, connect_key(path, /*read_only=*/true, password));
  VL_ASSIGN_OR_RETURN(const Verification result, verify(db));
  VL_ASSIGN_OR_RETURN(const std::string archive_id, stored_archive_id(db));
  if (archive_id != expected_id) return Error::message("Identità del backup diversa dall’archivio di origine");
  // The cipher check applies only to an archive opened with a password. It returns rows only for
  // problems, so one row means damage.
  if (password != nullptr) {
    VL_ASSIGN_OR_RETURN(Statement check, Statement::prepare(db, "PRAGMA cipher_integrity_check"));
    VL_ASSIGN_OR_RETURN(const bool damaged, check.step());
    if (damaged) return Error::message("Integrità cifrata del backup non valida");
  }
  return result;
}

// Without an expected id the backup of any archive is accepted, provided it passes the full check.
Result<Verification> Archive::verify_backup_connection(const Connection& db,
                                                       const std::optional<std::string>& expected_id) {
  VL_ASSIGN_OR_RETURN(const Verification result, verify(db));
  if (expected_id) {
    VL_ASSIGN_OR_RETURN(const std::string archive_id, stored_archive_id(db));
    if (archive_id != *expected_id) {
      return Error::message("Il backup appartiene a un altro archivio: ripristino rifiutato, file conservati");
    }
  }
  return result;
}

Result<Verification> Archive::verified_backup_key(const std::string& path, const std::optional<std::string>& expected_id,
                                                  const Password* password) {
  // `path` names the main archive; the file opened is its ".bak" sibling.
  VL_ASSIGN_OR_RETURN(const Connection db, connect_key(sibling(path, ".bak"), /*read_only=*/true, password));
  return verify_backup_connection(db, expected_id);
}

}  // namespace velmora::archive
