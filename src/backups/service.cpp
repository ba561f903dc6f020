/*
 * Keeps an on-disk catalog of backup histories and starts the runs that fill them, one detached
 * thread per run. Public calls take the mutex in the shared Inner state, and the functions ending
 * in _locked expect it to be held. A change goes through initialize_locked, then a lookup that
 * yields an index, then change_locked, which edits memory and calls persist_locked to replace the
 * file. The recorded digest ties memory to the file: it is set on load, compared before each write
 * and moved after each rename. schedule puts an id in the running set, and its worker takes it out
 * once the outcome has been handled.
 */
#include "backups/service.h"
#include "core/utf8.h"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#include "archive/conversion.h"
#include "backups/service_state.h"
#include "core/sha256.h"
#include "core/unique.h"
#include "fs/env.h"

namespace velmora::backups {

using detail::join;
using detail::message;
using detail::os_error;
using detail::read_catalog_file;
using detail::valid_utf8;

namespace detail {

// The GNU strerror_r returns the text, which need not be in buffer, so its return value is passed
// on rather than the array.
Error os_error(int errno_value) {
  char buffer[256];
  return Error::io(errno_value, ::strerror_r(errno_value, buffer, sizeof buffer));
}

// Adds a slash only where one is lacking: "/a" and "/a/" with "b" both give "/a/b". An empty dir
// gives "/b", a path at the root, not a relative one.
std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// Three outcomes matter to callers: an empty optional means no file exists, an OS error means it
// could not be read, and a message error means something is there that cannot be a catalog.
// catalog_unchanged_locked relies on that last distinction.
Result<std::optional<std::string>> read_catalog_file(const std::string& path) {
  fs::Env& env = fs::env();
  const auto meta = env.lstat(path);
  if (!meta.ok()) {
    if (meta.error().code() == ENOENT) return std::optional<std::string>();
    return os_error(meta.error().code());
  }
  if (!meta->is_regular()) return message("Registro backup non leggibile: nessun file viene eliminato");
  // The path can change between lstat and open. O_NOFOLLOW refuses a symlink put there, and
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer.
  auto fd = env.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) return os_error(fd.error().code());
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const auto got = env.read(fd->get(), chunk);
    if (!got.ok()) return os_error(got.error().code());
    if (*got == 0) break;
    bytes.append(chunk, *got);
    // Checked after each chunk, so a huge or still growing file costs at most one chunk of 65536
    // bytes beyond the limit.
    if (bytes.size() > kMaxCatalogBytes) return message("Registro backup troppo grande: file conservato");
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace detail

namespace {

constexpr std::string_view kChangedOutside =
    "Registro backup modificato dall’esterno: operazione fermata, file conservati";
constexpr std::string_view kWaitForRun = "Attendi il completamento del backup";
constexpr std::string_view kProtectedWarning =
    "Storico precedente a una conversione: copie conservate con la password e la cifratura originali; pulizia "
    "automatica disabilitata.";
constexpr std::string_view kInterrupted =
    "Backup interrotto. File incompleti conservati; riprova per creare una nuova copia.";

// Intervals in milliseconds: 24 * 60 * 60 * 1000 = 86,400,000 for a day, and seven times that for
// a week.
constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kWeekMs = 604'800'000;
constexpr std::int64_t kRetryMs = 60'000;

// SHA-256 of the first 16 bytes of an encrypted archive: a fingerprint of its encryption.
Result<std::string> protection_of(const std::string& path) {
  auto fd = fs::env().open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return os_error(fd.error().code());
  char header[16];
  std::size_t have = 0;
  // A read may deliver fewer bytes than asked, so the loop goes on until 16 are there or the file
  // ends. A shorter file is hashed over what it has, without an error.
  while (have < sizeof header) {
    const auto got = fs::env().read(fd->get(), std::span<char>(header + have, sizeof header - have));
    if (!got.ok()) return os_error(got.error().code());
    if (*got == 0) break;
    have += *got;
  }
  return sha256_hex(std::string_view(header, have));
}

}  // namespace

// --- Free functions ------------------------------------------------------------------------------

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::int64_t>(ms) : 0;
}

// For "/a/b" the loop tries "/a", then, when no further slash is found, the whole path.
Status private_dir(const std::string& path) {
  if (path.empty()) return os_error(ENOENT);
  // Each missing component is made owner-only; existing ones are left as they are.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty()) {
      // EEXIST is accepted for a plain file too. A file in the middle makes the next mkdir fail,
      // and one at the end is caught by the directory check after the loop.
      if (auto made = fs::env().mkdir(prefix, 0700); !made.ok() && made.error().code() != EEXIST) {
        return os_error(made.error().code());
      }
    }
    if (slash == std::string::npos) break;
  }
  // stat follows symlinks, so a link to an existing directory is accepted.
  const auto meta = fs::env().stat(path);
  if (!meta.ok()) return os_error(meta.error().code());
  if (!meta->is_directory()) return os_error(ENOTDIR);
  return ok_status();
}

bool run_due(const Origin& origin, bool manual, std::int64_t now) {
  if (manual) return true;
  if (origin.settings.frequency == Frequency::kOff) return false;
  const std::int64_t interval = origin.settings.frequency == Frequency::kWeekly ? kWeekMs : kDayMs;
  // With daily runs, a success 86,399,999 ms ago is not yet due and one millisecond later it is.
  // If the clock was set back, the age is clamped to 0 and the run waits.
  const bool success_old_enough =
      !origin.last_success || std::max<std::int64_t>(0, now - *origin.last_success) >= interval;
  // The delay counts from the start of the failed attempt, not its end, because schedule stores
  // last_attempt before the run. An attempt 59,999 ms ago still blocks. Without a recorded error
  // only the success interval counts.
  const bool retry_allowed = !origin.last_error || !origin.last_attempt || now - *origin.last_attempt >= kRetryMs;
  return success_old_enough && retry_allowed;
}

// Must run before the catalog is used. Until the lock is held, a failure leaves initialized false,
// so the next call starts over; after that, the stored result is returned without touching the
// disk.
Status Service::Inner::initialize_locked() {
  if (initialized) return init_error ? Status(*init_error) : ok_status();
  VL_RETURN_IF_ERROR(private_dir(dir));
  if (!lock.valid()) {
    const std::string lock_path = join(dir, kLockName);
    if (const auto meta = fs::env().lstat(lock_path); meta.ok() && !meta->is_regular()) {
      return message("Lock backup non regolare");
    }
    // The file is only a handle for the lock and nothing is written to it. On an early return the
    // local descriptor is closed; on success it moves into the shared state, which holds it from
    // then on.
    auto fd = fs::env().open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!fd.ok()) return os_error(fd.error().code());
    if (auto locked = fs::env().lock(fd->get()); !locked.ok()) {
      if (locked.error().code() == EWOULDBLOCK) {
        return message("Backup gestiti da un’altra istanza: chiudila prima di riprovare");
      }
      return os_error(locked.error().code());
    }
    lock = std::move(fd).value();
  }
  // From here on a failure is about the catalog itself and is remembered: it will not mend
  // itself, and the file must stay exactly as it is.
  initialized = true;
  Status loaded = load_catalog_locked();
  if (!loaded.ok()) init_error = loaded.error();
  return loaded;
}

Status Service::Inner::load_catalog_locked() {
  VL_ASSIGN_OR_RETURN(const std::optional<std::string> bytes, read_catalog_file(catalog_path()));
  // No file is a normal first start: the catalog stays empty and digest stays unset, which
  // persist_locked later reads as "there must still be no file".
  if (!bytes) return ok_status();
  VL_ASSIGN_OR_RETURN(Catalog loaded, parse_catalog(*bytes));
  // The digest covers the bytes as read, not a fresh serialization, since later checks hash the
  // file's raw bytes. It is set only after parsing succeeded.
  digest = sha256_hex(*bytes);
  catalog = std::move(loaded);
  // A run cut short by the end of the process left its copy named in `pending`.
  for (Origin& origin : catalog.origins) {
    // An error already recorded is more specific and is kept. The text is set in memory here and
    // reaches the file with the next successful write.
    if (origin.pending && !origin.last_error) origin.last_error = std::string(kInterrupted);
  }
  return ok_status();
}

// Replaces the catalog in a fixed order: check the old file, write and flush a staging file,
// rename it over the catalog, record the digest, flush the folder. A failure before the rename
// leaves the old catalog and the old digest in place.
Status Service::Inner::persist_locked() {
  const std::string path = catalog_path();
  VL_ASSIGN_OR_RETURN(const bool unchanged, catalog_unchanged_locked());
  if (!unchanged) return message(kChangedOutside);

  VL_ASSIGN_OR_RETURN(const std::string text, serialize(catalog));
  if (text.size() > kMaxCatalogBytes) return message("Registro backup pieno: conserva i file e disattiva la pulizia");

  // Staged in the catalog's own folder because rename replaces a file atomically only within one
  // filesystem.
  const std::string staging = join(dir, "backup-state-v1." + unique() + ".tmp");
  VL_ASSIGN_OR_RETURN(archive::UniqueFd fd, archive::exclusive_file(staging));
  // A catalog text that never replaced the catalog is worth nothing: failing writes must not
  // leave one more file behind each time.
  archive::StagedFile staged(staging);
  VL_RETURN_IF_ERROR(archive::write_all(fd.get(), text));
  // The content is flushed before the rename; otherwise a power loss could leave the catalog's
  // name on an empty or partial file.
  if (auto synced = fs::env().sync(fd.get()); !synced.ok()) return os_error(synced.error().code());
  VL_RETURN_IF_ERROR(fd.close());
  if (auto renamed = fs::env().rename(staging, path); !renamed.ok()) return os_error(renamed.error().code());
  staged.keep();
  // The new text is in place from here on, flushed or not: recording its digest keeps the next
  // write from mistaking our own file for someone else's.
  digest = sha256_hex(text);
  // A failure here is reported although the new text is already in place. change_locked recognises
  // this case by the moved digest.
  return archive::sync_dir(dir);
}

Result<bool> Service::Inner::catalog_unchanged_locked() const {
  const Result<std::optional<std::string>> on_disk = read_catalog_file(catalog_path());
  if (!on_disk.ok()) {
    // A file that grew past the limit, or is no longer a regular file, cannot be the one we wrote.
    if (on_disk.error().is_message()) return false;
    // A real I/O error says nothing about who wrote the file, so it is passed on as itself rather
    // than reported as an outside change.
    return on_disk.error();
  }
  // Presence must agree first: a catalog that appeared or vanished since the last load or write
  // counts as changed. Hashes are compared only when both a file and a digest exist.
  return on_disk->has_value() == digest.has_value() && (!digest || sha256_hex(**on_disk) == *digest);
}

std::optional<std::size_t> Service::Inner::find_locked(const std::string& origin_id) const {
  for (std::size_t i = 0; i < catalog.origins.size(); ++i) {
    if (catalog.origins[i].id == origin_id) return i;
  }
  return std::nullopt;
}

// Returns an index into catalog.origins, to be used while the mutex is still held. For an archive
// without a matching history it adds one and writes it at once.
Result<std::size_t> Service::Inner::origin_locked(const Source& source) {
  VL_RETURN_IF_ERROR(initialize_locked());
  if (source.origin) {
    for (std::size_t i = 0; i < catalog.origins.size(); ++i) {
      const Origin& origin = catalog.origins[i];
      // A requested history must match by id, archive id and path together. It is never created,
      // so a stale request gets an error and not an empty new history.
      if (origin.id == *source.origin && origin.archive_id == source.archive_id && origin.source == source.path) {
        return i;
      }
    }
    return message("Cronologia non registrata");
  }

  VL_ASSIGN_OR_RETURN(const Identity id, identity(source.path));
  std::string protection = "plain";
  if (source.key) {
    VL_ASSIGN_OR_RETURN(protection, protection_of(source.path));
  }
  for (std::size_t i = 0; i < catalog.origins.size(); ++i) {
    const Origin& origin = catalog.origins[i];
    // All four must match, so one path can own several histories. Encrypting a plain archive, for
    // example, changes protection from "plain" to a hash and so leads to a new origin. An origin
    // without a recorded identity never matches here.
    if (origin.source == source.path && origin.source_identity && *origin.source_identity == id &&
        origin.archive_id == source.archive_id && origin.protection == protection) {
      return i;
    }
  }

  Origin created;
  created.id = unique();
  created.source = source.path;
  created.source_identity = id;
  created.archive_id = source.archive_id;
  created.protection = std::move(protection);
  catalog.origins.push_back(std::move(created));
  if (Status written = persist_locked(); !written.ok()) {
    catalog.origins.pop_back();
    return std::move(written).error();
  }
  return catalog.origins.size() - 1;
}

// The edit is made in memory first because persist_locked serializes the whole catalog. index must
// be valid, and change runs under the mutex, so it must not call Service methods, which would lock
// it again.
Status Service::Inner::change_locked(std::size_t index, const std::function<void(Origin&)>& change) {
  const Origin before = catalog.origins[index];
  const auto digest_before = digest;
  change(catalog.origins[index]);
  Status written = persist_locked();
  // A moved digest means the new text replaced the file before the failure (its folder could not
  // be flushed): memory keeps what the file holds, or the next write would silently undo it.
  if (!written.ok() && digest == digest_before) catalog.origins[index] = before;
  return written;
}

// --- Service -------------------------------------------------------------------------------------

Service::Service(std::string private_dir, Runner runner, Copier copier) {
  if (!runner) {
    // The default runner uses the service it is handed rather than capturing this, because the
    // handle that was constructed here may be gone while the run works.
    runner = [](Service& service, const Source& source, const std::string& origin_id, std::int64_t started) {
      return service.run(source, origin_id, started);
    };
  }
  // Must be evaluated before the default is filled in, since afterwards copier is set in both
  // cases.
  const bool archive_layer_copy = !copier;
  if (archive_layer_copy) {
    copier = [](const std::string& source, const std::string& destination, const archive::Password* password,
                const std::string& expected_id) -> Status {
      VL_RETURN_IF_ERROR(archive::history_snapshot(source, destination, password, expected_id));
      return ok_status();
    };
  }
  inner_ = std::make_shared<Inner>(std::move(private_dir), std::move(runner), std::move(copier), archive_layer_copy);
}

const std::string& Service::private_directory() const { return inner_->dir; }

std::string Service::default_folder() const { return join(inner_->dir, kDefaultFolderName); }

Status Service::initialize() {
  std::lock_guard lock(inner_->mutex);
  return inner_->initialize_locked();
}

Result<Origin> Service::origin(const Source& source) {
  std::lock_guard lock(inner_->mutex);
  VL_ASSIGN_OR_RETURN(const std::size_t index, inner_->origin_locked(source));
  // The origin is copied out under the mutex, so the caller's value does not follow later changes.
  return inner_->catalog.origins[index];
}

Status Service::configure(const Source& source, const Settings& settings) {
  if (settings.retention < kMinRetention || settings.retention > kMaxRetention) {
    return message("Conservazione consentita: da 1 a 1000 copie");
  }
  std::lock_guard lock(inner_->mutex);
  // The lookup may register a new origin even if a check below then refuses the settings.
  VL_ASSIGN_OR_RETURN(const std::size_t index, inner_->origin_locked(source));
  const Origin& origin = inner_->catalog.origins[index];
  if (origin.protected_history && settings.cleanup) {
    return message("Storico precedente a una conversione: pulizia automatica non consentita");
  }
  if (inner_->running.contains(origin.id)) return message(kWaitForRun);
  return inner_->change_locked(index, [&](Origin& o) { o.settings = settings; });
}

Status Service::destination(const Source& source, const std::optional<std::string>& folder) {
  std::lock_guard lock(inner_->mutex);
  // Initialized before the folder is examined, so a catalog problem is reported ahead of any
  // complaint about the folder.
  VL_RETURN_IF_ERROR(inner_->initialize_locked());
  std::optional<Destination> chosen;
  if (folder) {
    // The resolved path is stored, so the choice does not depend on the working directory or on
    // links being redirected later. The identity taken below is recorded with it.
    const auto resolved = fs::env().canonical(*folder);
    if (!resolved.ok()) return message("Cartella backup non disponibile");
    const std::string base = *resolved;
    // The catalog is JSON text: a folder whose name is not UTF-8 cannot be recorded faithfully.
    if (!valid_utf8(base)) return message("Cartella backup non disponibile");
    if (const auto meta = fs::env().stat(base); !meta.ok() || !meta->is_directory()) {
      return message("Scegli una cartella esistente");
    }
    VL_ASSIGN_OR_RETURN(const Identity id, identity(base));
    chosen = Destination{base, id};
  }
  VL_ASSIGN_OR_RETURN(const std::size_t index, inner_->origin_locked(source));
  if (inner_->running.contains(inner_->catalog.origins[index].id)) return message(kWaitForRun);
  return inner_->change_locked(index, [&](Origin& o) { o.destination = chosen; });
}

// Unlike configure, this does not refuse while a run is active: it writes the mark first, then
// waits. A run still in progress can therefore already find cleanup turned off.
Result<Plan> Service::protect_history(const Source& source) {
  std::unique_lock lock(inner_->mutex);
  VL_ASSIGN_OR_RETURN(const std::size_t index, inner_->origin_locked(source));
  VL_RETURN_IF_ERROR(inner_->change_locked(index, [](Origin& o) {
    o.protected_history = true;
    o.settings.cleanup = false;
    o.cleanup_warning = std::string(kProtectedWarning);
  }));
  const Origin& origin = inner_->catalog.origins[index];
  // Copied before the wait, which releases the mutex: another thread may then add an origin and
  // move the vector's elements, leaving the reference dangling.
  Plan plan{origin.destination, origin.settings};
  // Waits for the runs of all origins, not just this one.
  inner_->idle.wait(lock, [this] { return inner_->running.empty(); });
  return plan;
}

Status Service::install_plan(const Source& source, const Plan& plan) {
  std::lock_guard lock(inner_->mutex);
  VL_ASSIGN_OR_RETURN(const std::size_t index, inner_->origin_locked(source));
  return inner_->change_locked(index, [&](Origin& o) {
    o.settings = plan.settings;
    // Cleanup is forced off here whatever the plan says. protected_history is not touched.
    o.settings.cleanup = false;
    o.destination = plan.destination;
  });
}

// Holds the mutex from the checks to the return, so two calls cannot both start the same origin,
// and a worker's first locking call waits until this one is done.
Result<bool> Service::schedule(const Source& source, bool manual, std::int64_t now) {
  if (source.origin) return message("Apri e sblocca l’archivio prima di creare nuovi backup");
  std::lock_guard lock(inner_->mutex);
  VL_ASSIGN_OR_RETURN(const std::size_t index, inner_->origin_locked(source));
  // The id is copied because the worker needs it after the mutex is released, when indexes and
  // references into the catalog may no longer hold.
  const std::string id = inner_->catalog.origins[index].id;
  if (inner_->running.contains(id)) return false;
  if (!run_due(inner_->catalog.origins[index], manual, now)) return false;
  // The attempt is on disk before a thread exists; if this write fails, nothing starts. Clearing
  // last_error means an error seen later belongs to this run.
  VL_RETURN_IF_ERROR(inner_->change_locked(index, [&](Origin& o) {
    o.last_attempt = now;
    o.last_error.reset();
  }));

  inner_->running.insert(id);
  try {
    // The worker captures the shared state by value, so it outlives every Service handle if need
    // be. It is detached, so wait_idle and the running set are the means to wait for it.
    std::thread worker([inner = inner_, source, id, now] {
      ::pthread_setname_np(::pthread_self(), "velmora-backup");
      Service handle(inner);
      Status result;
      // An exception leaving a thread function would end the process, so each one is turned into a
      // failed result.
      try {
        result = inner->runner(handle, source, id, now);
      } catch (const std::exception& e) {
        result = Error::message(e.what());
      } catch (...) {
        result = message("Worker backup interrotto");
      }
      {
        std::lock_guard done(inner->mutex);
        // Looked up again by id, since the catalog was open to other threads during the run.
        if (const auto at = inner->find_locked(id)) {
          Origin& origin = inner->catalog.origins[*at];
          if (!result.ok()) origin.last_error = result.error().text();
          // The write is attempted after a success as well. If it fails, its error replaces the
          // run's own in memory.
          if (Status written = inner->persist_locked(); !written.ok()) origin.last_error = written.error().text();
        }
        // Erased only after the write attempt and under the same lock, so whoever sees the set
        // empty also sees the outcome.
        inner->running.erase(id);
      }
      inner->idle.notify_all();
    });
    worker.detach();
  } catch (const std::system_error&) {
    // No worker exists to remove the id, so it is removed here; otherwise the origin would count
    // as running forever and wait_idle would never return. last_attempt stays set, so automatic
    // retries wait out the minute.
    inner_->running.erase(id);
    Origin& origin = inner_->catalog.origins[index];
    origin.last_error = "Impossibile avviare il worker backup; riprova";
    (void)inner_->persist_locked();
    inner_->idle.notify_all();
    return message("Worker backup non disponibile");
  }
  return true;
}

// Describes one moment only: another schedule call can start a run as soon as this returns.
void Service::wait_idle() {
  std::unique_lock lock(inner_->mutex);
  inner_->idle.wait(lock, [this] { return inner_->running.empty(); });
}

bool Service::running(const std::string& origin_id) {
  std::lock_guard lock(inner_->mutex);
  return inner_->running.contains(origin_id);
}

Result<Catalog> Service::catalog() {
  std::lock_guard lock(inner_->mutex);
  VL_RETURN_IF_ERROR(inner_->initialize_locked());
  // Returns a full copy, so the caller can read it without the mutex while runs go on changing the
  // original.
  return inner_->catalog;
}

Status Service::update_origin(const std::string& origin_id, const std::function<void(Origin&)>& change) {
  std::lock_guard lock(inner_->mutex);
  VL_RETURN_IF_ERROR(inner_->initialize_locked());
  // An unknown id is an error here, and no origin is created, unlike the calls that take a Source.
  const auto index = inner_->find_locked(origin_id);
  if (!index) return message("Origine backup assente");
  return inner_->change_locked(*index, change);
}

}  // namespace velmora::backups
