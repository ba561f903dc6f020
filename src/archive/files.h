// Safe file publication and locking: the file-system primitives every writer of the archive
// store uses. A file reaches its final name only after it is complete, flushed and verified,
// and an existing name is never replaced by accident. None of these functions deletes a user
// file, except the staging name that a successful publish() consumes (or that a crash inside it
// left beside an archive, removed by ArchiveLock::acquire).
//
// Every call goes through fs::env(), so tests can fail any of them or simulate a crash.
// Errors: the messages named below are Error::message with exactly that text; other failures of
// the operating system are Error::io carrying errno and a text naming the operation.
// Thread rules: free functions over paths; unique() inside is atomic, so concurrent callers
// never build the same staging name. Within the process the backend lock serialises callers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "fs/env.h"

namespace velmora::archive {

// --- Names --------------------------------------------------------------------------------

// `path` followed by `suffix`, byte for byte.
std::string sibling(const std::string& path, const std::string& suffix);
// path + "." + unique() + ".tmp": a new file under construction.
std::string stage_path(const std::string& path);

// --- Checks -------------------------------------------------------------------------------

// UTF-8, extension "velmoranotes" in any ASCII case, absolute; in that order.
Status validate_path(const std::string& path);
// Success when `path` names a regular file (a final symbolic link is not followed).
Status regular(const std::string& path);
// Success when neither `path` nor its ".bak", "-journal", "-wal", "-shm" or
// ".plaintext-cleanup.json" side file exists (a dangling symbolic link counts as existing).
Status fresh_destination(const std::string& path);

// --- Creation, flushing, publication --------------------------------------------------------

// An open descriptor owned by the caller; closes on destruction (see fs/env.h).
using UniqueFd = fs::UniqueFd;

// A file under construction that this operation created itself. Unless keep() is called, the
// guard removes it on the way out, with a journal the database may have left beside it: a
// partial or unproven copy of something that is still intact is worth nothing, and failing
// attempts (a full disk) must not pile up copies that eat the space the user frees.
class StagedFile {
 public:
  explicit StagedFile(std::string path) : path_(std::move(path)) {}
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // The file reached its final name, or is meant to stay where it is.
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// Creates `path` for reading and writing with permission bits 0600; fails if any entry exists.
Result<UniqueFd> exclusive_file(const std::string& path);
// Writes all of `bytes` to `fd`, retrying short writes and interruptions.
Status write_all(int fd, std::string_view bytes);
// Flushes the file's data and metadata to stable storage.
Status sync_file(const std::string& path);
// Flushes the directory's entries to stable storage.
Status sync_dir(const std::string& dir);
// Makes the staged file visible under `final_path` only: hard link (never replaces an existing
// name), flush the directory, remove the staging name, flush again. No parent: "Directory assente".
// On failure the final name is free again (best effort) and the staged file is left to the
// caller; a failing last flush, which only concerns the staging name's removal, is not one.
Status publish(const std::string& staging, const std::string& final_path);
// Keeps a byte copy of `path` as path + "." + unique() + ".preserved", flushed; the file itself
// stays. Returns the kept-copy path, or nullopt when `path` does not exist. On failure no copy
// is left.
Result<std::optional<std::string>> preserve(const std::string& path);

// The plain workspace store's variants, whose errors read "{operation}: {system text}. I file
// recuperabili sono conservati." (Error::io with the errno):
// exclusive creation for writing with permission bits 0600 ("Creazione file"),
Result<UniqueFd> store_exclusive_file(const std::string& path);
// and directory flushing ("Sincronizzazione directory (la sostituzione può essere già avvenuta)").
Status store_sync_dir(const std::string& dir);

// --- Identity and locking ----------------------------------------------------------------------

struct FileIdentity {
  std::uint32_t device = 0;
  std::uint64_t inode = 0;
  std::uint16_t links = 0;
  std::optional<std::int64_t> created_ns;  // creation time, where the file system keeps one

  // Device and inode name the file; link count and creation time are descriptive.
  bool same_file(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
};

// The identity of `path` itself; a symbolic link gives "Collegamento simbolico non consentito".
Result<FileIdentity> identity(const std::string& path);
// Success unless `path` has two or more hard links (a missing file passes).
Status check_archive_links(const std::string& path);

// The inter-process archive lock: an exclusive flock on path + ".lock", held while the object
// lives. The lock file is created if missing and never deleted. Once locked, an archive whose only
// other link is its own staging name beside it (path + "." + unique() + ".tmp", the same device
// and inode: what a crash inside publish() leaves) loses that name; any other second link is
// refused by check_archive_links.
class ArchiveLock {
 public:
  static Result<ArchiveLock> acquire(const std::string& archive_path);

  ArchiveLock(ArchiveLock&&) noexcept = default;
  ArchiveLock& operator=(ArchiveLock&&) noexcept = default;
  ArchiveLock(const ArchiveLock&) = delete;
  ArchiveLock& operator=(const ArchiveLock&) = delete;
  ~ArchiveLock() = default;

  const std::string& lock_path() const { return lock_path_; }

 private:
  ArchiveLock(UniqueFd fd, std::string lock_path) : fd_(std::move(fd)), lock_path_(std::move(lock_path)) {}

  UniqueFd fd_;
  std::string lock_path_;
};

}  // namespace velmora::archive
