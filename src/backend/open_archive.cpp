#include "backend/open_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "archive/conversion.h"
#include "archive/files.h"
#include "archive/projection.h"
#include "archive/schema.h"
#include "core/unique.h"
#include "incremental/checkpoint.h"
#include "incremental/metadata.h"
#include "incremental/save_patch.h"
#include "incremental/verify.h"

namespace velmora::backend {
namespace {

constexpr const char* kReplaced =
    "Il file archivio è stato sostituito esternamente. Operazione bloccata; dati in memoria conservati";

// A snapshot archive (version 4 or older) the way the archive store opens it: the store's own
// open migrates an older file to version 4 behind a verified copy and proves it; the pieces the
// upgrade needs are then taken again under a fresh lock.
Result<incremental::OpenedArchive> open_snapshot(const std::string& path, const archive::Password* password) {
  {
    archive::SharedPassword shared;
    if (password != nullptr) {
      VL_ASSIGN_OR_RETURN(shared, archive::Password::make(password->bytes()));
    }
    VL_ASSIGN_OR_RETURN(archive::Archive proven, archive::Archive::open_key(path, shared));
  }
  VL_ASSIGN_OR_RETURN(archive::ArchiveLock lock, archive::ArchiveLock::acquire(path));
  VL_ASSIGN_OR_RETURN(const archive::FileIdentity identity, archive::identity(path));
  VL_ASSIGN_OR_RETURN(archive::Connection db, archive::connect_key(path, false, password));
  VL_RETURN_IF_ERROR(archive::writable(db));
  VL_ASSIGN_OR_RETURN(const std::string raw, archive::read_document(db));
  VL_ASSIGN_OR_RETURN(const auto generation, archive::query_int(db, "SELECT generation FROM archive_meta"));
  incremental::IncrementalState state;
  state.session = unique();
  state.generation = generation.value_or(0);
  state.document = raw;
  state.incremental = false;
  return incremental::OpenedArchive{path, std::move(lock), identity, std::move(db), std::move(state)};
}

Result<std::string> meta_archive_id(const archive::Connection& db) {
  VL_ASSIGN_OR_RETURN(const Json meta, incremental::read_metadata(db));
  const auto id = meta.find("archiveId");
  if (id == meta.end() || !id->is_string()) return Error::message("Identità archivio assente");
  return id->get<std::string>();
}

Status rename_file(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    const int code = errno;
    return Error::io(code, "rename " + from + ": " + std::strerror(code));
  }
  return {};
}

}  // namespace

Result<OpenArchive> OpenArchive::open(const std::string& path, archive::SharedPassword password) {
  const archive::Password* key = password.get();
  const incremental::SafetyCopier copy = [key](const archive::Connection& db, const std::string& destination) -> Status {
    auto copied = archive::snapshot_mode(db, destination, /*full=*/true, key);
    if (!copied.ok()) return std::move(copied).error();
    return {};
  };
  VL_ASSIGN_OR_RETURN(incremental::OpenedArchive opened,
                      incremental::open_incremental_key(path, key, open_snapshot, copy));
  return OpenArchive(std::move(opened), std::move(password));
}

incremental::ArchiveHooks OpenArchive::hooks() const {
  return incremental::ArchiveHooks{
      .check_identity = [this] { return check_identity(); },
      .checkpoint = [this]() -> Status {
        VL_ASSIGN_OR_RETURN(const std::string id, archive_id());
        return incremental::write_checkpoint(opened_.db, opened_.path, password_.get(), id, &stamp_);
      },
      .sync_file = [this] { return archive::sync_file(opened_.path); },
  };
}

Result<std::string> OpenArchive::archive_id() const { return meta_archive_id(opened_.db); }

Status OpenArchive::check_identity() const {
  VL_ASSIGN_OR_RETURN(const archive::FileIdentity now, archive::identity(opened_.path));
  if (!now.same_file(opened_.identity)) return Error::message(kReplaced);
  return {};
}

Status OpenArchive::check_current() const { return incremental::check_current(opened_.db, opened_.state, hooks()); }

Result<bool> OpenArchive::is_same_file(const std::string& other) const {
  std::error_code missing;
  if (!std::filesystem::exists(std::filesystem::symlink_status(other, missing))) return false;
  VL_ASSIGN_OR_RETURN(const archive::FileIdentity theirs, archive::identity(other));
  return theirs.same_file(opened_.identity);
}

Result<archive::Verification> OpenArchive::source_report() const {
  VL_RETURN_IF_ERROR(check_identity());
  return archive::verify_source(opened_.db);
}

Status OpenArchive::reverify() const {
  VL_RETURN_IF_ERROR(check_identity());
  auto checked = incremental::verify(opened_.db, incremental::VerifyOptions{});
  if (!checked.ok()) return std::move(checked).error();
  return {};
}

Status OpenArchive::verify_password(const archive::Password* password) const {
  if ((password != nullptr) != encrypted()) return Error::message("Password corrente richiesta");
  archive::Verification theirs;
  {
    VL_ASSIGN_OR_RETURN(const archive::Connection second, archive::connect_key(opened_.path, true, password));
    VL_ASSIGN_OR_RETURN(theirs, archive::verify(second));
  }
  VL_RETURN_IF_ERROR(check_identity());
  VL_ASSIGN_OR_RETURN(const archive::Verification ours, archive::verify(opened_.db));
  if (!(theirs == ours)) return Error::message("Verifica archivio corrente fallita");
  return {};
}

Result<incremental::SessionLoad> OpenArchive::session_load() const {
  return incremental::session_load(opened_.db, opened_.state);
}

Status OpenArchive::save_patch(std::string_view patch, std::string_view session, std::uint64_t revision) {
  return incremental::save_patch(opened_.db, opened_.state, hooks(), patch, session, revision);
}

Result<Json> OpenArchive::load_lesson(std::string_view id, std::string_view session, std::uint64_t revision) const {
  return incremental::load_lesson(opened_.db, opened_.state, hooks(), id, session, revision);
}

Status OpenArchive::confirm_exit(std::string_view session, std::uint64_t revision) const {
  if (session != opened_.state.session || revision != opened_.state.revision) {
    return Error::message("La revisione salvata non corrisponde alla chiusura");
  }
  VL_RETURN_IF_ERROR(check_current());
  auto verified = archive::verify_source(opened_.db);
  if (!verified.ok()) return std::move(verified).error();
  return {};
}

Result<incremental::Page> OpenArchive::search(std::string_view session, std::uint64_t revision, std::string_view text,
                                              std::int64_t offset, std::int64_t limit) const {
  return incremental::search(opened_.db, opened_.state, hooks(), session, revision, text, offset, limit);
}

Status OpenArchive::rebuild_search(std::string_view session, std::uint64_t revision) {
  const archive::Password* key = password_.get();
  const incremental::RebuildCopier copy = [key](const archive::Connection& db, const std::string& destination) -> Status {
    auto copied = archive::snapshot_mode(db, destination, /*full=*/false, key);
    if (!copied.ok()) return std::move(copied).error();
    return {};
  };
  return incremental::rebuild_search(opened_.db, opened_.state, hooks(), opened_.path, copy, session, revision);
}

Result<archive::Verification> OpenArchive::export_copy(const std::string& destination) const {
  VL_RETURN_IF_ERROR(check_identity());
  return archive::export_copy(opened_.db, destination, password_.get());
}

Status OpenArchive::convert(const std::string& destination, const archive::SharedPassword& new_password) const {
  VL_RETURN_IF_ERROR(check_current());
  VL_RETURN_IF_ERROR(archive::validate_path(destination));
  if (!archive::fresh_destination(destination).ok()) {
    return Error::message("Scegli una destinazione nuova; originale conservato");
  }
  VL_ASSIGN_OR_RETURN(const archive::Verification source_check, archive::verify(opened_.db));
  return archive::convert_copy(opened_.db, source_check, destination, new_password.get());
}

Result<assets::AssetMeta> OpenArchive::import_asset(std::string_view bytes) const {
  VL_RETURN_IF_ERROR(check_identity());
  assets::AssetMeta meta;
  {
    VL_ASSIGN_OR_RETURN(archive::Transaction transaction, archive::Transaction::begin(opened_.db, true));
    VL_ASSIGN_OR_RETURN(meta, archive::insert_blob(opened_.db, bytes));
    VL_RETURN_IF_ERROR(transaction.commit());
  }
  VL_RETURN_IF_ERROR(check_identity());
  return meta;
}

Result<OpenArchive::StoredImage> OpenArchive::read_asset(std::string_view hash) const {
  VL_RETURN_IF_ERROR(check_identity());
  auto primary = archive::blob(opened_.db, hash);
  if (primary.ok()) return StoredImage{std::move(primary->bytes), false};
  auto backup = archive::connect_key(archive::sibling(opened_.path, ".bak"), /*read_only=*/true, password_.get());
  if (backup.ok()) {
    auto second = archive::blob(*backup, hash);
    if (second.ok()) return StoredImage{std::move(second->bytes), true};
  }
  return Error::message(primary.error().text() + ". Nessuna copia BLOB valida nel backup; riferimento conservato");
}

Status OpenArchive::restore_asset(std::string_view hash) const {
  VL_ASSIGN_OR_RETURN(const StoredImage image, read_asset(hash));
  auto imported = import_asset(image.bytes);
  if (!imported.ok()) return std::move(imported).error();
  return {};
}

Result<OpenArchive> create_archive(const std::string& path, std::string_view document,
                                   const archive::AssetReader& read_asset, archive::SharedPassword password) {
  {
    VL_ASSIGN_OR_RETURN(archive::Archive created, archive::Archive::create(path, document, read_asset, password));
  }
  return OpenArchive::open(path, std::move(password));
}

Status restore_backup_key(const std::string& path, const std::optional<std::string>& expected_id,
                          const archive::Password* password) {
  VL_RETURN_IF_ERROR(archive::validate_path(path));
  VL_ASSIGN_OR_RETURN(const archive::ArchiveLock lock, archive::ArchiveLock::acquire(path));
  std::optional<std::string> expected = expected_id;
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
  {
    VL_ASSIGN_OR_RETURN(const archive::Connection db, archive::connect_key(staging, true, password));
    VL_ASSIGN_OR_RETURN(const archive::Verification again, archive::Archive::verify_backup_connection(db, expected));
    (void)again;
  }
  VL_ASSIGN_OR_RETURN(const auto kept, archive::preserve(path));
  (void)kept;
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    const std::string name = archive::sibling(path, side);
    std::error_code error;
    const auto status = std::filesystem::symlink_status(name, error);
    if (!std::filesystem::exists(status)) continue;
    VL_RETURN_IF_ERROR(archive::regular(name));
    VL_RETURN_IF_ERROR(rename_file(name, name + "." + unique() + ".preserved"));
  }
  VL_RETURN_IF_ERROR(rename_file(staging, path));
  VL_RETURN_IF_ERROR(archive::sync_file(path));
  const auto parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return Error::message("Directory assente");
  VL_RETURN_IF_ERROR(archive::sync_dir(parent.string()));
  VL_ASSIGN_OR_RETURN(const archive::Connection restored, archive::connect_key(path, true, password));
  VL_ASSIGN_OR_RETURN(const archive::Verification final_check, archive::verify(restored));
  (void)final_check;
  return {};
}

}  // namespace velmora::backend
