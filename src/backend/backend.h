// The session backend: the one object between the editor's commands and the files.
//
// It knows the data directory, the selected archive (open, or targeted while it waits for its
// password), the plain workspace store used before any archive exists, the session handed to
// the editor, and a prepared archive waiting for activation. It remembers the selection in
// "active-archive.json" in the data directory, replaced atomically.
//
// Invariants:
//   1. After a successful resolution at most one of `archive_` and `target_` is present.
//   2. A prepared candidate never shares its file handle with `archive_`; it becomes current
//      only through activate().
//   3. Every failure before activation's commit leaves the current archive, the session and
//      the selection file exactly as they were.
//
// Errors are finished texts (Error::message), coded by diagnostics where the failure carries a
// kind; the command boundary (Storage::access) applies the `sensitive` rule.
// Thread rules: touched only while the backend lock is held (main/storage.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/password.h"
#include "backend/backup_port.h"
#include "backend/open_archive.h"
#include "clipboard/clipboard.h"
#include "core/canonical_json.h"
#include "core/result.h"
#include "export/notebook_export.h"
#include "storage/store.h"

namespace velmora {

// The arguments of archive_action after the dialog (the command table checks them first).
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

// A command's answer. Its members come in the order the command table lists them, so it is
// kept in insertion order; everything stored or digested stays canonical (sorted) JSON.
using Answer = nlohmann::ordered_json;

// The MIME type of a PNG or JPEG image, or the reason it is neither.
Result<std::string> image_mime(const std::string& bytes);

namespace backend {

inline constexpr const char* kSelectionFile = "active-archive.json";
inline constexpr const char* kDefaultArchive = "Il mio quaderno.velmoranotes";
inline constexpr const char* kBundleId = "com.velmoranotes.prototype";
inline constexpr std::size_t kMaxSelectionBytes = 32768;

// $XDG_DATA_HOME/com.velmoranotes.prototype, with $HOME/.local/share when XDG_DATA_HOME is unset
// or not absolute; an error when neither gives an absolute directory.
Result<std::string> data_dir_from_environment();

class Backend {
 public:
  explicit Backend(std::string data_dir, std::shared_ptr<BackupPort> backups = nullptr);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // true when an open or prepared archive holds a password: error texts then must not leak.
  bool sensitive() const;
  void set_incremental(bool on) { incremental_ = on; }
  // The clock that times the pause between unlock attempts (tests step a clock of their own).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  const std::string& dir() const { return dir_; }

  Result<Answer> startup_archive();
  Result<Answer> load_workspace(const std::optional<std::string>& initial_raw);
  Result<Answer> archive_info();
  Result<Answer> inspect_recovery();
  Result<Answer> restore_key(const std::optional<std::string>& password);
  Result<Answer> save_patch(const std::string& raw, const std::string& session, std::uint64_t revision);
  Result<Answer> save_workspace(const std::string& raw, const std::string& session, std::uint64_t revision);
  Result<Answer> load_lesson(const std::string& id, const std::string& session, std::uint64_t revision);
  Result<Answer> search(const std::string& session, std::uint64_t revision, const std::string& query,
                      std::uint64_t offset, std::uint64_t limit);
  Result<Answer> rebuild_search(const std::string& session, std::uint64_t revision);
  Status finish_exit(const std::string& session, std::uint64_t revision);
  // Waits until no backup run is in progress: how a host that ends without exit_after_save
  // (the command host at the end of its input) still lets every run finish its copy.
  Status finish_backups();
  Result<Answer> unlock(const std::string& password, const std::string& session, std::uint64_t revision);
  Result<Answer> activate(const std::string& token, const std::string& session, std::uint64_t revision);
  Result<Answer> cancel_prepared();
  Result<Answer> plaintext_copies();
  // Whether an export may begin: an archive is open and, when it is encrypted, the user agreed
  // that the exported files are not ("Esportazione rifiutata: …" otherwise).
  Status export_allowed(bool consent) const;
  // The notebook as it was last saved, as a new Markdown folder at `destination`
  // (notebook_export::export_markdown): export_allowed, and `session` and `revision` must be the
  // last saved ones, so the folder holds what the editor shows. Answers {path, folders, lessons,
  // images}; every error text begins with "Esportazione". `untitled` names untitled items.
  Result<Answer> export_markdown(const std::string& destination, const std::string& session, std::uint64_t revision,
                                 bool consent, const std::string& untitled, const notebook_export::Progress& progress);
  Result<Answer> prepare_key(const KeyRequest& request);
  Result<Answer> import_asset(const std::string& bytes);
  Result<Answer> asset_info(const std::string& hash);
  Result<std::string> read_asset(const std::string& hash);
  Result<Answer> asset_needs_recovery(const std::string& hash);
  Result<Answer> restore_asset(const std::string& hash);
  Result<Answer> backup_status(const std::string& session, std::uint64_t revision, const std::optional<std::string>& origin);
  Result<Answer> backup_start(const std::string& session, std::uint64_t revision, bool manual);
  Result<Answer> backup_settings(const std::string& session, std::uint64_t revision, const Json& settings);
  // `folder`: the folder the user chose, std::nullopt for the default folder.
  Result<Answer> backup_folder(const std::string& session, std::uint64_t revision, const std::optional<std::string>& folder);
  // `restore_to`: for a restore, the new file the user chose; std::nullopt to verify only.
  Result<Answer> backup_verify(const std::string& session, std::uint64_t revision, const std::optional<std::string>& origin,
                             const std::string& entry, const std::optional<std::string>& password,
                             const std::optional<std::string>& restore_to);

  // --- the operations behind the commands ---
  // The remembered archive path, none, or an error text.
  Result<std::optional<std::string>> selected_path() const;
  // Makes `archive` the remembered selection.
  Status select(const OpenArchive& archive);
  // The identity a copy of the archive at `path` must carry.
  Result<std::string> expected_identity(const std::string& path) const;
  Status check_switch(const std::string& session, std::uint64_t revision) const;
  Result<OpenArchive> open_key(const std::string& path, const archive::SharedPassword& password) const;
  // The archive converted to the incremental format when `incremental` is on; else unchanged.
  Status upgrade(OpenArchive& archive) const;
  Answer info() const;

  // Images the user brought (clipboard captures, chosen files) whose import failed, by the
  // editor's request id (at most 8), kept for a retry of that request.
  std::map<std::string, clipboard::Captured> clipboard;

 private:
  struct Prepared {
    std::string token;
    OpenArchive archive;
  };

  Status resolve(const std::optional<std::string>& initial_raw);
  Result<Answer> session_answer(std::optional<std::string> raw, const std::string& session) const;
  Result<Answer> prepare(const KeyRequest& request, const archive::SharedPassword& next,
                       const archive::SharedPassword& current);
  Result<Answer> candidate(OpenArchive candidate);
  // The guard of the backup commands: the editor's session and revision, and the open archive's
  // file unchanged; otherwise check_switch.
  Status check_backup_session(const std::string& session, std::uint64_t revision) const;
  void schedule_backup();
  std::optional<backups::Source> backup_source_unchecked() const;

  std::string dir_;
  std::optional<OpenArchive> archive_;
  storage::Store store_;
  std::optional<std::string> target_;
  std::optional<std::string> pending_unlock_;
  std::optional<Prepared> prepared_;
  std::optional<std::chrono::steady_clock::time_point> unlock_after_;
  std::optional<backups::Plan> plan_;
  std::optional<std::string> backup_note_;
  std::shared_ptr<BackupPort> backups_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  bool resolved_ = false;
  bool incremental_ = false;
  bool session_active_ = false;
};

}  // namespace backend
}  // namespace velmora
