/*
 * Builds, opens, checks and restores notebook archives stored as single SQLite files. Creation
 * fills and verifies a staging file, publishes it under the final name and then goes through the
 * same open path as an existing archive. Opening takes the lock first, then records the file's
 * device and inode and loads the document text and generation; the later checks compare the disk
 * against those remembered values. Restoring works on a path rather than an open object: it proves
 * a copy of the backup, sets the current file aside and only then renames the copy into place.
 */
#include "archive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "archive/conversion.h"
#include "archive/projection.h"
#include "archive/schema.h"
#include "assets/assets.h"
#include "core/unique.h"
#include "fs/env.h"
#include "incremental/verify.h"
#include "search/search_index.h"
#include "validation/validation.h"

namespace velmora::archive {
namespace {

// Comes from check_identity, so methods that start with that check return it before they read or
// write the database.
constexpr char kReplaced[] =
    "Il file archivio è stato sostituito esternamente. Operazione bloccata; dati in memoria conservati";
constexpr char kChangedSnapshot[] =
    "Archivio modificato esternamente: operazione bloccata; modifiche in memoria conservate";
constexpr char kChangedIncremental[] = "Archivio modificato esternamente; operazione bloccata";

// Keeps the errno value as the error's code beside the readable text, so a caller can still tell
// one failure from another.
Error io_error(int error, const std::string& operation, const std::string& path) {
  return Error::io(error, operation + " " + path + ": " + std::strerror(error));
}

// Device and inode of the file the path leads to now, through an open handle.
Result<FileIdentity> handle_identity(const std::string& path) {
  // Opening first and asking the handle means device and inode both describe one file, even if the
  // path is pointed elsewhere in between.
  auto file = fs::env().open(path, O_RDONLY);
  if (!file.ok()) return io_error(file.error().code(), "open", path);
  const auto info = fs::env().fstat(file->get());
  if (!info.ok()) return io_error(info.error().code(), "fstat", path);
  FileIdentity id;
  // Narrowed to 32 bits. Identities in this file all come from this function, so both sides of a
  // comparison are narrowed alike.
  id.device = static_cast<std::uint32_t>(info->device);
  id.inode = info->inode;
  return id;
}

Result<std::string> canonical(const std::string& path) { return fs::env().canonical(path); }

Result<std::int64_t> read_generation(const Connection& db) {
  VL_ASSIGN_OR_RETURN(const auto generation, query_int(db, "SELECT generation FROM archive_meta"));
  // A query without a result becomes an error instead of generation 0, which is also the value a
  // fresh Archive object starts with.
  if (!generation) return Error::sqlite(SQLITE_NOTFOUND, "archive_meta: nessuna riga");
  return *generation;
}

// A bare file name has no directory part and gives an empty string, which restore_backup_key
// refuses.
std::string parent_directory(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

// The members of a document's "assets" object, in key order.
std::vector<std::pair<std::string, Json>> listed_assets(const Json& document) {
  std::vector<std::pair<std::string, Json>> listed;
  const auto assets = document.find("assets");
  // A document without "assets", or with one that is not an object, counts as listing no images.
  if (assets == document.end() || !assets->is_object()) return listed;
  for (const auto& [hash, meta] : assets->items()) listed.emplace_back(hash, meta);
  return listed;
}

// create and create_key: a staging file built, verified, reopened, verified again, published.
Result<Archive> build(const std::string& path, std::string_view document, const AssetReader* read_asset,
                      SharedPassword password) {
  VL_RETURN_IF_ERROR(validate_path(path));
  VL_RETURN_IF_ERROR(fresh_destination(path));
  // lstat does not follow links, so even a dangling link at the path counts as existing. ENOENT is
  // the only failure that lets creation go on; a permission error, for instance, leaves the
  // question open and stops it.
  if (const auto existing = fs::env().lstat(path); existing.ok()) {
    return Error::message("Il file esiste già: aprilo oppure scegli un nuovo nome; non viene sovrascritto");
  } else if (existing.error().code() != ENOENT) {
    return io_error(existing.error().code(), "lstat", path);
  }

  VL_RETURN_IF_ERROR(validation::validate(document));
  VL_ASSIGN_OR_RETURN(const Json parsed, parse_json(document));
  const auto listed = listed_assets(parsed);
  // read_asset is null only when called from create_key. Refusing listed images here is what keeps
  // the two loops below from dereferencing that null pointer: with an empty list neither loop body
  // runs.
  if (read_asset == nullptr && !listed.empty()) {
    return Error::message("Un nuovo archivio deve essere privo di immagini esterne");
  }
  // A first pass over the images before any file is created, so an inconsistent one fails with
  // nothing to remove. The bytes are dropped after each check and read again for the insert, which
  // keeps one image at a time in memory here.
  for (const auto& [hash, value] : listed) {
    VL_ASSIGN_OR_RETURN(const std::string bytes, (*read_asset)(hash));
    VL_ASSIGN_OR_RETURN(const assets::AssetMeta actual, assets::inspect(bytes));
    auto expected = assets::AssetMeta::from_json(value);
    // The order matters: expected is dereferenced only once it parsed. The last test covers
    // metadata that matches the bytes but sits under the wrong key: an entry "a1" describing an
    // image whose id is "b2" passes the comparison and fails here.
    if (!expected.ok() || !(*expected == actual) || actual.id != hash) {
      return Error::message("Asset sorgente " + hash + " non coerente");
    }
  }

  const std::string staging = stage_path(path);
  {
    // The descriptor only reserves the name; it is closed because connect_key opens the file again
    // by path.
    VL_ASSIGN_OR_RETURN(UniqueFd created, exclusive_file(staging));
    VL_RETURN_IF_ERROR(created.close());
  }
  // Until it is published the file is a partial copy of a document the caller still holds.
  StagedFile staged(staging);
  // Declared outside the block so that the result outlives the writing connection and can be
  // compared with the second check.
  Verification built;
  {
    VL_ASSIGN_OR_RETURN(Connection db, connect_key(staging, /*read_only=*/false, password.get()));
    VL_RETURN_IF_ERROR(writable(db));
    // A new archive starts at version 1 and is migrated, so it takes the same schema steps as an
    // old file that open_key upgrades.
    VL_RETURN_IF_ERROR(create_version1(db));
    VL_RETURN_IF_ERROR(migrate(db));
    {
      // Images and document are committed together, so the staging file cannot hold a document
      // whose images were left out.
      VL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(db, /*immediate=*/true));
      for (const auto& [hash, value] : listed) {
        VL_ASSIGN_OR_RETURN(const std::string bytes, (*read_asset)(hash));
        VL_RETURN_IF_ERROR(insert_blob(db, bytes));
      }
      VL_RETURN_IF_ERROR(write_document(db, document));
      VL_RETURN_IF_ERROR(tx.commit());
    }
    VL_ASSIGN_OR_RETURN(built, verify(db));
    // verify proves the database consistent in itself; this ties it to the source. With three
    // listed images and two stored ones the build stops.
    if (built.assets != listed.size()) return Error::message("Numero BLOB migrati non coerente");
    // Closed explicitly so that a failing close is reported, and before the file is flushed and
    // opened a second time.
    VL_RETURN_IF_ERROR(db.close());
  }
  // Flushed before publishing, so the final name does not appear ahead of the contents it stands
  // for.
  VL_RETURN_IF_ERROR(sync_file(staging));
  {
    VL_ASSIGN_OR_RETURN(const Connection reopened, connect_key(staging, /*read_only=*/true, password.get()));
    VL_ASSIGN_OR_RETURN(const Verification again, verify(reopened));
    // Compares all six totals. The second connection reads the file anew, so this tests what was
    // stored and not the state of the first connection.
    if (!(again == built)) return Error::message("Verifica riapertura migrazione fallita");
  }
  VL_RETURN_IF_ERROR(publish(staging, path));
  // Only after publish succeeded; an earlier return leaves the guard in charge of the staging
  // file.
  staged.keep();

  VL_ASSIGN_OR_RETURN(Archive archive, Archive::open_key(path, std::move(password)));
  // A comparison of the exact text: a document that differs only in spacing or key order is
  // refused too.
  if (archive.document() != document) return Error::message("Contenuto riaperto differente dalla sorgente");
  return archive;
}

}  // namespace

Result<Archive> Archive::create(const std::string& path, std::string_view document, const AssetReader& read_asset,
                                SharedPassword password) {
  return build(path, document, &read_asset, std::move(password));
}

Result<Archive> Archive::create_key(const std::string& path, std::string_view document, SharedPassword password) {
  // The null reader is what makes build refuse a document that lists images.
  return build(path, document, nullptr, std::move(password));
}

Result<Archive> Archive::open_key(const std::string& path, SharedPassword password) {
  VL_RETURN_IF_ERROR(validate_path(path));
  VL_ASSIGN_OR_RETURN(const std::string resolved, canonical(path));
  // Validated a second time because resolving links can lead to a quite different path from the
  // one given.
  VL_RETURN_IF_ERROR(validate_path(resolved));
  VL_RETURN_IF_ERROR(regular(resolved));
  // Taken on the resolved path, so two links to one archive contend for the same lock, and before
  // the identity is recorded and the database opened.
  VL_ASSIGN_OR_RETURN(ArchiveLock lock, ArchiveLock::acquire(resolved));
  VL_ASSIGN_OR_RETURN(const FileIdentity identity, handle_identity(resolved));
  VL_ASSIGN_OR_RETURN(Connection db, connect_key(resolved, /*read_only=*/false, password.get()));

  VL_ASSIGN_OR_RETURN(const auto read_version, query_int(db, "PRAGMA user_version"));
  const std::int64_t version = read_version.value_or(0);
  if (version >= 5) {
    return Error::message("Schema " + std::to_string(version) +
                          " non supportato dal repository snapshot; usa il repository incrementale");
  }
  // Runs before the migration, so a damaged file is refused while it is still unchanged.
  VL_RETURN_IF_ERROR(verify_source(db));
  // Version 3, for example, is first copied to a sibling marked ".migration-v3." and then
  // migrated; version 4 skips the block. If the copy fails the function returns with the original
  // not yet migrated.
  if (version < 4) {
    // The unmigrated file stays beside the archive as a whole, verified copy.
    const std::string kept =
        sibling(resolved, ".migration-v" + std::to_string(version) + "." + unique() + ".velmoranotes");
    VL_RETURN_IF_ERROR(snapshot_mode(db, kept, /*full=*/true, password.get()));
    // The migration is a write like any other: rollback journal and full flushes first.
    VL_RETURN_IF_ERROR(writable(db));
    VL_RETURN_IF_ERROR(migrate(db));
    VL_RETURN_IF_ERROR(verify(db));
  }
  // Needed for a version 4 file, which skipped the block above; a migrated one gets it a second
  // time.
  VL_RETURN_IF_ERROR(writable(db));

  VL_ASSIGN_OR_RETURN(std::string document, read_document(db));
  VL_ASSIGN_OR_RETURN(const std::int64_t generation, read_generation(db));
  VL_ASSIGN_OR_RETURN(const Json parsed, parse_json(document));
  // A search index that fails its check does not stop the opening: it only clears the flag, and
  // the notes stay reachable.
  const bool search_available = search::verify(db, parsed).ok();

  Archive archive(resolved, std::move(db), std::move(lock), identity, std::move(password));
  archive.document_ = std::move(document);
  archive.generation_ = generation;
  archive.search_available_ = search_available;
  archive.session_ = unique();
  return archive;
}

Result<std::string> Archive::read_id(const std::string& path) {
  VL_RETURN_IF_ERROR(check_archive_links(path));
  // Opened with no password, so an encrypted archive gives an error here rather than an id.
  VL_ASSIGN_OR_RETURN(const Connection db, connect_key(path, /*read_only=*/true, nullptr));
  VL_ASSIGN_OR_RETURN(const auto id, query_text(db, "SELECT archive_id FROM archive_meta WHERE id=1"));
  if (!id) return Error::sqlite(SQLITE_NOTFOUND, "archive_meta: nessuna riga");
  return *id;
}

// Parses the whole document on every call. Unreadable text and a missing or non-string id end in
// the same message.
Result<std::string> Archive::archive_id() const {
  auto parsed = parse_json(document_);
  if (parsed.ok()) {
    const auto id = parsed->find("archiveId");
    if (id != parsed->end() && id->is_string()) return id->get<std::string>();
  }
  return Error::message("Identità archivio assente");
}

// A file renamed over the path has another inode and fails here, although the open connection
// still reads the old file without complaint.
Status Archive::check_identity() const {
  VL_ASSIGN_OR_RETURN(const FileIdentity now, handle_identity(path_));
  if (!now.same_file(identity_)) return Error::message(kReplaced);
  return {};
}

Status Archive::check_current() const {
  VL_RETURN_IF_ERROR(check_identity());
  if (incremental_) {
    VL_ASSIGN_OR_RETURN(const std::int64_t generation, read_generation(db_));
    // SQLite changes data_version when another connection commits, but not for commits of this
    // one. That catches an outside write that left the generation alone. A missing value becomes
    // -1 and is treated as a change.
    VL_ASSIGN_OR_RETURN(const auto data_version, query_int(db_, "PRAGMA data_version"));
    if (generation != generation_ || data_version.value_or(-1) != data_version_) {
      return Error::message(kChangedIncremental);
    }
    return {};
  }
  // The whole stored text is read and compared, so an outside edit is found even if its writer did
  // not raise the generation.
  VL_ASSIGN_OR_RETURN(const std::string document, read_document(db_));
  VL_ASSIGN_OR_RETURN(const std::int64_t generation, read_generation(db_));
  if (document != document_ || generation != generation_) return Error::message(kChangedSnapshot);
  return {};
}

// True for a hard link as well, since names are not compared. A path that cannot be opened is an
// error, not false.
Result<bool> Archive::is_same_file(const std::string& other) const {
  VL_RETURN_IF_ERROR(check_identity());
  VL_RETURN_IF_ERROR(validate_path(other));
  VL_ASSIGN_OR_RETURN(const std::string resolved, canonical(other));
  VL_ASSIGN_OR_RETURN(const FileIdentity id, handle_identity(resolved));
  return id.same_file(identity_);
}

Result<Verification> Archive::report() const {
  VL_RETURN_IF_ERROR(check_identity());
  return verify(db_);
}

Result<Verification> Archive::source_report() const {
  VL_RETURN_IF_ERROR(check_identity());
  // The incremental format has its own verifier; its totals are copied over so that callers get
  // one type for both kinds.
  if (incremental_) {
    VL_ASSIGN_OR_RETURN(const incremental::Verification v, incremental::verify(db_, incremental::VerifyOptions{}));
    return Verification{.blocks = v.blocks,
                        .bubbles = v.bubbles,
                        .anchors = v.anchors,
                        .asset_refs = v.asset_refs,
                        .assets = v.assets,
                        .byte_length = v.byte_length};
  }
  return verify_source(db_);
}

Status Archive::confirm_exit(std::string_view session, std::uint64_t revision) const {
  // The cheap comparison goes first, so a stale caller is turned away before the database is read.
  if (session != session_ || revision != revision_) {
    return Error::message("La revisione salvata non corrisponde alla chiusura");
  }
  VL_RETURN_IF_ERROR(check_current());
  VL_RETURN_IF_ERROR(verify_source(db_));
  return {};
}

Status Archive::verify_password(const Password* password) const {
  // True when exactly one side has a password: a missing key for an encrypted archive and a
  // needless key for a plain one are both refused.
  if ((password == nullptr) != (password_ == nullptr)) return Error::message("Password corrente richiesta");
  Verification second;
  {
    VL_ASSIGN_OR_RETURN(const Connection other, connect_key(path_, /*read_only=*/true, password));
    VL_ASSIGN_OR_RETURN(second, verify(other));
  }
  // The second connection was opened by path. This confirms that the path still leads to the file
  // behind db_, so the two results below describe the same archive.
  VL_RETURN_IF_ERROR(check_identity());
  VL_ASSIGN_OR_RETURN(const Verification own, verify(db_));
  if (!(own == second)) return Error::message("Verifica archivio corrente fallita");
  return {};
}

Status Archive::restore_backup_key(const std::string& path, const std::optional<std::string>& expected_id,
                                   const Password* password) {
  VL_RETURN_IF_ERROR(validate_path(path));
  // Held until the function returns, through the final verification.
  VL_ASSIGN_OR_RETURN(const ArchiveLock lock, ArchiveLock::acquire(path));
  std::optional<std::string> expected = expected_id;
  // A failed read is not an error: expected stays empty and the restore goes on without comparing
  // identities.
  if (!expected) {
    // Only a plain archive can tell its identity without a key; a damaged one may not at all.
    if (auto stored = read_id(path); stored.ok()) expected = *stored;
  }
  {
    VL_ASSIGN_OR_RETURN(const Connection backup, connect_key(sibling(path, ".bak"), /*read_only=*/true, password));
    VL_RETURN_IF_ERROR(verify_backup_connection(backup, expected));
    const std::string staging = stage_path(path);
    // The backup is copied, not moved, so the ".bak" file is still there after the restore,
    // whether it succeeds or fails.
    VL_RETURN_IF_ERROR(snapshot_mode(backup, staging, /*full=*/true, password));
    StagedFile staged(staging);
    {
      // Inside this block the name hides the StagedFile guard. The block also ends the connection
      // before the file is renamed.
      VL_ASSIGN_OR_RETURN(const Connection staged, connect_key(staging, /*read_only=*/true, password));
      VL_RETURN_IF_ERROR(verify_backup_connection(staged, expected));
    }
    // Placed after both checks, so a bad backup or a bad copy leaves the current archive and its
    // journal untouched.
    VL_RETURN_IF_ERROR(keep_replaced(path, password));
    // rename replaces the target in one step: the path leads to the old file or to the new one,
    // never to a half-written one.
    if (auto renamed = fs::env().rename(staging, path); !renamed.ok()) {
      return io_error(renamed.error().code(), "rename", staging);
    }
    staged.keep();
  }
  VL_RETURN_IF_ERROR(sync_file(path));
  const std::string directory = parent_directory(path);
  if (directory.empty()) return Error::message("Directory assente");
  // The file's own flush does not cover its name; syncing the directory makes the rename itself
  // durable.
  VL_RETURN_IF_ERROR(sync_dir(directory));
  VL_ASSIGN_OR_RETURN(const Connection restored, connect_key(path, /*read_only=*/true, password));
  VL_RETURN_IF_ERROR(verify(restored));
  return {};
}

Status Archive::keep_replaced(const std::string& path, const Password* password) {
  const std::string journal = sibling(path, "-journal");
  // Copied before any connection opens the archive, because a rollback deletes the journal. The
  // result is empty when there was nothing to keep.
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> kept_journal, preserve(journal));
  if (kept_journal) {
    // A writable connection rolls a hot journal back at its first read (and sets aside one that
    // is no journal at all), as any writer would; the archive then holds its last committed
    // state. What it reads afterwards does not matter: the file may be the damaged one.
    auto settled = connect_key(path, /*read_only=*/false, password);
    if (const auto info = fs::env().lstat(journal); info.ok()) {
      // Still there: inert, and renamed below like any side file, or beside no archive at all;
      // otherwise the rollback failed and the two stay together.
      (void)fs::env().unlink(*kept_journal);  // this call's own copy, now redundant
      if (!settled.ok() && fs::env().lstat(path).ok()) return std::move(settled).error();
    } else if (info.error().code() != ENOENT) {
      // Reached when the state of the journal is unknown. On ENOENT the journal is gone from its
      // place, and the copy made above stays as its record.
      return io_error(info.error().code(), "lstat", journal);
    }
  }
  // Comes after the rollback, so the preserved archive is a state that can be opened without its
  // journal.
  VL_RETURN_IF_ERROR(preserve(path));
  // Side files belong to the old database by name. Left in place, SQLite could take them for those
  // of the restored file and apply old pages to it.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = sibling(path, suffix);
    if (const auto info = fs::env().lstat(side); !info.ok()) {
      if (info.error().code() == ENOENT) continue;
      return io_error(info.error().code(), "lstat", side);
    }
    VL_RETURN_IF_ERROR(regular(side));
    const std::string kept = side + "." + unique() + ".preserved";
    if (auto renamed = fs::env().rename(side, kept); !renamed.ok()) return io_error(renamed.error().code(), "rename", side);
  }
  return {};
}

Result<Archive::StoredImage> Archive::read_asset(std::string_view hash) const {
  VL_RETURN_IF_ERROR(check_identity());
  auto primary = blob(db_, hash);
  if (primary.ok()) return StoredImage{std::move(primary->bytes), false};
  // The backup is opened only when the archive's own row fails, with the same password. If it
  // cannot be opened, the error returned is still the one from the primary row.
  auto backup = connect_key(sibling(path_, ".bak"), /*read_only=*/true, password_.get());
  if (backup.ok()) {
    auto second = blob(*backup, hash);
    if (second.ok()) return StoredImage{std::move(second->bytes), true};
  }
  return Error::message(primary.error().text() + ". Nessuna copia BLOB valida nel backup; riferimento conservato");
}

Result<assets::AssetMeta> Archive::import_asset(std::string_view bytes) {
  VL_RETURN_IF_ERROR(check_identity());
  assets::AssetMeta meta;
  {
    VL_ASSIGN_OR_RETURN(Transaction tx, Transaction::begin(db_, /*immediate=*/true));
    VL_ASSIGN_OR_RETURN(meta, insert_blob(db_, bytes));
    VL_RETURN_IF_ERROR(tx.commit());
  }
  // Checked again because the file may have been replaced during the transaction; the image would
  // then be in the opened file but not in the one now at the path.
  VL_RETURN_IF_ERROR(check_identity());
  return meta;
}

Status Archive::restore_asset(std::string_view hash) {
  // Fails before anything is written when neither the archive nor its backup can supply the bytes.
  VL_ASSIGN_OR_RETURN(const StoredImage image, read_asset(hash));
  VL_RETURN_IF_ERROR(import_asset(image.bytes));
  return {};
}

Status Archive::close_connection() {
  // Opened first, so if this fails the archive connection is still in place and usable.
  VL_ASSIGN_OR_RETURN(Connection memory, Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY));
  // The connection is moved out before it is closed, so db_ holds a valid connection even when
  // close reports an error.
  Connection archive = std::move(db_);
  db_ = std::move(memory);
  VL_RETURN_IF_ERROR(archive.close());
  // Reached only after a successful close.
  password_.reset();
  return {};
}

}  // namespace velmora::archive
