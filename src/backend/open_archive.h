// OpenArchive: an archive held open by the session backend, in one of the two families.
//
//   - incremental (schema version 5): lessons live in their own rows, the editor saves patches
//     and fetches lessons lazily; a ".bak" checkpoint is written before every patch.
//   - snapshot (schema version 4): the whole notebook document is stored in one row and every
//     save writes it whole (behind a verified ".bak" copy); patches and lazy lessons are refused.
//
// The backend opens archives as snapshot archives only while its `incremental` flag is off (a
// freshly constructed backend); the application and the command host switch it on, so every
// archive they open or create is incremental, an older file being upgraded behind a kept copy.
//
// The archive store opens and verifies files; the incremental unit applies patches and serves
// lessons through free functions over the pieces of an open archive. This object owns those
// pieces (lock, connection, identity, session state) together with the password and the stamp
// of the last ".bak" checkpoint, and gives the backend one place to call them with the right
// hooks. Errors keep their kind (the backend codes them at its boundary).
// Thread rules: used only under the backend lock, one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/password.h"
#include "archive/projection.h"
#include "assets/assets.h"
#include "core/canonical_json.h"
#include "core/result.h"
#include "export/notebook_export.h"
#include "incremental/background_verification.h"
#include "incremental/checkpoint.h"
#include "incremental/search_query.h"
#include "incremental/session.h"

namespace velmora::backend {

class OpenArchive {
 public:
  // Opens `path` as an incremental archive, upgrading an older archive to version 5 behind a
  // verified safety copy.
  static Result<OpenArchive> open(const std::string& path, archive::SharedPassword password);
  // Opens `path` as a snapshot archive (an older one migrated to version 4 behind a kept copy).
  // Version 5 or later: "Schema {} non supportato dal repository snapshot; usa il repository
  // incrementale".
  static Result<OpenArchive> open_snapshot(const std::string& path, archive::SharedPassword password);

  OpenArchive(OpenArchive&&) noexcept = default;
  OpenArchive& operator=(OpenArchive&&) noexcept = default;
  OpenArchive(const OpenArchive&) = delete;
  OpenArchive& operator=(const OpenArchive&) = delete;

  const std::string& path() const { return opened_.path; }
  const archive::SharedPassword& password() const { return password_; }
  bool encrypted() const { return password_ != nullptr; }
  const archive::Connection& connection() const { return opened_.db; }
  bool incremental() const { return opened_.state.incremental; }
  // Whether the session's full verification still has to end before the first patch can write.
  bool verifying() const { return verification_ && !verification_->done(); }

  // A snapshot archive upgraded in place to version 5 (behind a kept ".migration-v4" copy) and
  // from then on incremental; nothing to do for an incremental one.
  Status into_incremental();

  // The notebook's "archiveId" as stored in the metadata.
  Result<std::string> archive_id() const;
  Status check_identity() const;
  Status check_current() const;
  Result<bool> is_same_file(const std::string& other) const;
  // check_identity, then the source verification (everything but the search index).
  Result<archive::Verification> source_report() const;
  // check_identity, then the cheap verification of an open archive (no deep pass, no index).
  Status reverify() const;
  // The current password, given exactly when the archive has one, opens this same file and
  // gives the same verification.
  Status verify_password(const archive::Password* password) const;

  // Incremental: the lazy workspace. Snapshot: the stored document text as it is.
  Result<incremental::SessionLoad> session_load() const;
  // Hands the editor a new session: a new token and revision 0. A page loaded again (after a
  // reload, or a crash of the web process) starts counting its revisions anew; the previous
  // page's token stops being accepted. What was saved stays as it is.
  void begin_session();
  // Incremental only ("Operazione incrementale non valida o oltre 32 MB" for a snapshot archive).
  Status save_patch(std::string_view patch, std::string_view session, std::uint64_t revision);
  Result<Json> load_lesson(std::string_view id, std::string_view session, std::uint64_t revision) const;
  // The whole-document save of a snapshot archive: the document must pass validation, the session
  // must be this one and the revision newer ("Sessione o revisione obsoleta: scrittura
  // rifiutata"), and the file unchanged; a changed document is written after a verified ".bak"
  // copy of the archive as it stands, in one transaction that raises the generation. On an
  // incremental archive: "Snapshot globale non consentito sullo schema5: usa patch incrementale".
  Status save(std::string_view document, std::string_view session, std::uint64_t revision);
  // Whether the archive holds exactly the notebook of the workspace document `text`.
  Result<bool> matches_legacy_source(std::string_view text) const;
  // The session and revision are the last accepted ones and the file is unchanged.
  Status confirm_session(std::string_view session, std::uint64_t revision) const;
  // confirm_session, and the file verifies.
  Status confirm_exit(std::string_view session, std::uint64_t revision) const;

  // One page of search hits for the current session at its saved revision.
  Result<incremental::Page> search(std::string_view session, std::uint64_t revision, std::string_view text,
                                   std::int64_t offset, std::int64_t limit);
  // Rebuilds the search index behind a kept safety copy.
  Status rebuild_search(std::string_view session, std::uint64_t revision);

  Result<archive::Verification> export_copy(const std::string& destination) const;
  // A converted copy at `destination` (a new file) with `new_password` (plain when null); only
  // an incremental archive converts ("La conversione richiede lo schema5 verificato").
  Status convert(const std::string& destination, const archive::SharedPassword& new_password) const;

  Result<assets::AssetMeta> import_asset(std::string_view bytes) const;
  // Image bytes: the proven row, or else the row of the ".bak" checkpoint beside the archive
  // (then `from_backup` is set). Neither: "{error}. Nessuna copia BLOB valida nel backup;
  // riferimento conservato", with the error of the archive's own row.
  struct StoredImage {
    std::string bytes;
    bool from_backup = false;
  };
  Result<StoredImage> read_asset(std::string_view hash) const;
  // Rewrites the row of `hash` from whichever copy read_asset finds (a damaged row is kept in
  // `preserved_assets` by the import).
  Status restore_asset(std::string_view hash) const;

  // The stored notebook for an export: the tree and catalog, each lesson as stored, and the proven
  // image bytes (as read_asset finds them). Valid while this object lives and stays open;
  // errors keep their kind.
  notebook_export::NotebookReader export_reader() const;

  Status close_connection() { return opened_.db.close(); }

 private:
  OpenArchive(incremental::OpenedArchive opened, archive::SharedPassword password)
      : opened_(std::move(opened)), password_(std::move(password)),
        checkpoint_(std::make_unique<incremental::Checkpoint>(opened_.path, password_.get())) {}
  incremental::ArchiveHooks hooks() const;
  // Takes the background verdict on the search index once it is needed.
  void settle_search();

  incremental::OpenedArchive opened_;
  archive::SharedPassword password_;
  // The ".bak" checkpoint across the session; mutable because a checkpoint is bookkeeping.
  std::unique_ptr<incremental::Checkpoint> checkpoint_;
  // The session's full verification, started at open on its own connection; consumed by the
  // first patch, which waits for what is left of it.
  mutable std::unique_ptr<incremental::BackgroundVerification> verification_;
  bool search_pending_ = false;  // the index check of the open is still the verification's
};

// Creates a new archive at `path` from `document` (images read through `read_asset`) and opens
// it as the snapshot archive it is created as; into_incremental upgrades it.
Result<OpenArchive> create_archive(const std::string& path, std::string_view document,
                                   const archive::AssetReader& read_asset, archive::SharedPassword password);

// Replaces the archive at `path` by its verified ".bak" copy; a byte copy of the replaced file
// and of its journals stays beside it.
Status restore_backup_key(const std::string& path, const std::optional<std::string>& expected_id,
                          const archive::Password* password);

}  // namespace velmora::backend
