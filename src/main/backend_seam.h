// The session backend as the command table sees it.
//
// The command table (commands.h) calls exactly these operations, each under the backend lock.
// Until the session backend exists, this stand-in knows no archive: operations that need one
// answer the STORAGE_UNKNOWN coded text, and the exit check follows the rule for a backend that
// has handed out no session yet (an empty session with revision 0 may leave, nothing else).
// Replacing this class by the real backend changes no line of the table's argument handling.
//
// Errors are finished texts (Error::message), already coded where the backend codes them.
// Thread rules: called only with the backend lock held (see storage.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "clipboard/clipboard.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora {

// The arguments of archive_action after the dialog (see commands.cpp for their checks).
struct KeyRequest {
  std::string kind;
  std::string path;
  std::optional<std::string> raw;
  std::optional<std::string> password;          // checked, wiped by the caller afterwards
  std::optional<std::string> current_password;  // likewise
  bool consent = false;
  std::string session;
  std::uint64_t revision = 0;
};

class Backend {
 public:
  explicit Backend(std::string data_dir) : data_dir_(std::move(data_dir)) {}

  // true when an open or prepared archive holds a password: error texts then must not leak.
  bool sensitive() const { return false; }
  void set_incremental(bool on) { incremental_ = on; }

  Result<Json> startup_archive();
  Result<Json> load_workspace(const std::optional<std::string>& initial_raw);
  Result<Json> archive_info();
  Result<Json> inspect_recovery();
  Result<Json> restore_key(const std::optional<std::string>& password);
  Result<Json> save_patch(const std::string& raw, const std::string& session, std::uint64_t revision);
  Result<Json> save_workspace(const std::string& raw, const std::string& session, std::uint64_t revision);
  Result<Json> load_lesson(const std::string& id, const std::string& session, std::uint64_t revision);
  Result<Json> search(const std::string& session, std::uint64_t revision, const std::string& query,
                      std::uint64_t offset, std::uint64_t limit);
  Result<Json> rebuild_search(const std::string& session, std::uint64_t revision);
  Status finish_exit(const std::string& session, std::uint64_t revision);
  Result<Json> unlock(const std::string& password, const std::string& session, std::uint64_t revision);
  Result<Json> activate(const std::string& token, const std::string& session, std::uint64_t revision);
  Result<Json> cancel_prepared();
  Result<Json> plaintext_copies();
  Result<Json> prepare_key(const KeyRequest& request);
  Result<Json> import_asset(const std::string& bytes);
  Result<Json> asset_info(const std::string& hash);
  Result<std::string> read_asset(const std::string& hash);
  Result<Json> asset_needs_recovery(const std::string& hash);
  Result<Json> restore_asset(const std::string& hash);
  Result<Json> backup_status(const std::string& session, std::uint64_t revision, const std::optional<std::string>& origin);
  Result<Json> backup_start(const std::string& session, std::uint64_t revision, bool manual);
  Result<Json> backup_settings(const std::string& session, std::uint64_t revision, const Json& settings);
  // `folder`: the folder the user chose, std::nullopt for the default folder.
  Result<Json> backup_folder(const std::string& session, std::uint64_t revision, const std::optional<std::string>& folder);
  // `restore_to`: for a restore, the new file the user chose; std::nullopt to verify only.
  Result<Json> backup_verify(const std::string& session, std::uint64_t revision, const std::optional<std::string>& origin,
                             const std::string& entry, const std::optional<std::string>& password,
                             const std::optional<std::string>& restore_to);

  // Captures of clipboard images whose import failed, by the editor's request id (at most 8).
  std::map<std::string, clipboard::Captured> clipboard;

 private:
  std::string data_dir_;
  bool incremental_ = false;
};

// The MIME type of a PNG or JPEG image, or the reason it is neither.
Result<std::string> image_mime(const std::string& bytes);

}  // namespace velmora
