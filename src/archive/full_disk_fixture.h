// A disk that fills up, for tests. While a FullDisk lives it is the database library's default
// file layer: a thin layer over the real one whose writes to files named with `marker` (their
// journals included) fail once `budget` bytes went to them, the way the library reports ENOSPC
// (SQLITE_FULL). Connections opened before it, or after it is gone, are not affected.
//
// One FullDisk at a time; it belongs to the test's own thread.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace velmora::archive::testing {

class FullDisk {
 public:
  FullDisk(std::string marker, sqlite3_int64 budget) {
    state() = State{std::move(marker), budget, 0, 0, sqlite3_vfs_find(nullptr)};
    vfs_ = *state().real;
    vfs_.zName = "velmora-full-disk";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + state().real->szOsFile;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  ~FullDisk() {
    sqlite3_vfs_register(state().real, /*makeDflt=*/1);
    sqlite3_vfs_unregister(&vfs_);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Writes refused so far.
  int refusals() const { return state().refusals; }

 private:
  struct State {
    std::string marker;
    sqlite3_int64 budget = 0;
    sqlite3_int64 written = 0;
    int refusals = 0;
    sqlite3_vfs* real = nullptr;
  };
  // The layer's file: the real file's object follows it in the same allocation.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool limited;
  };

  static State& state() {
    static State shared;
    return shared;
  }
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* own = reinterpret_cast<File*>(file);
    own->real = reinterpret_cast<sqlite3_file*>(own + 1);
    own->limited = name != nullptr && std::strstr(name, state().marker.c_str()) != nullptr;
    own->base.pMethods = nullptr;
    const int rc = state().real->xOpen(state().real, name, own->real, flags, out_flags);
    if (own->real->pMethods != nullptr) own->base.pMethods = &kMethods;
    return rc;
  }

  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
  }
  static int write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    if (reinterpret_cast<File*>(f)->limited) {
      State& s = state();
      if (s.written + amount > s.budget) {
        ++s.refusals;
        return SQLITE_FULL;
      }
      s.written += amount;
    }
    return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
  static int sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int traits(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real(f)->pMethods->xUnfetch(real(f), offset, page);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,        &close,     &read,     &write,  &truncate,    &sync,      &file_size, &lock,  &unlock, &reserved,
      &control, &sector,    &traits,   &shm_map, &shm_lock,   &shm_barrier, &shm_unmap, &fetch, &unfetch};

  sqlite3_vfs vfs_{};
};

}  // namespace velmora::archive::testing
