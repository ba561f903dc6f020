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

#include "archive/files.h"
#include "archive/password.h"
#include "backups/catalog.h"
#include "core/result.h"

namespace velmora::backups {

// What the backend hands to the service for each call.
struct Source {
  std::string path;                  // the archive file
  std::string archive_id;            // the identity stored inside the archive
  archive::SharedPassword key;       // present exactly when the archive is encrypted
  std::optional<std::string> origin; // a requested history (browsing without opening the archive)
};

// An origin's destination and settings, carried to the archive that replaces it in a password
// conversion.
struct Plan {
  std::optional<Destination> destination;
  Settings settings;
};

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
  using Runner = std::function<Status(Service& service, const Source& source, const std::string& origin_id,
                                      std::int64_t started)>;

  // `private_dir` holds the lock file, the catalog and the default "backups" folder; nothing is
  // touched before the first operation.
  Service(std::string private_dir, Runner runner);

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

  // Blocks until no run or verification is in progress.
  void wait_idle();

  // Whether the origin with `origin_id` has a run or verification in progress.
  bool running(const std::string& origin_id);

  // A copy of the catalog as it stands in memory (after initialize()).
  Result<Catalog> catalog();

  // Applies `change` to the origin with `origin_id` and writes the catalog, under the mutex; when
  // the write fails the origin is put back as it was. For a run's bookkeeping.
  Status update_origin(const std::string& origin_id, const std::function<void(Origin&)>& change);

 private:
  struct Inner;
  explicit Service(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace velmora::backups
