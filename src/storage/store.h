// Store: the older plain workspace store, one notebook kept as files in one directory D.
//
//   D/"workspace-v1.json"       the current document
//   D/"workspace-v1.json.bak"   the previous saved version (after the first save: the first one)
//   D/"workspace.lock"          exclusive advisory lock, created if missing, never deleted
//   D/"workspace-v1.json.{primary|backup|restore}.{U}.tmp"   staging files
//   D/"workspace-v1.json.{file name}.{U}.preserved"          copies of suspicious files
//   D/"assets/", D/"assets-backup/"                          image files named by hash
//
// Invariants:
//   1. At every moment one of the two document names holds a complete, validated document: the
//      backup is replaced before the primary, and both replacements are atomic renames of files
//      that were flushed, read back, validated and compared with the intended text.
//   2. No write happens unless the primary on disk is exactly the text this store last read or
//      wrote; a file changed by anything else stops the save and the edits stay in memory.
//   3. Staging and kept files are never removed; load() refuses a directory that has them but no
//      primary, so an interrupted save is never mistaken for an empty store.
//
// Lifecycle: unlocked and empty in memory at construction; the first operation takes the lock,
// held until the Store is destroyed. load() starts a session (new token, revision 0); save()
// raises the revision; restore() ends with a fresh load and so a new session.
//
// Thread rules: not thread-safe; within the process the backend lock serialises every call.
// Between processes the lock on "workspace.lock" excludes a second instance.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/files.h"
#include "assets/assets.h"
#include "core/canonical_json.h"
#include "core/result.h"
#include "storage/workspace_files.h"

namespace velmora::storage {

// The checks a document passes before the store trusts or writes it. standard() is the notebook
// validation and the asset check over D; tests may substitute either.
struct DocumentRules {
  Validator validate;
  // Success when every image the document refers to is readable in `dir` with the catalog length.
  std::function<Status(const std::string& dir, std::string_view text)> check_assets;

  static DocumentRules standard();
};

// Result of a load: the new session and the document (absent for an empty store).
struct Loaded {
  std::string session;
  std::optional<std::string> document;
};

// Result of an inspection.
struct RecoveryInfo {
  bool backup_available = false;
  std::vector<std::string> files;  // recoverable file names in byte order
  std::string message;

  // {"backupAvailable": ..., "files": [...], "message": ...}
  Json to_json() const;
};

class Store {
 public:
  explicit Store(std::string dir, DocumentRules rules = DocumentRules::standard());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  ~Store() = default;

  const std::string& dir() const { return dir_; }

  // Takes the lock once; later calls succeed at once. Creates D when missing.
  // "Archivio già in uso o lock non supportato: …" when another process holds it.
  Status acquire();

  // Reads and validates the primary. An invalid primary is an error and changes nothing; a
  // missing primary beside recoverable files is "Archivio principale assente; esistono backup o
  // file temporanei. Recupero esplicito necessario.".
  Result<Loaded> load();

  // Writes `document` as the new primary, the previous primary becoming the backup. Refuses a
  // session other than the current one or a revision not above the last accepted one. A document
  // equal to the file on disk is not rewritten, only flushed, verified and its revision accepted.
  Status save(std::string_view document, std::string_view session, std::int64_t revision);

  // Success when the session and revision are the last accepted ones and the primary on disk is
  // exactly what this session last wrote.
  Status confirm_exit(std::string_view session, std::int64_t revision) const;

  // What can be recovered: whether a valid backup exists, and the recoverable files.
  Result<RecoveryInfo> inspect();

  // Makes the backup the primary (the current primary is kept as a ".preserved" copy first),
  // then loads it: a new session.
  Result<Loaded> restore();

  // The current primary, validated and unchanged since this store last read or wrote it, with
  // its images checked: the source for moving the notebook into an archive.
  Result<std::string> verified_snapshot();

  // Stores an image in D's two asset folders (the second copy first) and returns its metadata.
  Result<assets::AssetMeta> import_asset(std::string_view bytes);

  // Recoverable file names of `dir` (the backup, staging files, kept copies), in byte order.
  static Result<std::vector<std::string>> files(const std::string& dir);

  // Last accepted revision and current session token (empty before the first load).
  std::int64_t revision() const { return revision_; }
  const std::string& session() const { return session_; }

 private:
  // Writes "workspace-v1.json.{kind}.{U}.tmp", flushed, read back, validated and compared.
  Result<std::string> stage(std::string_view text, std::string_view kind) const;
  // Flushes D, then proves the primary holds exactly `text`.
  Status verify_commit(std::string_view text) const;

  std::string path(std::string_view name) const { return join(dir_, name); }

  std::string dir_;
  DocumentRules rules_;
  archive::UniqueFd lock_;                  // invalid until acquire()
  std::string session_;                     // empty before the first load
  std::int64_t revision_ = 0;               // last accepted revision
  std::optional<std::string> last_text_;    // document last read or written; absent when empty
};

}  // namespace velmora::storage
