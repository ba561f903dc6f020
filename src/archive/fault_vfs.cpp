/*
 * Wraps the SQLite VFS that was the default at install time, so that each database file is a pair:
 * our handle in front, the base VFS's handle behind it. Writes, syncs and truncations go through
 * decide(), which counts them and compares them with the plan; the other calls are handed on or
 * answered here. Before bytes change, remember() stores the old ones by path, a successful sync or
 * a deletion discards them through forget(), and a power cut plays them back. The plan, counters
 * and stored bytes share one mutex, while the base VFS pointer is set once, before registration.
 */
#include "archive/fault_vfs.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fs/env.h"

namespace velmora::archive::fault_vfs {
namespace {

// What a file looked like at its last sync: the writes since then, each with the bytes it
// replaced, and the length it had.
struct Unsynced {
  // Taken when the first write or truncation after a sync creates the record; later ones leave it
  // alone.
  std::int64_t synced_size = 0;
  std::vector<std::pair<std::int64_t, std::string>> replaced;  // in the order written
};

struct State {
  std::mutex mutex;
  Plan plan;
  // Indexed by the numeric value of Call, so the size must match that enum.
  std::uint64_t counts[3] = {0, 0, 0};
  std::uint64_t failures = 0;
  // Keyed by path rather than by handle, so a record outlives the closing of its file and can
  // still be undone afterwards.
  std::map<std::string, Unsynced> unsynced;  // by path
  void (*power_cut_hook)() = nullptr;
};

State& state() {
  static State instance;
  return instance;
}

// Read without the mutex: install() sets it before SQLite can reach any function of this VFS.
sqlite3_vfs* base_vfs = nullptr;

struct FaultFile {
  // Must stay the first member: SQLite passes sqlite3_file pointers, and the casts back to
  // FaultFile rely on both having the same address.
  sqlite3_file base;     // pMethods: ours, or null when the real open failed
  sqlite3_file* real;    // the base VFS's file, stored right after this struct
  const char* path;      // null for a temporary file without a name
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

// Counts a call and says what the plan wants done with it.
enum class Verdict { kPass, kFail, kCrashAfter };
// The count goes up before the comparison, so the first call is number 1 and a plan with nth 0
// matches no single call. With nth 3 and kFail, calls 1 and 2 pass and 3 fails; 4 passes again
// unless the plan is sticky. `code` is written only for kFail.
Verdict decide(Call call, int* code) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  const std::uint64_t n = ++s.counts[static_cast<int>(call)];
  const Plan& plan = s.plan;
  if (plan.action == Plan::Action::kNone || plan.call != call) return Verdict::kPass;
  if (plan.action == Plan::Action::kFail && (n == plan.nth || (plan.sticky && n > plan.nth))) {
    ++s.failures;
    *code = plan.code;
    return Verdict::kFail;
  }
  if (plan.action == Plan::Action::kCrash && n == plan.nth) return Verdict::kCrashAfter;
  return Verdict::kPass;
}

// The caller holds the mutex. Files are reopened by path and written with plain system calls, so
// the undo is neither counted nor faulted and does not try to take the mutex again.
void drop_unsynced_locked(State& s) {
  for (auto& [path, record] : s.unsynced) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) continue;  // deleted since: deletion is durable
    // Newest first, because writes may overlap. If a page went from A to B to C, the record holds
    // A, then B; playing back B and then A ends at A, whereas the other order would leave B.
    for (auto it = record.replaced.rbegin(); it != record.replaced.rend(); ++it) {
      (void)::pwrite(fd, it->second.data(), it->second.size(), it->first);
    }
    (void)::ftruncate(fd, record.synced_size);
    ::close(fd);
  }
  s.unsynced.clear();
}

[[noreturn]] void crash() {
  State& s = state();
  void (*hook)() = nullptr;
  {
    // The lock ends with this block, before the hook runs: the mutex is not recursive, so a hook
    // calling back into this module would otherwise deadlock.
    std::lock_guard lock(s.mutex);
    if (s.plan.power_cut) {
      drop_unsynced_locked(s);
      hook = s.power_cut_hook;
    }
  }
  if (hook != nullptr) hook();
  ::kill(::getpid(), SIGKILL);
  // Keeps the noreturn promise until the signal takes effect.
  for (;;) ::pause();
}

// Keeps what a write or truncation of `file` is about to replace, for a later power cut.
void remember(sqlite3_file* file, std::int64_t offset, std::int64_t length) {
  const char* path = reinterpret_cast<FaultFile*>(file)->path;
  // Records are found by path, so a nameless temporary file has nothing to be stored under.
  if (path == nullptr) return;
  sqlite3_file* real = real_of(file);
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The record is made even when no old bytes need saving, because a write that only appends must
  // still be cut back to the earlier length.
  auto [record, fresh] = s.unsynced.try_emplace(path);
  if (fresh) record->second.synced_size = size;
  // Only bytes that exist can be replaced. With a size of 4096, a write of 200 bytes at 4000 ends
  // at 4096 here, so 96 bytes are saved; the other 104 vanish when the undo cuts the file to its
  // synced size.
  const std::int64_t end = std::min<std::int64_t>(offset + length, size);
  if (end <= offset) return;
  std::string old(static_cast<std::size_t>(end - offset), '\0');
  // Reads through the base VFS's own methods, which do not come back to this module and its held
  // mutex.
  if (real->pMethods->xRead(real, old.data(), static_cast<int>(old.size()), offset) != SQLITE_OK) return;
  record->second.replaced.emplace_back(offset, std::move(old));
}

void forget(const char* path) {
  if (path == nullptr) return;
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.unsynced.erase(path);
}

int file_close(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  // A base file without methods was never opened, so there is nothing to close. Its unsynced
  // record, if the path has one, is kept.
  return real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
}
int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xRead(real, buffer, amount, offset);
}
// The program's Env may fail a database write or sync as well (a FaultEnv in the tests counts
// them with its own calls); the real file system admits every call.
int env_refusal(fs::Op op, sqlite3_file* file, int io_code) {
  const char* path = reinterpret_cast<FaultFile*>(file)->path;
  const Status admitted = fs::env().admit(op, path != nullptr ? path : "");
  if (admitted.ok()) return SQLITE_OK;
  return admitted.error().code() == ENOSPC ? SQLITE_FULL : io_code;
}

int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  // A write refused here returns before decide(), so it neither raises the plan's counter nor uses
  // up its Nth call.
  if (const int refused = env_refusal(fs::Op::kWrite, file, SQLITE_IOERR_WRITE)) return refused;
  int code = SQLITE_OK;
  const Verdict verdict = decide(Call::kWrite, &code);
  if (verdict == Verdict::kFail) return code;
  // Must come before xWrite, while the old bytes can still be read from the file.
  remember(file, offset, amount);
  sqlite3_file* real = real_of(file);
  const int rc = real->pMethods->xWrite(real, buffer, amount, offset);
  if (verdict == Verdict::kCrashAfter) crash();
  return rc;
}
int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  int code = SQLITE_OK;
  const Verdict verdict = decide(Call::kTruncate, &code);
  if (verdict == Verdict::kFail) return code;
  sqlite3_file* real = real_of(file);
  sqlite3_int64 now = 0;
  // Shrinking from 8192 to 4096 bytes saves the 4096 bytes from offset 4096 on, which the undo
  // writes back, making the file long again.
  if (real->pMethods->xFileSize(real, &now) == SQLITE_OK && now > size) remember(file, size, now - size);
  const int rc = real->pMethods->xTruncate(real, size);
  if (verdict == Verdict::kCrashAfter) crash();
  return rc;
}
int file_sync(sqlite3_file* file, int flags) {
  if (const int refused = env_refusal(fs::Op::kSync, file, SQLITE_IOERR_FSYNC)) return refused;
  int code = SQLITE_OK;
  const Verdict verdict = decide(Call::kSync, &code);
  if (verdict == Verdict::kFail) return code;
  sqlite3_file* real = real_of(file);
  const int rc = real->pMethods->xSync(real, flags);
  // Comes before the crash check, so a power cut after this sync keeps what the sync covered. A
  // failed sync keeps the record, and its writes can still be undone.
  if (rc == SQLITE_OK) forget(reinterpret_cast<FaultFile*>(file)->path);
  if (verdict == Verdict::kCrashAfter) crash();
  return rc;
}
int file_size(sqlite3_file* file, sqlite3_int64* size) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileSize(real, size);
}
int file_lock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xLock(real, level);
}
int file_unlock(sqlite3_file* file, int level) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xUnlock(real, level);
}
int file_check_reserved(sqlite3_file* file, int* out) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xCheckReservedLock(real, out);
}
int file_control(sqlite3_file* file, int op, void* arg) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xFileControl(real, op, arg);
}
int file_sector_size(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xSectorSize(real);
}
int file_device(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  return real->pMethods->xDeviceCharacteristics(real);
}
// Shared memory is the real file's: a WAL archive met on opening (one this program did not write)
// must still be readable and brought back to a rollback journal, and the shared index is no
// durable data. The WAL itself is written through xWrite, so it is counted and faulted like any
// file. Memory maps stay refused, so every page goes through xRead and xWrite.
int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = real_of(file);
  // The version is tested first because a version 1 method table ends before the shared memory
  // members, and reading them would go past it.
  if (real->pMethods->iVersion < 2 || real->pMethods->xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
  return real->pMethods->xShmMap(real, region, size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  sqlite3_file* real = real_of(file);
  if (real->pMethods->iVersion < 2 || real->pMethods->xShmLock == nullptr) return SQLITE_IOERR_SHMLOCK;
  return real->pMethods->xShmLock(real, offset, count, flags);
}
void file_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = real_of(file);
  if (real->pMethods->iVersion >= 2 && real->pMethods->xShmBarrier != nullptr) real->pMethods->xShmBarrier(real);
}
int file_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* real = real_of(file);
  // Reports success because without these methods nothing could have been mapped.
  if (real->pMethods->iVersion < 2 || real->pMethods->xShmUnmap == nullptr) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, remove);
}
// A null pointer with SQLITE_OK tells SQLite that no mapping is available, and it falls back to
// xRead.
int file_fetch(sqlite3_file*, sqlite3_int64, int, void** out) {
  *out = nullptr;
  return SQLITE_OK;
}
int file_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

// Filled by position, so the order must follow sqlite3_io_methods. Version 3 is what makes SQLite
// look at the fetch pair at the end.
const sqlite3_io_methods kMethods = {
    3,           file_close,          file_read,     file_write,       file_truncate,   file_sync,
    file_size,   file_lock,           file_unlock,   file_check_reserved, file_control, file_sector_size,
    file_device, file_shm_map,        file_shm_lock, file_shm_barrier, file_shm_unmap,  file_fetch,
    file_unfetch,
};

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* fault = reinterpret_cast<FaultFile*>(file);
  // SQLite calls xClose only when pMethods is set, even after a failed open. It therefore starts
  // null and is set below exactly when the base file has methods and needs closing.
  fault->base.pMethods = nullptr;
  fault->real = reinterpret_cast<sqlite3_file*>(fault + 1);
  // Keeps the pointer without copying; SQLite keeps the name valid until the file is closed.
  fault->path = name;
  const int rc = base_vfs->xOpen(base_vfs, name, fault->real, flags, out_flags);
  if (fault->real->pMethods != nullptr) fault->base.pMethods = &kMethods;
  return rc;
}
int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // Without this, a new file created at the same path could later be overwritten with the deleted
  // one's old bytes.
  forget(name);
  return base_vfs->xDelete(base_vfs, name, sync_dir);
}
// Like the other forwarders, passes base_vfs in place of the VFS it was called with, since the
// base's functions may keep data of their own in that object.
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) { return base_vfs->xAccess(base_vfs, name, flags, out); }
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { base_vfs->xDlError(base_vfs, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base_vfs->xDlSym(base_vfs, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { base_vfs->xDlClose(base_vfs, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return base_vfs->xRandomness(base_vfs, size, out); }
int vfs_sleep(sqlite3_vfs*, int microseconds) { return base_vfs->xSleep(base_vfs, microseconds); }
int vfs_current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int vfs_last_error(sqlite3_vfs*, int size, char* out) { return base_vfs->xGetLastError(base_vfs, size, out); }
int vfs_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }

// Static because SQLite keeps the pointer after registration; members not set in install() stay
// zero.
sqlite3_vfs fault_vfs_object;

}  // namespace

Status install() {
  static std::once_flag once;
  // Static so that later calls, which skip the block below, report the first attempt's result.
  static int rc = SQLITE_OK;
  std::call_once(once, [] {
    rc = sqlite3_initialize();
    if (rc != SQLITE_OK) return;
    // Must run before the registration below: afterwards the default would be this VFS, and
    // forwarding would call itself forever.
    base_vfs = sqlite3_vfs_find(nullptr);
    if (base_vfs == nullptr) {
      rc = SQLITE_ERROR;
      return;
    }
    sqlite3_vfs& vfs = fault_vfs_object;
    vfs.iVersion = 2;
    // SQLite allocates this much per file, which gives room for our struct and the base file that
    // vfs_open places right behind it.
    vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + base_vfs->szOsFile;
    vfs.mxPathname = base_vfs->mxPathname;
    vfs.zName = "velmora-fault";
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    vfs.xDlOpen = vfs_dl_open;
    vfs.xDlError = vfs_dl_error;
    vfs.xDlSym = vfs_dl_sym;
    vfs.xDlClose = vfs_dl_close;
    vfs.xRandomness = vfs_randomness;
    vfs.xSleep = vfs_sleep;
    vfs.xCurrentTime = vfs_current_time;
    vfs.xGetLastError = vfs_last_error;
    vfs.xCurrentTimeInt64 = vfs_current_time64;
    // The 1 makes it the default.
    rc = sqlite3_vfs_register(&vfs, 1);
  });
  if (rc != SQLITE_OK) return Error::sqlite(rc, "VFS di prova non installato");
  return {};
}

// Plan and counters change under one lock, so no call is counted against a mix of old and new.
// Unsynced records and the hook are left as they are.
void set_plan(const Plan& plan) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.plan = plan;
  for (auto& count : s.counts) count = 0;
  s.failures = 0;
}

std::uint64_t count(Call call) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.counts[static_cast<int>(call)];
}

std::uint64_t failures() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.failures;
}

void on_power_cut(void (*hook)()) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.power_cut_hook = hook;
}

void drop_unsynced() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  drop_unsynced_locked(s);
}

}  // namespace velmora::archive::fault_vfs
