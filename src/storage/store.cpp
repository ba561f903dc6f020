/*
 * Keeps one JSON document, its backup and its assets in a directory held under a lock. `load`
 * opens a session and remembers the text it read; `save` accepts just that session with a rising
 * revision, and compares the file with the remembered text so that another process's change is not
 * overwritten. New text goes to a temporary file, is read back and validated, then renamed into
 * place after the backup has been written. `inspect` and `restore` serve recovery, and
 * `confirm_exit` refuses to close unless the file still holds the last saved text.
 */
#include "storage/store.h"

#include <fcntl.h>

#include <cerrno>

#include "core/unique.h"
#include "fs/env.h"

namespace velmora::storage {
namespace {

constexpr std::string_view kStaleSession = "Sessione o revisione obsoleta: scrittura rifiutata";
constexpr std::string_view kChangedElsewhere =
    "Archivio modificato da un altro processo. Salvataggio bloccato; modifiche in memoria conservate.";
constexpr std::string_view kChangedDuringWrite = "Archivio cambiato durante la scrittura; temporaneo conservato";
constexpr std::string_view kStageMismatch = "Verifica temporaneo fallita; file conservato";
constexpr std::string_view kCommitMismatch = "Verifica dopo sostituzione fallita; backup e temporanei conservati";

Error message(std::string_view text) { return Error::message(std::string(text)); }

// Two absent texts count as equal, so a first save passes when no archive existed at load and none
// has appeared since.
bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

}  // namespace

Json RecoveryInfo::to_json() const {
  Json out = Json::object();
  out["backupAvailable"] = backup_available;
  out["files"] = files;
  out["message"] = message;
  return out;
}

Store::Store(std::string dir, DocumentRules rules) : dir_(std::move(dir)), rules_(std::move(rules)) {}

Result<std::vector<std::string>> Store::files(const std::string& dir) { return recoverable_files(dir); }

Status Store::acquire() {
  if (lock_.valid()) return ok_status();
  if (auto made = fs::env().mkdir(dir_, 0700); !made.ok() && made.error().code() != EEXIST) {
    return file_error("Accesso directory archivio", made.error().code());
  }
  const std::string lock_path = path(kLockName);
  auto fd = fs::env().open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd.ok()) return file_error("Apertura lock", fd.error().code());
  if (auto locked = fs::env().lock(fd->get()); !locked.ok()) {
    return file_error("Archivio già in uso o lock non supportato", locked.error().code());
  }
  // Keeping the descriptor keeps the lock. It is stored only once locking has succeeded, so after
  // a failure the next call tries again from the start.
  lock_ = std::move(fd).value();
  return ok_status();
}

Result<Loaded> Store::load() {
  VL_RETURN_IF_ERROR(acquire());
  VL_ASSIGN_OR_RETURN(std::optional<std::string> text, read_valid(path(kDocumentName), rules_.validate));
  if (!text) {
    // An absent document means a new archive only if nothing recoverable lies beside it; otherwise
    // starting empty could hide data that a restore would bring back.
    VL_ASSIGN_OR_RETURN(const std::vector<std::string> leftovers, files(dir_));
    if (!leftovers.empty()) {
      return message(
          "Archivio principale assente; esistono backup o file temporanei. Recupero esplicito necessario.");
    }
  }
  last_text_ = std::move(text);
  // Each load begins a new session at revision 0, so saves still holding the former session are
  // refused.
  session_ = unique();
  revision_ = 0;
  return Loaded{session_, last_text_};
}

Result<std::string> Store::stage(std::string_view text, std::string_view kind) const {
  const std::string staging =
      path(std::string(kDocumentName) + "." + std::string(kind) + "." + store_unique() + ".tmp");
  VL_RETURN_IF_ERROR(write_new_file(staging, text));
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> back, read_raw(staging));
  if (!back || !rules_.validate(*back).ok() || *back != text) return message(kStageMismatch);
  return staging;
}

Status Store::verify_commit(std::string_view text) const {
  VL_RETURN_IF_ERROR(sync_dir(dir_));
  const Result<std::optional<std::string>> now = read_valid(path(kDocumentName), rules_.validate);
  if (!now.ok() || !now.value() || *now.value() != text) return message(kCommitMismatch);
  return ok_status();
}

Status Store::save(std::string_view document, std::string_view session, std::int64_t revision) {
  VL_RETURN_IF_ERROR(acquire());
  VL_RETURN_IF_ERROR(rules_.validate(document));
  VL_RETURN_IF_ERROR(rules_.check_assets(dir_, document));
  // The empty session test refuses saves made before `load`. After revision 3 is saved, 3 is
  // refused and 4 accepted.
  if (session_.empty() || session != session_ || revision <= revision_) return message(kStaleSession);

  const std::string primary = path(kDocumentName);
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> current, read_valid(primary, rules_.validate));
  if (!same_text(current, last_text_)) return message(kChangedElsewhere);

  // Identical text needs no new files or backup, just syncing and a check, after which the
  // revision still advances.
  if (current && *current == document) {
    VL_RETURN_IF_ERROR(sync_file(primary, "Sincronizzazione archivio"));
    VL_RETURN_IF_ERROR(verify_commit(document));
    revision_ = revision;
    return ok_status();
  }

  VL_ASSIGN_OR_RETURN(const std::string primary_staging, stage(document, "primary"));

  // A damaged backup is about to be replaced: keep its bytes first.
  if (!read_valid(path(kBackupName), rules_.validate).ok()) {
    VL_RETURN_IF_ERROR(preserve(dir_, std::string(kBackupName)));
  }
  // The backup takes the text being replaced. On a first save there is none, so the new document
  // serves as its own backup.
  VL_ASSIGN_OR_RETURN(const std::string backup_staging,
                      stage(current ? std::string_view(*current) : document, "backup"));
  VL_RETURN_IF_ERROR(rename_onto(backup_staging, path(kBackupName), "Sostituzione backup"));
  VL_RETURN_IF_ERROR(sync_dir(dir_));

  // The primary may have changed while the staging files were written; the backup now holds
  // `current`, so stopping here loses nothing.
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> again, read_raw(primary));
  if (!same_text(again, current)) return message(kChangedDuringWrite);

  VL_RETURN_IF_ERROR(rename_onto(primary_staging, primary, "Sostituzione archivio"));
  // Remembered before verifying, since the rename has already put the document in place. If
  // verification fails, `revision_` stays behind, so the same revision can be retried and meets
  // matching text.
  last_text_ = std::string(document);
  VL_RETURN_IF_ERROR(verify_commit(document));
  revision_ = revision;
  return ok_status();
}

Status Store::confirm_exit(std::string_view session, std::int64_t revision) const {
  // Unlike in `save`, the revision must equal the last saved one.
  if (session_.empty() || session != session_ || revision != revision_) {
    return message("La revisione salvata non corrisponde alla chiusura");
  }
  const Result<std::optional<std::string>> now = read_valid(path(kDocumentName), rules_.validate);
  if (!now.ok() || !now.value() || !last_text_ || *now.value() != *last_text_) {
    return message(
        "Archivio cambiato dopo l'ultimo salvataggio. Chiusura bloccata; dati in memoria conservati.");
  }
  return ok_status();
}

Result<RecoveryInfo> Store::inspect() {
  VL_RETURN_IF_ERROR(acquire());
  RecoveryInfo info;
  const Result<std::optional<std::string>> backup = read_valid(path(kBackupName), rules_.validate);
  if (!backup.ok()) {
    info.message = "Backup non valido: " + backup.error().text();
  } else if (!backup.value()) {
    info.message = "Backup assente.";
  } else {
    info.backup_available = true;
    info.message = "Backup validato disponibile. Il ripristino conserva l'originale sospetto.";
  }
  VL_ASSIGN_OR_RETURN(info.files, files(dir_));
  return info;
}

Result<Loaded> Store::restore() {
  VL_RETURN_IF_ERROR(acquire());
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> backup, read_raw(path(kBackupName)));
  if (!backup) return message("Backup assente");
  VL_RETURN_IF_ERROR(rules_.validate(*backup));
  // The backup is validated and staged first, so a bad one leaves the primary as it was. The
  // suspect original is preserved before the rename replaces it.
  VL_ASSIGN_OR_RETURN(const std::string staging, stage(*backup, "restore"));
  VL_RETURN_IF_ERROR(preserve(dir_, std::string(kDocumentName)));
  VL_RETURN_IF_ERROR(rename_onto(staging, path(kDocumentName), "Ripristino backup"));
  VL_RETURN_IF_ERROR(verify_commit(*backup));
  // Loading again issues a new session and resets the revision, so callers must continue with the
  // returned one.
  return load();
}

Result<std::string> Store::verified_snapshot() {
  VL_RETURN_IF_ERROR(acquire());
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> text, read_raw(path(kDocumentName)));
  if (!text) return message("Salva il documento prima di migrare");
  VL_RETURN_IF_ERROR(rules_.validate(*text));
  // The comparison applies only once a text is remembered from a load or save; before that there
  // is nothing to compare with.
  if (last_text_ && *last_text_ != *text) {
    return message("Sorgente JSON modificata esternamente; migrazione bloccata");
  }
  VL_RETURN_IF_ERROR(rules_.check_assets(dir_, *text));
  return *text;
}

Result<assets::AssetMeta> Store::import_asset(std::string_view bytes) {
  VL_RETURN_IF_ERROR(acquire());
  return assets::AssetStore(dir_).import(bytes);
}

}  // namespace velmora::storage
