/*
 * Makes whole-file copies of an open SQLite archive: the ".bak" beside it, exports, history
 * backups, restorations and conversions to another password. A copy is written, verified, closed,
 * synced, then reopened and verified again, and the two results must agree. Most are built under a
 * staging name and reach their final name only once proven, with a StagedFile guard owning the
 * file until keep() is called. snapshot_mode is the shared core and creates its destination
 * itself, so that name must be free. Saving and search rebuilding first secure such a copy and
 * only then change the live database in a transaction.
 */
#include "archive/conversion.h"
#include "core/utf8.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

#include "archive/files.h"
#include "archive/projection.h"
#include "archive/schema.h"
#include "core/unique.h"
#include "fs/env.h"
#include "incremental/verify.h"
#include "search/search_index.h"

namespace velmora::archive {

namespace {

constexpr int kPagesPerStep = 128;  // a long copy yields to other users of the source between steps
constexpr auto kBusyPause = std::chrono::milliseconds(10);
constexpr auto kCopyDeadline = std::chrono::seconds(15);
// snapshot_mode recognises the timeout by comparing this text, so both places must use the same
// constant.
constexpr char kCopyTimeout[] = "Timeout copia SQLite; temporaneo conservato";

// Ends the backup on the early returns of online_copy, where the result of finishing is of no
// interest.
struct BackupFinish {
  void operator()(sqlite3_backup* backup) const { sqlite3_backup_finish(backup); }
};

// Both levels give the same result type, but two results are comparable only when they come from
// the same level, so callers pass one value of full to both passes.
Result<Verification> check(const Connection& db, bool full) { return full ? verify(db) : verify_source(db); }

// A new or renamed directory entry survives a crash only once its directory is synced. A bare file
// name such as "a.db" has an empty parent path and is refused.
Status sync_parent(const std::string& path) {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  if (directory.empty()) return Error::message("Directory assente");
  return sync_dir(directory);
}

// lstat looks at the link itself, so a dangling symbolic link counts as existing. An lstat error
// of whatever kind counts as absent.
bool exists(const std::string& path) { return fs::env().lstat(path).ok(); }

// The online copy of the source's main database into `copy`, 128 pages per step, waiting out a
// busy source until the deadline.
Status online_copy(const Connection& source, const Connection& copy) {
  std::unique_ptr<sqlite3_backup, BackupFinish> backup(sqlite3_backup_init(copy.get(), "main", source.get(), "main"));
  // SQLite reports a failed backup_init on the destination connection, hence copy and not source.
  if (!backup) return sqlite_error(copy.get(), sqlite3_errcode(copy.get()));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    // A step gives SQLITE_OK while pages remain. A database of 1000 pages needs eight steps: seven
    // of 128 make 896, and the eighth copies the last 104 and returns SQLITE_DONE.
    const int rc = sqlite3_backup_step(backup.get(), kPagesPerStep);
    if (rc == SQLITE_DONE) break;
    // These two codes are temporary and the same step can be tried again; other errors end the
    // backup for good.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      std::this_thread::sleep_for(kBusyPause);
    } else if (rc != SQLITE_OK) {
      return sqlite_error(copy.get(), rc);
    }
    // The deadline covers the whole copy, steady progress as well as waiting, and is looked at
    // after each unfinished step. A step that completes the copy has already left the loop.
    if (std::chrono::steady_clock::now() - start > kCopyDeadline) return Error::message(kCopyTimeout);
  }
  // Finished by hand so that its result can be checked; release() keeps the deleter from finishing
  // the same handle twice.
  const int finished = sqlite3_backup_finish(backup.release());
  if (finished != SQLITE_OK) return sqlite_error(copy.get(), finished);
  return {};
}

// --- Conversion ------------------------------------------------------------------------------------

// ATTACH … KEY, the library's export, the identity of the new file, DETACH in every case.
Status export_into(const Connection& source, const std::string& staging, const Password* new_password) {
  {
    VL_ASSIGN_OR_RETURN(Statement attach, Statement::prepare(source, "ATTACH DATABASE ?1 AS converted KEY ?2"));
    VL_RETURN_IF_ERROR(attach.bind(1, staging));
    // An empty text key makes a plain file; a NULL key would inherit the source's key, so the
    // empty key is bound from a real (non-null) empty string.
    static constexpr char kNoKey[] = "";
    VL_RETURN_IF_ERROR(attach.bind(2, new_password != nullptr ? new_password->bytes() : std::string_view(kNoKey, 0)));
    VL_RETURN_IF_ERROR(attach.run());
  }
  // sqlcipher_export copies schema and rows into the attached database but does not carry over the
  // header values, which are therefore set next. history_snapshot later chooses its path by that
  // user_version.
  Status exported = source.exec("SELECT sqlcipher_export('converted')");
  if (exported.ok()) {
    exported = source.exec("PRAGMA converted.application_id=0x56454c4d; PRAGMA converted.user_version=5;");
  }
  // Detaching comes before the export's error is returned, otherwise the source connection would
  // keep the staging file attached. If both fail, the export's error is the one reported.
  const Status detached = source.exec("DETACH DATABASE converted;");
  VL_RETURN_IF_ERROR(exported);
  return detached;
}

// Types are compared first, so the integer 1 and the text "1" differ. Two NULLs count as equal
// here, unlike in an SQL comparison. The default branch is text, the one storage class left.
bool same_value(const Statement& a, const Statement& b, int column) {
  const int type = a.column_type(column);
  if (type != b.column_type(column)) return false;
  switch (type) {
    case SQLITE_NULL: return true;
    case SQLITE_INTEGER: return a.column_int(column) == b.column_int(column);
    case SQLITE_FLOAT: return a.column_double(column) == b.column_double(column);
    case SQLITE_BLOB: return a.column_blob(column) == b.column_blob(column);
    default: return a.column_text(column) == b.column_text(column);
  }
}

// Row by row and value by value.
Status same_content(const Connection& source, const Connection& copy, std::string_view sql) {
  // Both statements advance in step, so the query needs a fixed ORDER BY. With ids 1, 2, 3 against
  // 1, 2 the third step finds a row on one side only and reports missing records; against 1, 3 the
  // second row already differs in its id.
  VL_ASSIGN_OR_RETURN(Statement left, Statement::prepare(source, sql));
  VL_ASSIGN_OR_RETURN(Statement right, Statement::prepare(copy, sql));
  const int columns = sqlite3_column_count(left.get());
  for (;;) {
    VL_ASSIGN_OR_RETURN(const bool left_row, left.step());
    VL_ASSIGN_OR_RETURN(const bool right_row, right.step());
    if (left_row != right_row) return Error::message("Record conversione mancanti");
    // The flags are equal at this point, so both sides ended together and all rows matched.
    if (!left_row) return {};
    for (int column = 0; column < columns; ++column) {
      if (!same_value(left, right, column)) return Error::message("Contenuto conversione diverso dalla sorgente");
    }
  }
}

// Expects staging to exist as the empty file made by convert_copy, and source_check to describe
// the same source. On failure it leaves the staging file to its caller, which removes it.
Status convert_staged(const Connection& source, const Verification& source_check, const std::string& staging,
                      const std::string& destination, const Password* new_password) {
  VL_RETURN_IF_ERROR(export_into(source, staging, new_password));
  {
    VL_ASSIGN_OR_RETURN(Connection copy, connect_key(staging, /*read_only=*/false, new_password));
    VL_RETURN_IF_ERROR(writable(copy));
    VL_ASSIGN_OR_RETURN(const Verification converted, verify(copy));
    if (!(converted == source_check)) return Error::message("Verifica conversione fallita");
    // Equal Verification values are only a summary, so the stored values themselves are compared
    // too, lesson payloads and image bytes included.
    for (const char* sql : {"SELECT raw FROM workspace ORDER BY id", "SELECT id,payload,digest FROM lesson_documents ORDER BY id",
                            "SELECT hash,mime,width,height,byte_length,data FROM assets ORDER BY hash",
                            "SELECT id,hash,meta_json,data FROM preserved_assets ORDER BY id"}) {
      VL_RETURN_IF_ERROR(same_content(source, copy, sql));
    }
    // Closed explicitly so that a close error is returned, and so that the sync and the reopening
    // below work on a file this connection has finished with.
    VL_RETURN_IF_ERROR(copy.close());
  }
  VL_RETURN_IF_ERROR(sync_file(staging));
  {
    // A fresh connection shows that the file opens from disk with the new password alone, without
    // help from the connection that wrote it.
    VL_ASSIGN_OR_RETURN(const Connection reopened, connect_key(staging, /*read_only=*/true, new_password));
    VL_ASSIGN_OR_RETURN(const Verification again, verify(reopened));
    if (!(again == source_check)) return Error::message("Riapertura conversione fallita");
  }
  return publish(staging, destination);
}

}  // namespace

// Copies source into a new file and returns the verification that both passes agreed on. On
// success the file stays and belongs to the caller, who usually wraps it in a guard of its own.
Result<Verification> snapshot_mode(const Connection& source, const std::string& destination, bool full,
                                   const Password* password) {
  {
    // Exclusive creation fails if the name is taken, so an existing file is not written over. The
    // descriptor is closed at once because SQLite opens the file by name.
    VL_ASSIGN_OR_RETURN(UniqueFd created, exclusive_file(destination));
    VL_RETURN_IF_ERROR(created.close());
  }
  // The guard starts only after the creation succeeded; set earlier, it could remove a file that
  // someone else had under this name.
  StagedFile partial(destination);
  Verification first;
  {
    VL_ASSIGN_OR_RETURN(Connection copy, connect_key(destination, /*read_only=*/false, password));
    VL_RETURN_IF_ERROR(writable(copy));
    if (Status copied = online_copy(source, copy); !copied.ok()) {
      // The timeout's message tells the user the temporary file stays.
      if (copied.error().text() == kCopyTimeout) partial.keep();
      return std::move(copied).error();
    }
    // Repeated because the online copy has replaced the whole main database, header included,
    // since the first call.
    VL_RETURN_IF_ERROR(writable(copy));
    VL_ASSIGN_OR_RETURN(first, check(copy, full));
    VL_RETURN_IF_ERROR(copy.close());
  }
  VL_RETURN_IF_ERROR(sync_file(destination));
  {
    VL_ASSIGN_OR_RETURN(const Connection reopened, connect_key(destination, /*read_only=*/true, password));
    VL_ASSIGN_OR_RETURN(const Verification second, check(reopened, full));
    if (!(second == first)) return Error::message("Riapertura copia non coerente");
  }
  VL_RETURN_IF_ERROR(sync_parent(destination));
  // Released last, so a failure in verification or syncing still leaves the file to the guard.
  partial.keep();
  return first;
}

Status write_backup(const Connection& source, const std::string& archive_path, const Password* password,
                    const std::string& archive_id) {
  // The new backup is complete and verified under a staging name before the old one is touched, so
  // a failed copy leaves the previous ".bak" as it was.
  const std::string bak = sibling(archive_path, ".bak");
  const std::string staging = stage_path(bak);
  VL_RETURN_IF_ERROR(snapshot_mode(source, staging, /*full=*/true, password));
  StagedFile staged(staging);
  // The old backup may be replaced only when it verifies as a copy of this very archive under this
  // id and password; otherwise it is moved out of the way first.
  if (exists(bak) && !Archive::verified_backup_key(archive_path, archive_id, password).ok()) {
    // Not provably a copy of this archive: it may be the only copy of something else.
    VL_RETURN_IF_ERROR(preserve(bak));
  }
  // rename swaps the name in one step, so a reader finds either the old backup or the new one, not
  // a half-written file.
  if (auto renamed = fs::env().rename(staging, bak); !renamed.ok()) {
    const int error = renamed.error().code();
    return Error::io(error, "rename " + staging + ": " + std::generic_category().message(error));
  }
  staged.keep();
  VL_RETURN_IF_ERROR(sync_file(bak));
  return sync_parent(archive_path);
}

// The stored document and generation are what the caller last saw in the archive; document is the
// new text. The backup is made first, so ".bak" holds the state before this save.
Result<std::int64_t> write_snapshot(const Connection& db, const std::string& archive_path, const Password* password,
                                    const std::string& archive_id, std::string_view stored_document,
                                    std::int64_t stored_generation, std::string_view document) {
  VL_RETURN_IF_ERROR(write_backup(db, archive_path, password, archive_id));
  // An immediate transaction takes the write lock at once, so no other writer can commit between
  // the comparison below and the update.
  VL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(db, /*immediate=*/true));
  {
    // Another writer may have committed between the caller's checks and this transaction.
    auto current = read_document(db);
    VL_ASSIGN_OR_RETURN(const auto generation, query_int(db, "SELECT generation FROM archive_meta"));
    // An unreadable document or an absent generation row counts as changed too, since an empty
    // optional is unequal to a number.
    if (!current.ok() || *current != stored_document || generation != stored_generation) {
      return Error::message("Archivio cambiato durante il salvataggio; snapshot in memoria conservato");
    }
  }
  VL_RETURN_IF_ERROR(write_document(db, document));
  VL_RETURN_IF_ERROR(db.exec("UPDATE archive_meta SET generation=generation+1 WHERE id=1"));
  VL_RETURN_IF_ERROR(tx.commit());
  // The stored generation was proven current inside the transaction, so the sum equals the
  // committed row: 4 before the save gives 5 in both places.
  return stored_generation + 1;
}

Result<Verification> export_copy(const Connection& source, const std::string& destination, const Password* password) {
  VL_RETURN_IF_ERROR(validate_path(destination));
  if (!fresh_destination(destination).ok()) {
    return Error::message("Destinazione esistente: scegli un nuovo nome; nessun file sovrascritto");
  }
  // The source is proven before a copy is begun, so a damaged archive is refused without leaving a
  // staging file.
  VL_RETURN_IF_ERROR(verify(source));
  const std::string staging = stage_path(destination);
  VL_ASSIGN_OR_RETURN(const Verification copied, snapshot_mode(source, staging, /*full=*/true, password));
  // snapshot_mode has given up its own guard by now; this one removes the staging file if
  // publishing fails.
  StagedFile staged(staging);
  VL_RETURN_IF_ERROR(publish(staging, destination));
  staged.keep();
  VL_ASSIGN_OR_RETURN(const Connection published, connect_key(destination, /*read_only=*/true, password));
  VL_ASSIGN_OR_RETURN(const Verification again, verify(published));
  if (!(again == copied)) return Error::message("Verifica copia pubblicata fallita");
  return copied;
}

namespace {

// The light verification of a version-5 file (no deep pass, no page-level pass).
Result<Verification> light_incremental(const Connection& db) {
  VL_ASSIGN_OR_RETURN(const incremental::Verification v,
                      incremental::verify(db, incremental::VerifyOptions{.integrity = false}));
  // Carried over into the common result type so that its equality can compare the first and second
  // passes, and a restored copy with its backup.
  return Verification{.blocks = v.blocks,
                      .bubbles = v.bubbles,
                      .anchors = v.anchors,
                      .asset_refs = v.asset_refs,
                      .assets = v.assets,
                      .byte_length = v.byte_length};
}

// A history copy of a version-5 archive, proven once: one page-level integrity pass of the copy
// (which, keyed, also authenticates every page it reads), the source's digests — metadata, every
// lesson document, every search entry, every image row and kept image — equal in the copy, every
// image's bytes against its hash, the archive identity, and the same light verification after
// closing and reopening it. The source was fully verified in its session; the page copy is exact,
// so a deep re-derivation of every lesson in the copy would prove nothing more.
Result<Verification> proven_incremental_copy(const Connection& source, const std::string& destination,
                                             const Password* password, const std::string& expected_id) {
  {
    VL_ASSIGN_OR_RETURN(UniqueFd created, exclusive_file(destination));
    VL_RETURN_IF_ERROR(created.close());
  }
  Verification first;
  {
    VL_ASSIGN_OR_RETURN(Connection copy, connect_key(destination, /*read_only=*/false, password));
    VL_RETURN_IF_ERROR(writable(copy));
    VL_RETURN_IF_ERROR(online_copy(source, copy));
    VL_RETURN_IF_ERROR(writable(copy));
    {
      // SQLite answers with the single row "ok" for a sound database and otherwise with rows of
      // findings; the first finding becomes the error.
      VL_ASSIGN_OR_RETURN(Statement integrity, Statement::prepare(copy, "PRAGMA integrity_check"));
      for (;;) {
        VL_ASSIGN_OR_RETURN(const bool row, integrity.step());
        if (!row) break;
        const std::string text = integrity.column_text(0);
        if (text != "ok") return Error::message("Integrità SQLite: " + text);
      }
    }
    VL_ASSIGN_OR_RETURN(first, light_incremental(copy));
    // Digests stand in for lesson payloads, and image data is left out because the loop below
    // proves the bytes by hash. This makes the list lighter than the one in convert_staged.
    for (const char* sql : {"SELECT raw FROM workspace ORDER BY id", "SELECT id,digest FROM lesson_documents ORDER BY id",
                            "SELECT key,digest,lesson_id,kind,fts_rowid FROM search_checks ORDER BY key",
                            "SELECT hash,mime,width,height,byte_length FROM assets ORDER BY hash",
                            "SELECT id,hash,meta_json FROM preserved_assets ORDER BY id"}) {
      VL_RETURN_IF_ERROR(same_content(source, copy, sql));
    }
    {
      VL_ASSIGN_OR_RETURN(Statement hashes, Statement::prepare(copy, "SELECT hash FROM assets ORDER BY hash"));
      for (;;) {
        VL_ASSIGN_OR_RETURN(const bool row, hashes.step());
        if (!row) break;
        // Only success matters here; the bytes read are dropped before the next image.
        auto proven = blob(copy, hashes.column_text(0));
        if (!proven.ok()) return std::move(proven).error();
      }
    }
    VL_ASSIGN_OR_RETURN(const auto id, query_text(copy, "SELECT archive_id FROM archive_meta WHERE id=1"));
    // An absent id row is refused in the same way as a different id.
    if (!id || *id != expected_id) return Error::message("Identità del backup diversa dall’archivio di origine");
    VL_RETURN_IF_ERROR(copy.close());
  }
  VL_RETURN_IF_ERROR(sync_file(destination));
  {
    VL_ASSIGN_OR_RETURN(const Connection reopened, connect_key(destination, /*read_only=*/true, password));
    VL_ASSIGN_OR_RETURN(const Verification second, light_incremental(reopened));
    if (!(second == first)) return Error::message("Verifica del backup riaperto non coerente");
  }
  VL_RETURN_IF_ERROR(sync_parent(destination));
  return first;
}

}  // namespace

Result<Verification> history_snapshot(const std::string& source, const std::string& destination,
                                      const Password* password, const std::string& expected_id) {
  Verification copied;
  {
    VL_ASSIGN_OR_RETURN(const Connection db, connect_key(source, /*read_only=*/true, password));
    VL_ASSIGN_OR_RETURN(const auto version, query_int(db, "PRAGMA user_version"));
    // A missing version counts as 0 and takes the older path. A version-5 file returns here, its
    // identity and reopening already checked inside that function.
    if (version.value_or(0) == 5) return proven_incremental_copy(db, destination, password, expected_id);
    VL_ASSIGN_OR_RETURN(copied, snapshot_mode(db, destination, /*full=*/true, password));
  }
  // The older path has not checked the archive id yet; verify_history receives it here, after the
  // source connection is closed.
  VL_ASSIGN_OR_RETURN(const Verification reopened, verify_history(destination, password, expected_id));
  if (!(reopened == copied)) return Error::message("Verifica del backup riaperto non coerente");
  return copied;
}

Result<Verification> restore_history(const std::string& backup, const std::string& destination,
                                     const Password* password, const std::string& expected_id) {
  VL_RETURN_IF_ERROR(validate_path(destination));
  VL_RETURN_IF_ERROR(fresh_destination(destination));
  // The backup is verified before a file is created, and its result is the measure for the
  // restored copy.
  VL_ASSIGN_OR_RETURN(const Verification original, verify_history(backup, password, expected_id));
  // Built under a staging name and published whole: a failure leaves no partial copy of a backup
  // that is still intact, and a crash never leaves one under the name the user chose.
  const std::string staging = stage_path(destination);
  // Set before the file exists, because history_snapshot can fail halfway and leave one behind.
  StagedFile staged(staging);
  VL_ASSIGN_OR_RETURN(const Verification restored, history_snapshot(backup, staging, password, expected_id));
  if (!(restored == original)) return Error::message("Ripristino non coerente con il backup");
  VL_RETURN_IF_ERROR(publish(staging, destination));
  staged.keep();
  return restored;
}

Status convert_copy(const Connection& source, const Verification& source_check, const std::string& destination,
                    const Password* new_password) {
  VL_RETURN_IF_ERROR(validate_path(destination));
  if (!fresh_destination(destination).ok()) return Error::message("Scegli una destinazione nuova; originale conservato");
  const std::string staging = stage_path(destination);
  // The path is bound as SQL text in the ATTACH statement, so it has to be valid UTF-8.
  if (!valid_utf8(staging)) return Error::message("Percorso non valido");
  {
    // Reserves the name exclusively. SQLite treats an empty file as a new empty database, which is
    // what ATTACH then fills.
    VL_ASSIGN_OR_RETURN(UniqueFd created, exclusive_file(staging));
    VL_RETURN_IF_ERROR(created.close());
  }
  const Status converted = convert_staged(source, source_check, staging, destination, new_password);
  if (converted.ok()) return converted;
  // The staging file is this conversion's own unpublished work: remove it, or say where it is.
  if (exists(staging) && !fs::env().unlink(staging).ok()) {
    return Error::message("Conversione fallita: rimuovere il temporaneo segnalato nella directory destinazione");
  }
  return converted;
}

// The answer rests on the flag alone and the disk is not looked at: none for an encrypted archive,
// the archive's own path for a plain one.
std::vector<std::string> plaintext_copies(const std::string& archive_path, bool encrypted) {
  if (encrypted) return {};
  return {archive_path};
}

// The marker's presence is enough; its content is not read.
bool legacy_cleanup_detected(const std::string& archive_path) {
  return exists(sibling(archive_path, ".plaintext-cleanup.json"));
}

// Unique on each call, so copies kept from earlier rebuilds are not in the way.
std::string search_rebuild_path(const std::string& archive_path) {
  return sibling(archive_path, ".search-rebuild." + unique() + ".velmoranotes");
}

// Returns the path of the copy made before the rebuild, which stays on disk afterwards, also when
// a later step fails.
Result<std::string> rebuild_snapshot_search(const Connection& db, const std::string& archive_path,
                                            const Password* password) {
  VL_RETURN_IF_ERROR(verify_source(db));
  const std::string kept = search_rebuild_path(archive_path);
  // The copy is checked with verify_source, the same level the live database has just passed; the
  // full verification comes only after the rebuild.
  VL_RETURN_IF_ERROR(snapshot_mode(db, kept, /*full=*/false, password));
  VL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(db, /*immediate=*/true));
  // Read inside the transaction, so the index is built from the same document state it is
  // committed with.
  VL_ASSIGN_OR_RETURN(const std::string text, read_document(db));
  VL_ASSIGN_OR_RETURN(const Json document, parse_json(text));
  VL_RETURN_IF_ERROR(search::rebuild(db, document));
  // Verified before the commit, so a rebuilt index that does not pass is not committed.
  VL_RETURN_IF_ERROR(verify(db));
  VL_RETURN_IF_ERROR(tx.commit());
  return kept;
}

}  // namespace velmora::archive
