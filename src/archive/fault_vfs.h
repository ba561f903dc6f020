// A SQLite VFS over the system's default one that fails chosen I/O calls and simulates crashes,
// for the crash and fault tests. Installed as the default VFS, it serves every connection the
// process opens afterwards; without a plan it only forwards and counts.
//
// Counting: every xWrite, xSync and xTruncate of every file opened through it counts, per kind,
// from the last set_plan().
// Failing: the plan's Nth call of its kind returns the plan's code (SQLITE_FULL, SQLITE_IOERR_…)
// without reaching the file; later calls succeed again unless the plan is sticky, as a disk that
// stays full.
// Crashing: after the plan's Nth call has reached the file the process kills itself with
// SIGKILL. With `power_cut`, every write that no sync of its file has covered yet is undone first
// (old bytes put back, the file cut to its synced length), as a power cut loses the drive's
// cache. Deleting a file counts as durable at once: SQLite deletes a journal only after the
// database it protects was synced.
//
// The program's Env is asked first (fs::Env::admit) for every write and sync: a FaultEnv failing
// the Nth write or sync fails a database call when that one is the Nth, as SQLITE_FULL for
// ENOSPC and SQLITE_IOERR_WRITE / SQLITE_IOERR_FSYNC otherwise.
//
// Thread rules: the plan and the counters are process-wide, guarded by one mutex; any thread.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace velmora::archive::fault_vfs {

enum class Call { kWrite, kSync, kTruncate };

struct Plan {
  enum class Action { kNone, kFail, kCrash };
  Action action = Action::kNone;
  Call call = Call::kWrite;
  std::uint64_t nth = 0;  // 1-based: the first call of its kind is 1
  int code = 10;          // SQLITE_IOERR; for kFail
  bool sticky = false;    // kFail: every call of the kind from the Nth on fails
  bool power_cut = false; // kCrash: drop the unsynced writes before dying
};

// Registers the fault VFS ("velmora-fault") as the process's default VFS. Idempotent.
Status install();

// Replaces the plan and sets every counter to zero.
void set_plan(const Plan& plan);

// Calls of `call` since the last set_plan(), failed ones included.
std::uint64_t count(Call call);

// Calls failed by the plan since the last set_plan().
std::uint64_t failures();

// Undoes every write no sync has covered yet, now, without dying (what a crash with
// `power_cut` does before SIGKILL). Only for files written through this VFS.
void drop_unsynced();

// Runs `hook` in a power cut of the plan, after the unsynced writes were undone and before
// SIGKILL: the program's own file layer (a FaultEnv) loses its unflushed data in the same cut.
void on_power_cut(void (*hook)());

}  // namespace velmora::archive::fault_vfs
