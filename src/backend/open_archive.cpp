/*
 * Keeps one notebook archive open for a session and carries out opening, saving, searching, image
 * handling, conversion, export and restore on it. Two storage forms share the same methods: a
 * snapshot holds the notebook as one JSON document, while the incremental form is changed by
 * patches, so many methods branch on incremental(). opened_ carries the path, lock, file identity,
 * connection and state, and callers' session and revision numbers are checked against that state.
 * Operations that touch the file first compare what the path names now with the identity recorded
 * at opening. Opening an incremental archive also starts a background verification, which import
 * and index rebuild wait for before they write.
 */
#include "backend/open_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "archive/conversion.h"
#include "archive/files.h"
#include "archive/projection.h"
#include "archive/schema.h"
#include "core/unique.h"
#include "fs/env.h"
#include "incremental/checkpoint.h"
#include "incremental/lesson_store.h"
#include "incremental/metadata.h"
#include "incremental/save_patch.h"
#include "incremental/verify.h"
#include "search/search_index.h"
#include "validation/validation.h"

namespace velmora::backend {
namespace {

constexpr const char* kReplaced =
    "Il file archivio è stato sostituito esternamente. Operazione bloccata; dati in memoria conservati";
constexpr const char* kChangedSnapshot =
    "Archivio modificato esternamente: operazione bloccata; modifiche in memoria conservate";
constexpr const char* kNotIncremental = "Operazione incrementale non valida o oltre 32 MB";

// A snapshot archive (version 4 or older) the way the archive store opens it: the store's own
// open migrates an older file to version 4 behind a verified copy and proves it; the pieces the
// upgrade needs are then taken again under a fresh lock.
Result<incremental::OpenedArchive> snapshot_pieces(const std::string& path, const archive::Password* password) {
  {
    // The store's open takes a shared password while this function only borrows a pointer, so the
    // bytes are copied into a new object that lives no longer than this block.
    archive::SharedPassword shared;
    if (password != nullptr) {
      VL_ASSIGN_OR_RETURN(shared, archive::Password::make(password->bytes()));
    }
    // Opened only for the migration and proof it performs. It must be destroyed at the end of the
    // block, before the lock on the same path is acquired below.
    VL_ASSIGN_OR_RETURN(archive::Archive proven, archive::Archive::open_key(path, shared));
  }
  VL_ASSIGN_OR_RETURN(archive::ArchiveLock lock, archive::ArchiveLock::acquire(path));
  // Taken while the lock is held and before connecting; later identity checks compare the path
  // against this value.
  VL_ASSIGN_OR_RETURN(const archive::FileIdentity identity, archive::identity(path));
  VL_ASSIGN_OR_RETURN(archive::Connection db, archive::connect_key(path, false, password));
  VL_RETURN_IF_ERROR(archive::writable(db));
  VL_ASSIGN_OR_RETURN(const std::string raw, archive::read_document(db));
  VL_ASSIGN_OR_RETURN(const auto generation, archive::query_int(db, "SELECT generation FROM archive_meta"));
  incremental::IncrementalState state;
  state.session = unique();
  // A missing generation row is recorded as 0, while check_current reads it as -1, so such an
  // archive does not pass as unchanged.
  state.generation = generation.value_or(0);
  state.document = raw;
  state.incremental = false;
  return incremental::OpenedArchive{path, std::move(lock), identity, std::move(db), std::move(state)};
}

// The search index of a snapshot archive is usable when it matches the stored document.
bool snapshot_search_available(const archive::Connection& db, const std::string& document) {
  // The stored text has to parse first, because the index is verified against the parsed document;
  // text that does not parse counts as no usable index, not as an error of the open.
  auto parsed = parse_json(document);
  return parsed.ok() && search::verify(db, *parsed).ok();
}

// Reads the id from the stored metadata of an incremental archive. A missing id and one that is
// not a string give the same error, so callers never receive a converted or empty placeholder.
Result<std::string> meta_archive_id(const archive::Connection& db) {
  VL_ASSIGN_OR_RETURN(const Json meta, incremental::read_metadata(db));
  const auto id = meta.find("archiveId");
  if (id == meta.end() || !id->is_string()) return Error::message("Identità archivio assente");
  return id->get<std::string>();
}

// Renames through the file system environment and turns a failure into an I/O error that keeps the
// numeric code and adds its system text and the source path.
Status rename_file(const std::string& from, const std::string& to) {
  if (auto renamed = velmora::fs::env().rename(from, to); !renamed.ok()) {
    const int code = renamed.error().code();
    return Error::io(code, "rename " + from + ": " + std::strerror(code));
  }
  return {};
}

}  // namespace

Result<OpenArchive> OpenArchive::open(const std::string& path, archive::SharedPassword password) {
  const archive::Password* key = password.get();
  // The callback borrows the raw key, so the password object has to outlive the call that uses it;
  // the move of the shared password into the archive comes only afterwards.
  const incremental::SafetyCopier copy = [key](const archive::Connection& db, const std::string& destination) -> Status {
    auto copied = archive::snapshot_mode(db, destination, /*full=*/true, key);
    if (!copied.ok()) return std::move(copied).error();
    return {};
  };
  // snapshot_pieces is handed over as the way to open an older archive, and copy as the way to
  // make a full copy of a database. The search check is deferred here, which is why
  // search_pending_ is set further down.
  VL_ASSIGN_OR_RETURN(incremental::OpenedArchive opened,
                      incremental::open_incremental_key(path, key, snapshot_pieces, copy,
                                                        incremental::SearchCheck::kDeferred));
  OpenArchive archive(std::move(opened), std::move(password));
  // The page-level integrity pass and everything deep run while the user reads and types; the
  // index check (whose FTS check writes a command row, so it needs this connection) waits for the
  // first search or patch.
  archive.verification_ = incremental::BackgroundVerification::start(archive.opened_.path, archive.password_);
  archive.search_pending_ = true;
  return archive;
}

// Opens without the background verification and without any conversion to the incremental form.
// The index is checked at once, so search_available already holds a real answer when the caller
// gets the archive.
Result<OpenArchive> OpenArchive::open_snapshot(const std::string& path, archive::SharedPassword password) {
  VL_ASSIGN_OR_RETURN(incremental::OpenedArchive opened, snapshot_pieces(path, password.get()));
  opened.state.search_available = snapshot_search_available(opened.db, opened.state.document);
  return OpenArchive(std::move(opened), std::move(password));
}

// Turns an open snapshot into an incremental archive in place, on the same connection and under
// the same lock. Calling it on an archive that is already incremental does nothing and succeeds.
Status OpenArchive::into_incremental() {
  if (incremental()) return {};
  const archive::Password* key = password_.get();
  const incremental::SafetyCopier copy = [key](const archive::Connection& db, const std::string& destination) -> Status {
    auto copied = archive::snapshot_mode(db, destination, /*full=*/true, key);
    if (!copied.ok()) return std::move(copied).error();
    return {};
  };
  // This comes before any change to the state: if it fails, state.incremental is still false and
  // the archive goes on being handled as a snapshot.
  VL_RETURN_IF_ERROR(incremental::backup_schema5(opened_, copy));
  incremental::IncrementalState& state = opened_.state;
  state.incremental = true;
  // SQLite changes this number on a connection when another connection commits to the file, but
  // not for the connection's own commits. Reading it now gives the baseline for noticing outside
  // writes.
  VL_ASSIGN_OR_RETURN(const auto data_version, archive::query_int(opened_.db, "PRAGMA data_version"));
  state.data_version = data_version.value_or(0);
  state.search_available = search::check_available(opened_.db).ok();
  return {};
}

// Bundles the callbacks through which the incremental functions reach back into this object. They
// capture this, so a set is built for each call and must not outlive the object or be kept across
// a move of it.
incremental::ArchiveHooks OpenArchive::hooks() const {
  return incremental::ArchiveHooks{
      .check_identity = [this] { return check_identity(); },
      .checkpoint = [this]() -> Status {
        // The state's metadata is the stored one here (the save compared the texts just before),
        // so the id needs no second parse of the whole tree.
        const auto& known = opened_.state.metadata;
        if (known && known->contains("archiveId") && known->at("archiveId").is_string()) {
          return checkpoint_->prepare(opened_.db, opened_.state, known->at("archiveId").get<std::string>());
        }
        // Taken when the metadata in memory is absent or has no string id; the id is then read
        // from the database, and a failure there stops the checkpoint.
        VL_ASSIGN_OR_RETURN(const std::string id, archive_id());
        return checkpoint_->prepare(opened_.db, opened_.state, id);
      },
      .sync_file = [this] { return archive::sync_file(opened_.path); },
      .full_verification = [this]() -> Status {
        // The first call takes the verdict of the background pass and drops it, whether it passed
        // or failed. Later calls find verification_ empty and run a deep check, search index
        // included, on this connection.
        if (verification_) {
          Status passed = verification_->wait();
          verification_.reset();
          return passed;
        }
        auto checked = incremental::verify(opened_.db, incremental::VerifyOptions{.deep = true, .search = true});
        if (!checked.ok()) return std::move(checked).error();
        return {};
      },
      .before_commit = nullptr,
      .committed = [this](const incremental::CommittedPatch& patch) {
        checkpoint_->follow(opened_.db, opened_.state, patch);
      },
  };
}

// For a snapshot the whole document is parsed on each call, so avoid calling it in a loop. A
// document that does not parse, is not an object or lacks a string archiveId ends in the same
// error.
Result<std::string> OpenArchive::archive_id() const {
  if (incremental()) return meta_archive_id(opened_.db);
  auto parsed = parse_json(opened_.state.document);
  if (parsed.ok() && parsed->is_object()) {
    const auto id = parsed->find("archiveId");
    if (id != parsed->end() && id->is_string()) return id->get<std::string>();
  }
  return Error::message("Identità archivio assente");
}

// Detects that another file now stands at the path. An open connection can go on using the old
// file after a rename over it, so reads and writes would still succeed but no longer concern what
// the user sees at that path.
Status OpenArchive::check_identity() const {
  VL_ASSIGN_OR_RETURN(const archive::FileIdentity now, archive::identity(opened_.path));
  if (!now.same_file(opened_.identity)) return Error::message(kReplaced);
  return {};
}

// Proves that the stored content is still what memory was built from. For a snapshot both the full
// text and the generation must match: a rewrite with identical text but a new generation is still
// refused.
Status OpenArchive::check_current() const {
  if (incremental()) return incremental::check_current(opened_.db, opened_.state, hooks());
  VL_RETURN_IF_ERROR(check_identity());
  VL_ASSIGN_OR_RETURN(const std::string document, archive::read_document(opened_.db));
  VL_ASSIGN_OR_RETURN(const auto generation, archive::query_int(opened_.db, "SELECT generation FROM archive_meta"));
  if (document != opened_.state.document || generation.value_or(-1) != opened_.state.generation) {
    return Error::message(kChangedSnapshot);
  }
  return {};
}

Result<bool> OpenArchive::is_same_file(const std::string& other) const {
  // A path that cannot be examined, such as a destination not created yet, is simply a different
  // file. Once it exists, a failure to read its identity is reported as an error.
  if (!velmora::fs::env().lstat(other).ok()) return false;
  VL_ASSIGN_OR_RETURN(const archive::FileIdentity theirs, archive::identity(other));
  return theirs.same_file(opened_.identity);
}

Result<archive::Verification> OpenArchive::source_report() const {
  VL_RETURN_IF_ERROR(check_identity());
  return archive::verify_source(opened_.db);
}

// Uses the default options for an incremental archive, in contrast to the deep check with the
// search index that the full_verification hook asks for.
Status OpenArchive::reverify() const {
  VL_RETURN_IF_ERROR(check_identity());
  if (!incremental()) {
    auto checked = archive::verify_source(opened_.db);
    if (!checked.ok()) return std::move(checked).error();
    return {};
  }
  auto checked = incremental::verify(opened_.db, incremental::VerifyOptions{});
  if (!checked.ok()) return std::move(checked).error();
  return {};
}

// Tests a password by using it: a second, read-only connection is opened with it and its
// verification result must equal that of the connection already open.
Status OpenArchive::verify_password(const archive::Password* password) const {
  // Presence has to agree with encryption both ways: a missing password for an encrypted archive
  // and a password given for a plain one are both refused before any connection is made.
  if ((password != nullptr) != encrypted()) return Error::message("Password corrente richiesta");
  archive::Verification theirs;
  {
    VL_ASSIGN_OR_RETURN(const archive::Connection second, archive::connect_key(opened_.path, true, password));
    VL_ASSIGN_OR_RETURN(theirs, archive::verify(second));
  }
  // The second connection went through the path, the first one is older. Without this check the
  // two results could describe different files.
  VL_RETURN_IF_ERROR(check_identity());
  VL_ASSIGN_OR_RETURN(const archive::Verification ours, archive::verify(opened_.db));
  if (!(theirs == ours)) return Error::message("Verifica archivio corrente fallita");
  return {};
}

Result<incremental::SessionLoad> OpenArchive::session_load() const {
  if (!incremental()) return incremental::SessionLoad{opened_.state.session, opened_.state.document};
  return incremental::session_load(opened_.db, opened_.state);
}

// A new session id makes calls carrying the old one fail. The revision restarts at 0, so the first
// snapshot save of the session needs revision 1 or higher.
void OpenArchive::begin_session() {
  opened_.state.session = unique();
  opened_.state.revision = 0;
}

// Runs the postponed index check at most once and keeps its answer in search_available. A failed
// check is not an error here: the caller carries on with the index marked unavailable.
void OpenArchive::settle_search() {
  if (!search_pending_) return;
  opened_.state.search_available = search::check_available(opened_.db).ok();
  search_pending_ = false;
}

Status OpenArchive::save_patch(std::string_view patch, std::string_view session, std::uint64_t revision) {
  // Must come first, so that the patch sees a settled search_available rather than the value left
  // from opening.
  settle_search();
  return incremental::save_patch(opened_.db, opened_.state, hooks(), patch, session, revision);
}

Result<Json> OpenArchive::load_lesson(std::string_view id, std::string_view session, std::uint64_t revision) const {
  // A snapshot archive hands out the whole notebook; it has no lessons to load one by one.
  if (!incremental()) return Error::message(kNotIncremental);
  return incremental::load_lesson(opened_.db, opened_.state, hooks(), id, session, revision);
}

// Replaces the whole document of a snapshot archive. The order matters: validate the text, reject
// stale callers, prove the file unchanged, verify it, write, then verify again before the revision
// is accepted.
Status OpenArchive::save(std::string_view document, std::string_view session, std::uint64_t revision) {
  if (incremental()) return Error::message("Snapshot globale non consentito sullo schema5: usa patch incrementale");
  VL_RETURN_IF_ERROR(validation::validate(document));
  incremental::IncrementalState& state = opened_.state;
  // The revision must grow strictly, though gaps are allowed: with 4 stored, 4 is refused as
  // already saved, while 5 and 9 are both accepted.
  if (session != state.session || revision <= state.revision) {
    return Error::message("Sessione o revisione obsoleta: scrittura rifiutata");
  }
  VL_RETURN_IF_ERROR(check_current());
  const auto report = [this]() -> Status {
    VL_RETURN_IF_ERROR(check_identity());
    auto verified = archive::verify(opened_.db);
    if (!verified.ok()) return std::move(verified).error();
    return {};
  };
  // Unchanged text needs no write and keeps its generation, but the file is still verified and
  // synced before the new revision is acknowledged. A retry after a failed final check also lands
  // here, because the document in memory has been updated by then.
  if (document == state.document) {
    VL_RETURN_IF_ERROR(report());
    VL_RETURN_IF_ERROR(archive::sync_file(opened_.path));
    state.revision = revision;
    return {};
  }
  // A damaged archive is not written over, and not copied into ".bak" either.
  VL_RETURN_IF_ERROR(report());
  VL_ASSIGN_OR_RETURN(const std::string id, archive_id());
  // The old document and generation go in along with the new text, and the generation that comes
  // back becomes the one to compare with. On failure the function returns before memory changes,
  // so the state still describes the earlier save.
  VL_ASSIGN_OR_RETURN(const std::int64_t generation,
                      archive::write_snapshot(opened_.db, opened_.path, password_.get(), id, state.document,
                                              state.generation, document));
  state.document = std::string(document);
  state.generation = generation;
  // The write is committed; a failing check afterwards leaves the revision unsaved, so the
  // editor keeps its changes and sends them again.
  VL_RETURN_IF_ERROR(report());
  state.search_available = true;  // the save rewrote the index from the document and verified it
  state.revision = revision;
  return {};
}

// A snapshot is compared byte for byte, so the same JSON with other spacing or key order does not
// match.
Result<bool> OpenArchive::matches_legacy_source(std::string_view text) const {
  if (!incremental()) return text == opened_.state.document;
  return incremental::matches_legacy_source(opened_.db, text);
}

// Closing needs an exact match, unlike save, which wants a higher number: with revision 7 saved,
// both 6 and 8 are refused, since 8 would mean the editor holds changes that were not stored.
Status OpenArchive::confirm_session(std::string_view session, std::uint64_t revision) const {
  if (session != opened_.state.session || revision != opened_.state.revision) {
    return Error::message("La revisione salvata non corrisponde alla chiusura");
  }
  return check_current();
}

Status OpenArchive::confirm_exit(std::string_view session, std::uint64_t revision) const {
  VL_RETURN_IF_ERROR(confirm_session(session, revision));
  // The light source check: a damaged image is served from its recovery copy and must never
  // keep the user from closing or switching notebooks.
  return reverify();
}

Result<incremental::Page> OpenArchive::search(std::string_view session, std::uint64_t revision, std::string_view text,
                                              std::int64_t offset, std::int64_t limit) {
  settle_search();
  if (incremental()) return incremental::search(opened_.db, opened_.state, hooks(), session, revision, text, offset, limit);
  VL_RETURN_IF_ERROR(check_identity());
  const incremental::IncrementalState& state = opened_.state;
  // Results belong to one exact revision, so a query sent before a save and handled after it is
  // refused rather than answered from newer text.
  if (session != state.session || revision != state.revision) return Error::message("Sessione ricerca obsoleta; riprova.");
  // Only the generation is compared here, not the whole document as in check_current, which keeps
  // each query cheap. A missing row is refused as well.
  VL_ASSIGN_OR_RETURN(const auto generation, archive::query_int(opened_.db, "SELECT generation FROM archive_meta"));
  if (!generation || *generation != state.generation) {
    return Error::message("Archivio modificato esternamente; ricerca bloccata.");
  }
  if (!state.search_available) {
    return Error::message("Indice ricerca non disponibile. Ricostruisci l’indice dalla barra di ricerca.");
  }
  return incremental::query(opened_.db, text, offset, limit, *generation);
}

// Rebuilds the index by one of two routes. A snapshot is checked against session, revision and
// stored content here, while for an incremental archive session and revision are passed on to the
// rebuild function.
Status OpenArchive::rebuild_search(std::string_view session, std::uint64_t revision) {
  if (!incremental()) {
    if (session != opened_.state.session || revision != opened_.state.revision) {
      return Error::message("Sessione ricerca obsoleta.");
    }
    VL_RETURN_IF_ERROR(check_current());
    auto kept = archive::rebuild_snapshot_search(opened_.db, opened_.path, password_.get());
    if (!kept.ok()) return std::move(kept).error();
    opened_.state.search_available = true;
    // The source is verified again after the rebuild, and its failure becomes the result of the
    // call even though the index has been rewritten.
    auto checked = source_report();
    if (!checked.ok()) return std::move(checked).error();
    return {};
  }
  settle_search();
  // Only the end of the background pass matters at this point, so its verdict is ignored. The
  // object is kept until the rebuild succeeds; if the rebuild fails, the verdict is still there
  // for the full_verification hook.
  if (verification_) (void)verification_->wait();
  const archive::Password* key = password_.get();
  // Differs from the copier used when opening in one argument: full is false here.
  const incremental::RebuildCopier copy = [key](const archive::Connection& db, const std::string& destination) -> Status {
    auto copied = archive::snapshot_mode(db, destination, /*full=*/false, key);
    if (!copied.ok()) return std::move(copied).error();
    return {};
  };
  VL_RETURN_IF_ERROR(
      incremental::rebuild_search(opened_.db, opened_.state, hooks(), opened_.path, copy, session, revision));
  // The rebuild verified everything anew; an earlier verdict no longer stands.
  verification_.reset();
  return {};
}

Result<archive::Verification> OpenArchive::export_copy(const std::string& destination) const {
  VL_RETURN_IF_ERROR(check_identity());
  return archive::export_copy(opened_.db, destination, password_.get());
}

// Writes a converted copy to a new destination, with its own password, and reads the open archive
// as the source. Only an incremental archive that is still current is accepted.
Status OpenArchive::convert(const std::string& destination, const archive::SharedPassword& new_password) const {
  VL_RETURN_IF_ERROR(check_current());
  if (!incremental()) return Error::message("La conversione richiede lo schema5 verificato");
  VL_RETURN_IF_ERROR(archive::validate_path(destination));
  // Whatever the reason for the failure, the caller gets one message asking for a new destination.
  if (!archive::fresh_destination(destination).ok()) {
    return Error::message("Scegli una destinazione nuova; originale conservato");
  }
  // The verification result of the source is passed along with the connection, so the copy is made
  // from a database that has just been verified.
  VL_ASSIGN_OR_RETURN(const archive::Verification source_check, archive::verify(opened_.db));
  return archive::convert_copy(opened_.db, source_check, destination, new_password.get());
}

Result<assets::AssetMeta> OpenArchive::import_asset(std::string_view bytes) const {
  // The session's verification reads the file; a write waits for it rather than for its lock.
  if (verification_) (void)verification_->wait();
  VL_RETURN_IF_ERROR(check_identity());
  // Declared outside the block so that the transaction object is gone before the identity is
  // checked again, while the result survives.
  assets::AssetMeta meta;
  {
    VL_ASSIGN_OR_RETURN(archive::Transaction transaction, archive::Transaction::begin(opened_.db, true));
    VL_ASSIGN_OR_RETURN(meta, archive::insert_blob(opened_.db, bytes));
    VL_RETURN_IF_ERROR(transaction.commit());
  }
  // This check follows the commit. If the path was replaced meanwhile, the caller gets an error
  // instead of a reference to an image that the file now at the path may not contain.
  VL_RETURN_IF_ERROR(check_identity());
  return meta;
}

// Looks in the archive first and then in its .bak sibling; the flag in the result is true when the
// bytes came from the backup. A replaced file ends the call before either is read.
Result<OpenArchive::StoredImage> OpenArchive::read_asset(std::string_view hash) const {
  VL_RETURN_IF_ERROR(check_identity());
  auto primary = archive::blob(opened_.db, hash);
  if (primary.ok()) return StoredImage{std::move(primary->bytes), false};
  auto backup = archive::connect_key(archive::sibling(opened_.path, ".bak"), /*read_only=*/true, password_.get());
  if (backup.ok()) {
    auto second = archive::blob(*backup, hash);
    if (second.ok()) return StoredImage{std::move(second->bytes), true};
  }
  // The text of the first failure is reported, since that describes the archive itself; why the
  // backup did not help is not passed on.
  return Error::message(primary.error().text() + ". Nessuna copia BLOB valida nel backup; riferimento conservato");
}

// Reads the image from wherever it can still be found and stores it again through import_asset, so
// the same waiting and identity checks apply.
Status OpenArchive::restore_asset(std::string_view hash) const {
  VL_ASSIGN_OR_RETURN(const StoredImage image, read_asset(hash));
  auto imported = import_asset(image.bytes);
  if (!imported.ok()) return std::move(imported).error();
  return {};
}

Result<OpenArchive> create_archive(const std::string& path, std::string_view document,
                                   const archive::AssetReader& read_asset, archive::SharedPassword password) {
  {
    // The block destroys the created object before open_snapshot takes its own lock on the path.
    // The password is shared with it, not moved, because it is needed again for the reopening.
    VL_ASSIGN_OR_RETURN(archive::Archive created, archive::Archive::create(path, document, read_asset, password));
  }
  return OpenArchive::open_snapshot(path, std::move(password));
}

// Puts the .bak copy in place of the archive. The backup is verified, copied to a staging file and
// verified there again, and only then is the file at the path touched, so a bad backup or a failed
// copy leaves the archive as it was.
Status restore_backup_key(const std::string& path, const std::optional<std::string>& expected_id,
                          const archive::Password* password) {
  VL_RETURN_IF_ERROR(archive::validate_path(path));
  VL_ASSIGN_OR_RETURN(const archive::ArchiveLock lock, archive::ArchiveLock::acquire(path));
  std::optional<std::string> expected = expected_id;
  // Without an id from the caller, the one in the current file is used. If that file cannot be
  // read either, the restore goes on with no expected id, so a damaged archive does not block its
  // own recovery.
  if (!expected) {
    auto read = archive::Archive::read_id(path);
    if (read.ok()) expected = *read;
  }
  const std::string bak = archive::sibling(path, ".bak");
  {
    VL_ASSIGN_OR_RETURN(const archive::Connection db, archive::connect_key(bak, true, password));
    VL_ASSIGN_OR_RETURN(const archive::Verification checked, archive::Archive::verify_backup_connection(db, expected));
    (void)checked;
  }
  const std::string staging = archive::stage_path(path);
  {
    VL_ASSIGN_OR_RETURN(const archive::Connection db, archive::connect_key(bak, true, password));
    VL_ASSIGN_OR_RETURN(const archive::Verification copied, archive::snapshot_mode(db, staging, true, password));
    (void)copied;
  }
  archive::StagedFile staged(staging);
  {
    // The staging file is opened afresh, so this checks what was written to it and not the source
    // of the copy.
    VL_ASSIGN_OR_RETURN(const archive::Connection db, archive::connect_key(staging, true, password));
    VL_ASSIGN_OR_RETURN(const archive::Verification again, archive::Archive::verify_backup_connection(db, expected));
    (void)again;
  }
  // Has to precede the rename, after which the path no longer names the old archive.
  VL_RETURN_IF_ERROR(archive::Archive::keep_replaced(path, password));
  VL_RETURN_IF_ERROR(rename_file(staging, path));
  // Called only once the rename has succeeded; on earlier failures the guard still has charge of
  // the staging file.
  staged.keep();
  VL_RETURN_IF_ERROR(archive::sync_file(path));
  const auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return Error::message("Directory assente");
  // Syncing the file covers its contents, but the rename is a change to the directory, which needs
  // its own sync to survive a power loss.
  VL_RETURN_IF_ERROR(archive::sync_dir(parent.string()));
  VL_ASSIGN_OR_RETURN(const archive::Connection restored, archive::connect_key(path, true, password));
  VL_ASSIGN_OR_RETURN(const archive::Verification final_check, archive::verify(restored));
  (void)final_check;
  return {};
}

// Builds the callbacks an export reads through. The image callback, and for an incremental archive
// the other two as well, capture this, so the reader must not outlive this object or be used after
// it is moved.
notebook_export::NotebookReader OpenArchive::export_reader() const {
  notebook_export::NotebookReader reader;
  reader.image = [this](const std::string& hash) -> Result<std::string> {
    VL_ASSIGN_OR_RETURN(StoredImage image, read_asset(hash));
    return std::move(image.bytes);
  };
  if (incremental()) {
    reader.metadata = [this] { return incremental::read_metadata(opened_.db); };
    reader.lesson = [this](const std::string& id) { return incremental::document(opened_.db, id); };
    return reader;
  }
  // A snapshot archive keeps the whole notebook in one stored document: the active lesson at its
  // top and the others under navigation.documents.
  auto document = std::make_shared<Result<Json>>(parse_json(opened_.state.document));
  reader.metadata = [document]() -> Result<Json> {
    if (!document->ok()) return document->error();
    return incremental::normalize_metadata(document->value());
  };
  reader.lesson = [document](const std::string& id) -> Result<Json> {
    if (!document->ok()) return document->error();
    const Json& top = document->value();
    // With a top-level id of "a" and "b" under navigation.documents, asking for "a" returns the
    // top object, "b" returns the stored entry and "c" gives the error. Navigation is removed from
    // the top object because it holds the other lessons, not content of this one.
    if (top.value("id", "") == id) {
      Json lesson = top;
      lesson.erase("navigation");
      return lesson;
    }
    const Json* stored = nullptr;
    // Each level is tested before it is indexed, since operator[] on a const JSON object cannot
    // add a missing key.
    if (top.contains("navigation") && top["navigation"].contains("documents")) {
      const Json& documents = top["navigation"]["documents"];
      if (documents.is_object() && documents.contains(id)) stored = &documents[id];
    }
    if (!stored) return Error::message("Contenuto lezione mancante");
    return *stored;
  };
  return reader;
}

}  // namespace velmora::backend
