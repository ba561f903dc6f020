// Env: every file operation the program performs, behind one interface, so that tests can fail
// any call of a kind with a chosen errno or simulate a crash that drops what was never flushed.
//
// The program uses posix_env() through env(); a test installs another Env (see fault_env.h) with
// ScopedEnv for as long as it lives. Every call of the POSIX implementation retries on EINTR and
// reports failures as Error::io carrying errno, with a text "<operation> <path>: <system text>".
// Callers that show their own messages rebuild them from code().
//
// Descriptors are owned by UniqueFd (closed on destruction). Symbolic links: lstat/identity never
// follow a final link; open follows one unless the caller passes O_NOFOLLOW.
//
// Thread rules: an Env is shared by every thread; the POSIX one has no state. env() and ScopedEnv
// swap one atomic pointer: install a test Env before the threads that use it start.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velmora::fs {

// An open descriptor owned by the caller; closes on destruction. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now; a failing close is reported (data may not have reached the file).
  Status close();

 private:
  int fd_ = -1;
};

// What lstat/fstat/statx tell about one entry.
struct FileStat {
  mode_t mode = 0;  // type and permission bits
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
  std::int64_t size = 0;
  std::optional<std::int64_t> created_ns;  // birth time, where the file system keeps one
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;  // status change (ctime)

  bool is_regular() const;
  bool is_directory() const;
  bool is_symlink() const;
};

// The kinds of call, for counting and for choosing which call a fault hits.
enum class Op {
  kOpen,     // open, create, exclusive create, open of a directory
  kRead,
  kWrite,
  kSync,     // fsync of a file
  kSyncDir,  // fsync of a directory
  kRename,
  kLink,
  kUnlink,   // unlink, unlinkat, rmdir
  kMkdir,
  kStat,     // lstat, stat, fstat
  kLock,
  kList,
};
inline constexpr int kOpCount = 12;
const char* op_name(Op op);

class Env {
 public:
  virtual ~Env() = default;

  // open(2) with O_CLOEXEC added. With O_CREAT|O_EXCL nothing that exists at `path` (not even a
  // dangling symbolic link) is ever opened.
  virtual Result<UniqueFd> open(const std::string& path, int flags, mode_t mode = 0) = 0;
  // One read of at most buffer.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> read(int fd, std::span<char> buffer) = 0;
  // Writes all of `bytes` at the descriptor's offset, continuing after short writes.
  virtual Status write(int fd, std::string_view bytes) = 0;
  // Flushes the data and metadata of an open file, or the entries of an open directory.
  virtual Status sync(int fd) = 0;
  // rename(2): replaces an existing `to`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // rename(2) that never replaces: EEXIST when anything holds `to`; EINVAL or ENOSYS where the
  // file system cannot promise that (the caller then decides).
  virtual Status rename_new(const std::string& from, const std::string& to) = 0;
  // link(2): fails with EEXIST when anything holds `to`; an existing name is never replaced.
  virtual Status link(const std::string& from, const std::string& to) = 0;
  virtual Status unlink(const std::string& path) = 0;
  // unlinkat(2) of `name` in the open directory `dir_fd`, so that the folder cannot be swapped
  // between a check and the removal.
  virtual Status unlink_at(int dir_fd, const std::string& name) = 0;
  virtual Status remove_dir(const std::string& path) = 0;
  virtual Status mkdir(const std::string& path, mode_t mode) = 0;
  // The entry itself: a final symbolic link is not followed.
  virtual Result<FileStat> lstat(const std::string& path) = 0;
  // Follows symbolic links.
  virtual Result<FileStat> stat(const std::string& path) = 0;
  // realpath(3): the absolute path of the existing entry at `path`, every symbolic link and
  // "."/".." resolved; an error when any part of it is missing.
  virtual Result<std::string> canonical(const std::string& path) = 0;
  virtual Result<FileStat> fstat(int fd) = 0;
  // `name` in the open directory `dir_fd`, a final symbolic link not followed.
  virtual Result<FileStat> lstat_at(int dir_fd, const std::string& name) = 0;
  // An exclusive, non-blocking flock: EWOULDBLOCK while another descriptor holds it.
  virtual Status lock(int fd) = 0;
  // The names in `dir` without "." and "..", in no particular order.
  virtual Result<std::vector<std::string>> list(const std::string& dir) = 0;

  // A file call made outside the Env, by the database library's own file layer, asks here whether
  // it may go ahead: an error means "fail it with this errno". The real file system admits all.
  virtual Status admit(Op op, std::string_view path);

  // Flushes the directory at `dir`: an open (kOpen) and a sync of a directory (kSyncDir).
  Status sync_dir(const std::string& dir);
};

// The process's real file system.
Env& posix_env();

// The Env the program uses: posix_env() unless a ScopedEnv is alive.
Env& env();

// Makes `replacement` the program's Env while it lives; the previous one returns afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& replacement);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// "<operation> <path>: <system text>" as Error::io with `error_number`.
Error io_error(int error_number, const std::string& operation, const std::string& path);

// Reads the whole file through `fd`.
Result<std::string> read_all(Env& env, int fd);
// The directory holding `path`'s entry: "." for a bare name, nothing for "/" or "".
std::optional<std::string> parent_dir(std::string path);

}  // namespace velmora::fs
