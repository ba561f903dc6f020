// Checkpoint copies of an incremental archive: the ".bak" beside the archive that holds the
// archive as it stood before the last patch, and the stamp that recognises a copy this process
// wrote itself.
//
// The first patch of a session (and any patch after something went wrong) writes a whole copy:
// page-level (the database's online copy, 256 pages per step with a 1 ms pause), proven against
// the source before it is published: the same lesson and search manifests, the same metadata,
// and the same verification after closing and reopening it. From then on the ".bak" follows the
// patches: right after a commit, the patch is replayed on it on a thread of its own, through the
// same save code, on a connection kept open (and keyed) for the session, and proven by comparing,
// on both files, what the patch rewrote — all inside a transaction that stays open. Only when the
// next patch is about to write is that transaction committed (and flushed), so the typing pays
// for the commit alone, and until then the ".bak" on disk still holds the state before the last
// patch, which is what a restore gives. Leaving the session rolls the open replay back. The next patch then confirms that
// the ".bak" is its own, unchanged and at the archive's generation, and takes a whole copy when
// anything differs.
//
// Errors are Error::message with the user-facing Italian text; file and database failures keep
// their kind. Thread rules: runs under the backend lock, which keeps patches away from the source
// while it is copied.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "archive/password.h"
#include "archive/sqlite.h"
#include "core/result.h"
#include "incremental/save_patch.h"
#include "incremental/verify.h"

namespace velmora::incremental {

// Copies the whole source into `destination` (which must not exist), verifies the copy and
// returns its Verification. Errors: "Manifest backup incrementale non coerente", "Metadati backup
// non coerenti", "Riapertura backup incrementale non coerente", and the verification's messages.
// On failure the destination file, a partial copy of a source that is still intact, is removed.
Result<Verification> checkpoint_snapshot(const archive::Connection& source, const std::string& destination,
                                         const archive::Password* password);

// "device:inode:size:mtime_s:mtime_ns:ctime_s:ctime_ns" of `path` (links followed); a missing
// file is an error. Two stamps are equal only when the file was not replaced or touched between.
Result<std::string> backup_stamp(const std::string& path);

// Replaces path + ".bak" with a verified checkpoint of the archive. A ".bak" that this process
// wrote last (its stamp equals `*stamp`) is replaced directly; any other one is kept as a
// ".preserved" copy unless it verifies as a copy of the archive `archive_id`. On success `*stamp`
// holds the stamp of the new ".bak"; on failure no staging file is left behind.
Status write_checkpoint(const archive::Connection& source, const std::string& archive_path,
                        const archive::Password* password, const std::string& archive_id,
                        std::optional<std::string>* stamp);

// The ".bak" of one open archive across its session. Thread rules: called under the backend
// lock like the archive itself, one call at a time.
class Checkpoint {
 public:
  // `password` is the archive's key (null when plain); it must outlive this object.
  Checkpoint(std::string archive_path, const archive::Password* password);
  ~Checkpoint();
  Checkpoint(const Checkpoint&) = delete;
  Checkpoint& operator=(const Checkpoint&) = delete;

  // Before a patch writes: on success ".bak" holds, flushed, the archive as `source` holds it now
  // (generation `state.generation`). Cheap when the ".bak" followed the last patch; otherwise a
  // whole copy (write_checkpoint), after which the ".bak" is opened to follow the next patches.
  Status prepare(const archive::Connection& source, const IncrementalState& state, const std::string& archive_id);
  // After a commit on `source`: replays `patch` on the ".bak" in the background up to its commit,
  // which the next prepare() (or settle()) lets happen. A failure only means the next prepare()
  // takes a whole copy.
  void follow(const archive::Connection& source, const IncrementalState& state, const CommittedPatch& patch);
  // Commits the replay and waits for it; true when the ".bak" follows the archive.
  bool settle();

  // The stamp of the ".bak" this object wrote last.
  const std::optional<std::string>& stamp() const { return stamp_; }
  // How many whole copies and replays this object made (for the benchmark and the tests).
  std::uint64_t copies() const { return copies_; }
  std::uint64_t replays() const { return replays_; }

 private:
  struct Follower;
  void drop();
  void release(bool commit);
  Status open_follower(const archive::Connection& source, const IncrementalState& state);
  Status catch_up_images(const archive::Connection& source);

  std::string path_;
  const archive::Password* password_;
  std::optional<std::string> stamp_;
  std::unique_ptr<Follower> follower_;
  std::future<Status> replay_;
  // Tells the replay waiting before its commit to commit (true) or to roll back (false).
  std::optional<std::promise<bool>> release_;
  std::int64_t source_changes_ = 0;  // the source connection's total changes after its last commit
  std::uint64_t copies_ = 0;
  std::uint64_t replays_ = 0;
};

}  // namespace velmora::incremental
