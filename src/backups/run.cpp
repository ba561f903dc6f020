// The backup run, the ownership proof of a recorded copy, and verification with restore.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "archive/archive.h"
#include "archive/conversion.h"
#include "archive/schema.h"
#include "backups/copies.h"
#include "backups/service.h"
#include "backups/service_state.h"
#include "core/unique.h"
#include "fs/env.h"

namespace velmora::backups {
namespace {

using detail::join;
using detail::message;
using detail::os_error;

constexpr std::string_view kNotCompleted =
    "Backup non completato: verifica spazio, permessi, integrità e disponibilità del volume. Originale conservato.";
constexpr std::string_view kNotProven = "Proprietà o integrità del backup non dimostrabile: copia conservata";
constexpr std::string_view kBadPath = "Percorso backup non valido";

// Creates `path` (0700) unless it exists; it must then be a real folder, not a link.
Status managed_dir(const std::string& path) {
  if (auto made = fs::env().mkdir(path, 0700); !made.ok() && made.error().code() != EEXIST) {
    return os_error(made.error().code());
  }
  const auto meta = fs::env().lstat(path);
  if (!meta.ok() || !meta->is_directory()) {
    return message("Directory backup non regolare: file conservati");
  }
  return ok_status();
}

bool is_dir(const std::string& path) {
  const auto meta = fs::env().stat(path);
  return meta.ok() && meta->is_directory();
}

// A folder level of a copy path: present unless it is the root or nothing.
bool present(const std::filesystem::path& level) { return level.has_relative_path(); }

// The folder that will hold the copies of `origin`, proven to be the one the user chose.
Result<std::string> base_folder(const Origin& origin, const std::string& default_folder) {
  constexpr std::string_view kGone = "Destinazione backup scollegata o sostituita: ricollega il volume e riprova";
  std::string base;
  if (origin.destination) {
    base = origin.destination->base;
    if (!is_dir(base)) return message(kGone);
    const Result<Identity> now = identity(base);
    if (!now.ok() || !origin.destination->identity || *now != *origin.destination->identity) return message(kGone);
  } else {
    base = default_folder;
    VL_RETURN_IF_ERROR(private_dir(base));
  }
  if (!is_dir(base)) return message("Destinazione backup non disponibile");
  VL_RETURN_IF_ERROR(identity(base));
  return base;
}

// Whether the source file is still the one the origin was created for.
bool same_source(const Origin& origin, const std::string& path) {
  const Result<Identity> now = identity(path);
  return now.ok() && origin.source_identity && *now == *origin.source_identity;
}

// The copy holds what the archive holds. The comparison decides only when nobody committed to
// the archive between the start of the copy and the end of the comparison (its data version did
// not move); otherwise the copy is one committed state among several, which the archive layer's
// online copy guarantees and its checks have proven.
Status same_content(const archive::Connection& source, std::int64_t version_before, const std::string& copy,
                    const archive::Password* password) {
  std::string copied;
  {
    VL_ASSIGN_OR_RETURN(const archive::Connection db, archive::connect_key(copy, /*read_only=*/true, password));
    VL_ASSIGN_OR_RETURN(copied, content_digest(db));
  }
  VL_ASSIGN_OR_RETURN(const std::string original, content_digest(source));
  VL_ASSIGN_OR_RETURN(const std::int64_t version_after, data_version(source));
  if (version_after == version_before && original != copied) return message("Copia diversa dall’archivio di origine");
  return ok_status();
}

}  // namespace

// --- Run -----------------------------------------------------------------------------------------

Status Service::run(const Source& source, const std::string& origin_id, std::int64_t started) {
  Origin origin;
  std::string installation;
  {
    std::lock_guard lock(inner_->mutex);
    VL_RETURN_IF_ERROR(inner_->initialize_locked());
    const auto index = inner_->find_locked(origin_id);
    if (!index) return message("Origine backup assente");
    origin = inner_->catalog.origins[*index];
    installation = inner_->catalog.installation;
  }
  const archive::Password* key = source.key.get();

  const Result<bool> encrypted = archive::crypto::encrypted(source.path);
  if (!encrypted.ok()) return message("Archivio di origine non leggibile: nessun backup creato");
  if (*encrypted != (key != nullptr)) {
    return message("Archivio cifrato bloccato o contesto chiave non coerente: aprilo e sbloccalo prima del backup");
  }

  VL_ASSIGN_OR_RETURN(const std::string base, base_folder(origin, default_folder()));
  const std::string namespace_dir = join(base, std::string(kNamespacePrefix) + installation);
  VL_RETURN_IF_ERROR(managed_dir(namespace_dir));
  const std::string origin_dir = join(namespace_dir, origin.id);
  VL_RETURN_IF_ERROR(managed_dir(origin_dir));

  const std::string receipt_id = unique();
  const std::string created_dir = join(origin_dir, receipt_id);
  if (auto made = fs::env().mkdir(created_dir, 0700); !made.ok()) return os_error(made.error().code());
  const auto resolved = fs::env().canonical(created_dir);
  if (!resolved.ok()) return os_error(resolved.error().code());
  const std::string copy_dir = *resolved;
  const std::string copy_path = join(copy_dir, kCopyName);

  VL_RETURN_IF_ERROR(update_origin(origin_id, [&](Origin& o) { o.pending = copy_path; }));

  if (!same_source(origin, source.path)) return message("Archivio di origine sostituito: backup non eseguito");

  // The copy is written and proven under a staging name in its folder and reaches
  // "backup.velmoranotes" only complete: an interrupted run never leaves a file under the name
  // that copies are published with.
  const std::string staging = archive::stage_path(copy_path);
  // A copy that failed or is not proven is a partial copy of an archive that is still intact:
  // it goes, so failing runs (a full disk) do not pile up files. Only a run cut short by the end
  // of the process leaves one behind.
  archive::StagedFile staged(staging);
  {
    const Result<archive::Connection> reader = archive::connect_key(source.path, /*read_only=*/true, key);
    if (!reader.ok()) return message(kNotCompleted);
    const Result<std::int64_t> version_before = data_version(*reader);
    if (!version_before.ok()) return message(kNotCompleted);
    // A copy of an incremental archive was proven against the source's own digests by the copy
    // itself; a second whole comparison would read both files again and prove nothing more.
    const Result<std::optional<std::int64_t>> schema = archive::query_int(*reader, "PRAGMA user_version");
    if (!schema.ok()) return message(kNotCompleted);
    const bool proven_by_copier = inner_->copier_proves_incremental && schema->value_or(0) >= 5;
    if (!inner_->copier(source.path, staging, key, origin.archive_id).ok()) return message(kNotCompleted);
    // A source that cannot be looked at now proves nothing about a change: the copy is simply
    // unproven. Only a source that is provably another file keeps the copy aside.
    const Result<Identity> source_now = identity(source.path);
    if (!source_now.ok()) return message(kNotCompleted);
    if (!origin.source_identity || *source_now != *origin.source_identity) {
      staged.keep();
      return message("Origine cambiata durante il backup: copia conservata senza conferma");
    }
    if (!proven_by_copier && !same_content(*reader, *version_before, staging, key).ok()) return message(kNotCompleted);
  }
  if (!archive::publish(staging, copy_path).ok()) return message(kNotCompleted);
  staged.keep();
  // A published copy whose receipt never reached the catalog is nobody's: no rotation or
  // verification will ever see it, so failing runs would pile up whole copies. It goes unless
  // the receipt is recorded.
  archive::StagedFile unrecorded(copy_path);

  VL_ASSIGN_OR_RETURN(const Stamp copy_stamp, stamp(copy_path));
  VL_ASSIGN_OR_RETURN(const std::string copy_digest, digest(copy_path));
  const Result<bool> copy_encrypted = archive::crypto::encrypted(copy_path);
  if (!copy_encrypted.ok() || *copy_encrypted != (key != nullptr)) {
    return message("Cifratura del backup non coerente: nessuna conferma");
  }

  VL_RETURN_IF_ERROR(archive::sync_dir(copy_dir));
  VL_ASSIGN_OR_RETURN(const Identity folder_identity, identity(copy_dir));

  Receipt receipt;
  receipt.id = receipt_id;
  receipt.path = copy_path;
  receipt.parent_identity = folder_identity;
  receipt.created_at = started;
  receipt.verified_at = now_ms();
  receipt.bytes = copy_stamp.size;
  receipt.encrypted = *copy_encrypted;
  receipt.digest = copy_digest;
  receipt.stamp = copy_stamp;
  const Status recorded = update_origin(origin_id, [&](Origin& o) {
    o.receipts.push_back(receipt);
    o.last_success = started;
    o.pending.reset();
    o.last_error.reset();
  });
  if (recorded.ok() || receipt_recorded(origin_id, receipt.id)) unrecorded.keep();
  VL_RETURN_IF_ERROR(recorded);

  if (const std::optional<std::string> problem = rotate(origin_id, source)) {
    // The run has succeeded; a warning that cannot be written now is written with the run's
    // closing bookkeeping.
    std::lock_guard lock(inner_->mutex);
    if (const auto index = inner_->find_locked(origin_id)) {
      inner_->catalog.origins[*index].cleanup_warning = *problem;
      (void)inner_->persist_locked();
    }
  }
  return ok_status();
}

bool Service::receipt_recorded(const std::string& origin_id, const std::string& receipt_id) {
  std::lock_guard lock(inner_->mutex);
  const auto index = inner_->find_locked(origin_id);
  if (!index) return false;
  const auto& receipts = inner_->catalog.origins[*index].receipts;
  return std::any_of(receipts.begin(), receipts.end(), [&](const Receipt& r) { return r.id == receipt_id; });
}

// --- Proofs --------------------------------------------------------------------------------------

Status Service::owned(const Receipt& receipt) {
  const std::filesystem::path path(receipt.path);
  if (!path.is_absolute()) return message("Percorso backup non assoluto: file conservato");

  Receipt recorded;
  std::string holder;
  std::string installation;
  {
    std::lock_guard lock(inner_->mutex);
    VL_RETURN_IF_ERROR(inner_->initialize_locked());
    bool found = false;
    for (const Origin& origin : inner_->catalog.origins) {
      for (const Receipt& candidate : origin.receipts) {
        if (candidate.id != receipt.id) continue;
        if (candidate.path != receipt.path) return message(kBadPath);
        recorded = candidate;
        holder = origin.id;
        found = true;
      }
      if (found) break;
    }
    if (!found) return message("Ricevuta backup sconosciuta");
    installation = inner_->catalog.installation;
  }

  const std::filesystem::path folder = path.parent_path();
  if (!present(folder)) return message(kBadPath);
  const std::filesystem::path origin_folder = folder.parent_path();
  if (!present(origin_folder)) return message("Origine backup non valida");
  const std::filesystem::path namespace_folder = origin_folder.parent_path();
  if (!present(namespace_folder)) return message("Namespace backup non valido");
  if (path.filename() != kCopyName || folder.filename() != recorded.id || origin_folder.filename() != holder ||
      namespace_folder.filename() != std::string(kNamespacePrefix) + installation) {
    return message("Percorso fuori dallo spazio gestito: file conservato");
  }
  // The catalog's own record is what the copy is proven against.
  return unchanged(recorded);
}

Status Service::unchanged(const Receipt& receipt) {
  const std::filesystem::path folder = std::filesystem::path(receipt.path).parent_path();
  if (!present(folder)) return message(kBadPath);
  if (!receipt.parent_identity) return message(kNotProven);
  const Result<Identity> folder_now = identity(folder.string());
  if (!folder_now.ok() || *folder_now != *receipt.parent_identity) return message(kNotProven);
  VL_ASSIGN_OR_RETURN(const Stamp now, stamp(receipt.path));
  if (!(now == receipt.stamp)) return message(kNotProven);
  VL_ASSIGN_OR_RETURN(const std::string bytes_digest, digest(receipt.path));
  if (bytes_digest != receipt.digest) return message(kNotProven);
  return ok_status();
}

// --- Verification and restore ----------------------------------------------------------------------

Result<std::optional<std::string>> Service::verify(const Source& source, const std::string& receipt_id,
                                                   const archive::SharedPassword& password,
                                                   const std::optional<std::string>& restore_to) {
  Receipt receipt;
  std::string origin_id;
  std::string archive_id;
  {
    std::lock_guard lock(inner_->mutex);
    VL_ASSIGN_OR_RETURN(const std::size_t index, inner_->origin_locked(source));
    const Origin& origin = inner_->catalog.origins[index];
    if (inner_->running.contains(origin.id)) return message("Attendi il backup in corso");
    const auto found = std::find_if(origin.receipts.begin(), origin.receipts.end(),
                                    [&](const Receipt& r) { return r.id == receipt_id; });
    if (found == origin.receipts.end()) return message("Backup non presente nella cronologia gestita");
    receipt = *found;
    origin_id = origin.id;
    archive_id = origin.archive_id;
    if (!inner_->running.insert(origin_id).second) return message("Operazione backup già in corso");
  }
  // However the verification ends, the origin leaves the running set and waiters learn of it.
  struct Release {
    std::shared_ptr<Inner> inner;
    std::string id;
    ~Release() {
      {
        std::lock_guard lock(inner->mutex);
        inner->running.erase(id);
      }
      inner->idle.notify_all();
    }
  } release{inner_, origin_id};

  VL_RETURN_IF_ERROR(owned(receipt));
  if (receipt.encrypted && !password) return message("Password del backup richiesta");
  // A plain copy is opened without a password whatever the caller sent.
  const archive::Password* key = receipt.encrypted ? password.get() : nullptr;
  if (!archive::verify_history(receipt.path, key, archive_id).ok()) {
    return message(
        "Backup non verificabile: password errata, file corrotto o incompatibile. Nessun originale modificato.");
  }
  std::optional<std::string> answer;
  if (restore_to) {
    if (!archive::restore_history(receipt.path, *restore_to, key, archive_id).ok()) {
      return message(
          "Ripristino non completato. Scegli un nome libero e verifica spazio/permessi; originali e backup "
          "conservati.");
    }
    answer = *restore_to;
  }
  VL_RETURN_IF_ERROR(owned(receipt));

  std::lock_guard lock(inner_->mutex);
  const auto index = inner_->find_locked(origin_id);
  if (!index) return message("Origine backup assente");
  VL_RETURN_IF_ERROR(inner_->change_locked(*index, [&](Origin& o) {
    for (Receipt& r : o.receipts) {
      if (r.id == receipt_id) r.verified_at = now_ms();
    }
  }));
  return answer;
}

}  // namespace velmora::backups
