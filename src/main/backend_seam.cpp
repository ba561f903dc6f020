/*
 * Answers the archive operations defined here with one coded storage-unknown error, so a caller
 * receives an ordinary failed Result and needs no special case. Two bodies differ: finish_exit
 * accepts the pair that stands for no session, which lets the exit command go on, and image_mime,
 * a free function, recognises a picture by its leading bytes. Nothing here reads or writes a file,
 * and arguments without influence on the answer stay unnamed.
 */
#include "main/backend_seam.h"

#include "main/diagnostics.h"

namespace velmora {
namespace {

// Converts to Result<Json> and Result<std::string> alike, which is why read_asset can share it.
// The same code stands behind unknown_storage() in commands.cpp, so both places give one text.
Error unavailable() { return Error::message(diagnostics::coded(diagnostics::Code::kStorageUnknown)); }

}  // namespace

Result<Json> Backend::startup_archive() { return unavailable(); }
Result<Json> Backend::load_workspace(const std::optional<std::string>&) { return unavailable(); }
Result<Json> Backend::archive_info() { return unavailable(); }
Result<Json> Backend::inspect_recovery() { return unavailable(); }
Result<Json> Backend::restore_key(const std::optional<std::string>&) { return unavailable(); }
Result<Json> Backend::save_patch(const std::string&, const std::string&, std::uint64_t) { return unavailable(); }
Result<Json> Backend::save_workspace(const std::string&, const std::string&, std::uint64_t) { return unavailable(); }
Result<Json> Backend::load_lesson(const std::string&, const std::string&, std::uint64_t) { return unavailable(); }
Result<Json> Backend::search(const std::string&, std::uint64_t, const std::string&, std::uint64_t, std::uint64_t) {
  return unavailable();
}
Result<Json> Backend::rebuild_search(const std::string&, std::uint64_t) { return unavailable(); }

// The exit_after_save command approves the exit when this succeeds. An empty session with revision
// 0 passes; an empty session with revision 1 is refused, and so is a named session with revision
// 0.
Status Backend::finish_exit(const std::string& session, std::uint64_t revision) {
  // No session has been handed out: only the empty pair may leave.
  if (!session.empty() || revision != 0) return Error::message("Sessione di cambio archivio non valida");
  return ok_status();
}

Result<Json> Backend::unlock(const std::string&, const std::string&, std::uint64_t) { return unavailable(); }
Result<Json> Backend::activate(const std::string&, const std::string&, std::uint64_t) { return unavailable(); }
Result<Json> Backend::cancel_prepared() { return unavailable(); }
Result<Json> Backend::plaintext_copies() { return unavailable(); }
Result<Json> Backend::prepare_key(const KeyRequest&) { return unavailable(); }
Result<Json> Backend::import_asset(const std::string&) { return unavailable(); }
Result<Json> Backend::asset_info(const std::string&) { return unavailable(); }
Result<std::string> Backend::read_asset(const std::string&) { return unavailable(); }
Result<Json> Backend::asset_needs_recovery(const std::string&) { return unavailable(); }
Result<Json> Backend::restore_asset(const std::string&) { return unavailable(); }
Result<Json> Backend::backup_status(const std::string&, std::uint64_t, const std::optional<std::string>&) {
  return unavailable();
}
Result<Json> Backend::backup_start(const std::string&, std::uint64_t, bool) { return unavailable(); }
Result<Json> Backend::backup_settings(const std::string&, std::uint64_t, const Json&) { return unavailable(); }
Result<Json> Backend::backup_folder(const std::string&, std::uint64_t, const std::optional<std::string>&) {
  return unavailable();
}
Result<Json> Backend::backup_verify(const std::string&, std::uint64_t, const std::optional<std::string>&,
                                   const std::string&, const std::optional<std::string>&,
                                   const std::optional<std::string>&) {
  return unavailable();
}

// Neither literal holds a zero byte, so starts_with compares its full length: eight bytes for PNG,
// three for JPEG. Shorter input, the empty string included, falls through to the error. What
// follows the signature is not examined.
Result<std::string> image_mime(const std::string& bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return std::string("image/png");
  if (bytes.starts_with("\xFF\xD8\xFF")) return std::string("image/jpeg");
  return Error::message("Formato immagine non supportato: usa PNG o JPEG");
}

}  // namespace velmora
