// The backup service: one per process. It keeps the catalog of every archive history it has seen
// (origins with their settings, destination and receipts), decides when a run is due and starts
// runs on their own threads, and carries a history's plan across a password conversion.
//
// Design:
//   - The catalog is read once, at the first operation (initialize), and written whole, at once,
//     after every change, always under the service mutex.
//   - "backup-state-v1.lock" in the private directory is locked exclusively for the life of the
//     process, so only one process ever uses the catalog.
//   - A write first proves that the file on disk is still the one last read or written (its
//     SHA-256 equals the recorded digest, or both are absent). A catalog changed by anyone else
//     is never overwritten. A catalog that cannot be read, is of another version or is invalid is
//     never overwritten either: every operation answers its message until the process restarts.
//   - A change whose write fails is undone in memory, so memory and file agree.
//   - The running set holds the origins with a run or verification in progress; settings and
//     destination changes of such an origin are refused, nothing is queued. The condition
//     variable is signalled whenever an id leaves the set; exit and protect_history wait on it.
//
// Thread rules: every member function may be called from any thread. Service is a handle: copies
// share one state, which a run thread keeps alive while it works. The mutex is never held while
// a run performs its file work, nor while waiting for the running set to empty.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/files.h"
#include "archive/password.h"
#include "backups/catalog.h"
#include "core/canonical_json.h"
#include "core/result.h"

namespace velmora::backups {

// What the backend hands to the service for each call.
struct Source {
  std::string path;                   // the archive file
  std::string archive_id;             // the identity stored inside the archive
  archive::SharedPassword key;        // present exactly when the archive is encrypted
  std::optional<std::string> origin;  // a requested history (browsing without opening the archive)
};

// An origin's destination and settings, carried to the archive that replaces it in a password
// conversion.
struct Plan {
  std::optional<Destination> destination;
  Settings settings;
};

// The state of a recorded copy as the status report shows it, from file metadata alone.
enum class CopyState {
  kVerifiedAtRecordedTime,  // size, modification time and identity equal the receipt's stamp
  kChanged,                 // stamped, but different from the receipt's stamp
  kMissing,                 // nothing at the path
  kUnavailable,             // something there that cannot be stamped
};

// "verified-at-recorded-time", "changed", "missing", "unavailable".
std::string_view copy_state_name(CopyState state);

// One copy in the status report.
struct Entry {
  std::string id;
  std::string path;
  std::string archive_id;  // the origin's
  std::int64_t created_at = 0;
  std::int64_t verified_at = 0;
  std::uint64_t bytes = 0;
  bool encrypted = false;
  CopyState state = CopyState::kMissing;
};

// An origin as the history selector lists it.
struct HistoryOrigin {
  std::string id;
  std::string path;  // the origin's source
  std::string archive_id;
};

// What the editor's backup panel shows for one history.
struct StatusReport {
  Settings settings;
  std::string destination;          // the chosen folder, or the default folder
  std::optional<bool> same_volume;  // archive file and backup folder on one device
  bool running = false;
  std::optional<std::int64_t> last_success;
  std::optional<std::int64_t> last_attempt;
  std::optional<std::string> error;
  std::optional<std::string> cleanup_warning;
  std::vector<Entry> entries;  // newest first
  std::string archive_id;
  std::string source_id;
  std::string source_path;
  std::vector<HistoryOrigin> origins;  // catalog order
};

// A command's answer: its members stay in the order the command table lists them (stored and
// digested JSON, the catalog included, is written by its own rules).
using Answer = nlohmann::ordered_json;

// The report as the `backup_status` command answers it, members in the listed order (paths that
// are not UTF-8 shown with replacement characters).
Answer to_json(const StatusReport& report);

// Milliseconds since the Unix epoch (0 if the clock is earlier).
std::int64_t now_ms();

// Creates `path` and its missing parents with permission bits 0700.
Status private_dir(const std::string& path);

// Whether an origin's next run is due at `now` (ms): always for a manual request; never with
// frequency "off"; otherwise when the last success is a day ("daily") or a week ("weekly") old or
// missing, and a failed last attempt is at least a minute old.
bool run_due(const Origin& origin, bool manual, std::int64_t now);

class Service {
 public:
  // The run of one origin, performed on its own "velmora-backup" thread. It receives the service
  // (for its bookkeeping), the Source, the origin id and the start time; its failure text becomes
  // the origin's `lastError`.
  using Runner =
      std::function<Status(Service& service, const Source& source, const std::string& origin_id, std::int64_t started)>;

  // Writes a proven copy of the archive file `source` into the new file `destination`, keeping
  // its encryption (`password`) and refusing a copy of another archive than `expected_id`. The
  // archive layer's history copy; tests put a failing or damaging copy in its place.
  using Copier = std::function<Status(const std::string& source, const std::string& destination,
                                      const archive::Password* password, const std::string& expected_id)>;

  // `private_dir` holds the lock file, the catalog and the default "backups" folder; nothing is
  // touched before the first operation. Without a runner a started run is run(); without a
  // copier a run copies with the archive layer's history copy.
  explicit Service(std::string private_dir, Runner runner = nullptr, Copier copier = nullptr);

  const std::string& private_directory() const;
  // private directory + "/backups".
  std::string default_folder() const;

  // Loads the catalog once. A failure before the lock is held (creating the directory, taking the
  // lock) is retried by the next call; any later failure is remembered and answered again.
  Status initialize();

  // The origin of `source`, created (and written) when the archive has not been seen before; with
  // a requested history, that history or "Cronologia non registrata".
  Result<Origin> origin(const Source& source);

  // Replaces the origin's settings. "Conservazione consentita: da 1 a 1000 copie",
  // "Storico precedente a una conversione: pulizia automatica non consentita",
  // "Attendi il completamento del backup".
  Status configure(const Source& source, const Settings& settings);

  // Chooses a backup folder (canonicalised, a directory, its identity recorded), or the default
  // folder for nullopt. "Cartella backup non disponibile", "Scegli una cartella esistente",
  // "Attendi il completamento del backup".
  Status destination(const Source& source, const std::optional<std::string>& folder);

  // Before a password conversion: marks the history protected (cleanup off, with a warning),
  // writes the catalog, waits until no run or verification is in progress, returns the plan.
  Result<Plan> protect_history(const Source& source);

  // After the conversion, on the new archive: its origin takes the plan, cleanup off.
  Status install_plan(const Source& source, const Plan& plan);

  // Starts a run when one is due at `now` (ms): true when started, false when none was due or one
  // is already running. A requested history never runs ("Apri e sblocca l’archivio prima di
  // creare nuovi backup").
  Result<bool> schedule(const Source& source, bool manual, std::int64_t now);

  // One backup run of origin `origin_id` started at `started` (ms): a new copy in a fresh copy
  // folder, proven (the archive layer's checks, the same content as the archive when nobody
  // saved meanwhile), published without replacing anything, recorded with its receipt, then
  // the cleanup. The failure text is the run's outcome; files already written stay where they
  // are, and a copy that was not recorded is never published under "backup.velmoranotes".
  // Called on the run's own thread; tests call it directly.
  Status run(const Source& source, const std::string& origin_id, std::int64_t started);

  // The ownership proof of a recorded copy: an absolute path inside this installation's folder
  // layout, named by a receipt the catalog holds, and unchanged().
  Status owned(const Receipt& receipt);
  // The copy's folder, metadata and content still match the receipt.
  Status unchanged(const Receipt& receipt);

  // Deep verification of the copy `receipt_id` of the Source's history, and with `restore_to`
  // its restore into that new file (the answer is then its path). The copy and the archive are
  // never modified. `password` is needed for an encrypted copy and may be an older password.
  Result<std::optional<std::string>> verify(const Source& source, const std::string& receipt_id,
                                            const archive::SharedPassword& password,
                                            const std::optional<std::string>& restore_to);

  // The status report of the Source's history. Reads metadata only, never a copy's content.
  Result<StatusReport> status(const Source& source);

  // A Source for browsing a recorded history without opening its archive: by origin id, or by
  // archive path (the history with the latest success). "Nessuna cronologia gestita per questo
  // archivio. Apri un archivio o una copia portabile."
  Result<Source> history_source(const std::string& origin_id);
  Result<Source> history_source_for_path(const std::string& archive_path);

  // Deletes copies of `origin_id` beyond its retention when cleanup is on, each only after every
  // proof; answers the text of the first problem (nothing more is deleted then), or nullopt.
  // `source` gives the current key and archive identity for the deep checks.
  std::optional<std::string> rotate(const std::string& origin_id, const Source& source);

  // Blocks until no run or verification is in progress.
  void wait_idle();

  // Whether the origin with `origin_id` has a run or verification in progress.
  bool running(const std::string& origin_id);

  // A copy of the catalog as it stands in memory (after initialize()).
  Result<Catalog> catalog();

  // Applies `change` to the origin with `origin_id` and writes the catalog, under the mutex; when
  // the write fails before the new text replaced the file, the origin is put back as it was. For
  // a run's bookkeeping.
  Status update_origin(const std::string& origin_id, const std::function<void(Origin&)>& change);
  // Whether the catalog in memory holds the receipt `receipt_id` of `origin_id`.
  bool receipt_recorded(const std::string& origin_id, const std::string& receipt_id);

 private:
  struct Inner;
  explicit Service(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace velmora::backups
