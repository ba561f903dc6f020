// FaultEnv: an Env for tests over a real one (normally posix_env()) that fails chosen calls and
// simulates a crash of the machine.
//
// Counting: every call counts under its Op from the last plan(); admit() calls of the database
// library's file layer count too, so "the 3rd write" means the 3rd write of either.
// Failing: the plan's Nth call of its Op returns Error::io with the plan's errno without reaching
// the file system (a sticky plan fails every later call of the Op as well, as a disk that stays
// full). A failed write of more than one byte first writes the first half of its bytes, as a
// disk that fills up in the middle of a write; a failed sync flushes nothing.
// Crashing: crash() puts the file system back to what a power cut at this moment would leave,
// as far as the calls made through this Env tell it:
//  * Data. A regular file written (or truncated by an open with O_TRUNC) through this Env since
//    its last successful sync gets back the exact content it had at that sync (or before its
//    first write here); what the Env never saw written is left alone.
//  * Names. Creating a file (open with O_CREAT that made it), link, rename and mkdir are durable
//    once the directory that holds the new name was synced (a rename between two directories
//    needs both). crash() undoes the ones that are not, newest first: a created file or link is
//    unlinked, a renamed file goes back to its old name and a file the rename replaced is
//    written back under its name with its content and permission bits (a new inode: its other
//    links are not restored), an empty created directory is removed. An undo is skipped when the
//    name no longer holds the same inode, so nothing a later call put there is touched.
//  * unlink is durable at once, as the database library assumes for its journals.
// After crash() nothing is tracked any more; settle() forgets without undoing (all durable).
// crash_after() kills the process with SIGKILL right after the Nth call of an Op reached the
// file system, with or without a power cut first, for crash tests run in a child process.
//
// Thread rules: any thread; one mutex guards the plan, the counters and the tracking, and is
// held across each call to the underlying Env.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/env.h"

namespace velmora::fs {

class FaultEnv final : public Env {
 public:
  struct Plan {
    enum class Action { kNone, kFail, kCrash };
    Action action = Action::kNone;
    Op op = Op::kWrite;
    std::uint64_t nth = 0;   // 1-based
    int error = EIO;         // kFail: the errno the call reports
    bool sticky = false;     // kFail: the Nth and every later call of `op` fail
    bool power_cut = false;  // kCrash: crash() before dying
  };

  explicit FaultEnv(Env& base = posix_env()) : base_(base) {}

  // Replaces the plan and sets every counter to zero; tracking is kept.
  void plan(const Plan& plan);
  // plan() for failing the Nth call of `op` with `error`.
  void fail(Op op, std::uint64_t nth, int error, bool sticky = false);
  void crash_after(Op op, std::uint64_t nth, bool power_cut);
  // No faults from now on; counters restart.
  void clear() { plan(Plan{}); }

  // Calls of `op` since the last plan, failed ones included.
  std::uint64_t count(Op op) const;
  // Calls failed by the plan since the last plan().
  std::uint64_t failures() const;

  // Applies the crash model above. The first error met is reported after every undo was tried.
  Status crash();
  // Takes everything done so far as durable.
  void settle();
  // Runs `hook` in a power cut of crash_after(), after crash() and before SIGKILL, so that the
  // database library's file layer (its fault VFS) loses its unflushed data in the same cut.
  void on_power_cut(std::function<void()> hook);

  Result<UniqueFd> open(const std::string& path, int flags, mode_t mode = 0) override;
  Result<std::size_t> read(int fd, std::span<char> buffer) override;
  Status write(int fd, std::string_view bytes) override;
  Status sync(int fd) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status rename_new(const std::string& from, const std::string& to) override;
  Status link(const std::string& from, const std::string& to) override;
  Status unlink(const std::string& path) override;
  Status unlink_at(int dir_fd, const std::string& name) override;
  Status remove_dir(const std::string& path) override;
  Status mkdir(const std::string& path, mode_t mode) override;
  Result<FileStat> lstat(const std::string& path) override;
  Result<FileStat> stat(const std::string& path) override;
  Result<std::string> canonical(const std::string& path) override;  // counts as kStat
  Result<FileStat> fstat(int fd) override;
  Result<FileStat> lstat_at(int dir_fd, const std::string& name) override;
  Status lock(int fd) override;
  Result<std::vector<std::string>> list(const std::string& dir) override;
  Status admit(Op op, std::string_view path) override;

 private:
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // device, inode

  // A file with writes no sync has covered: its content at the last sync.
  struct Unflushed {
    std::string durable;
    std::set<std::string> names;  // paths it was seen under; checked by inode before use
  };
  // A new name not yet made durable by a sync of its directory.
  struct PendingName {
    enum class Kind { kCreate, kLink, kRename, kMkdir };
    Kind kind;
    std::string from;                 // kRename: the old name
    std::string to;                   // the new name
    Key file;                         // the inode now under `to`
    std::set<Key> dirs;               // directories still to be synced
    std::optional<std::string> replaced;  // kRename over a regular file: its durable content
    mode_t replaced_mode = 0600;
  };

  enum class Verdict { kPass, kFail, kCrashAfter };
  // Counts a call of `op` and says what the plan does with it. Caller holds mutex_.
  Verdict decide(Op op);
  // After a call that reached the file system: dies when the plan says so. Caller holds mutex_.
  void after(Verdict verdict);
  Error injected(const std::string& operation, const std::string& path) const;
  // A call that only counts, fails or forwards to the base Env: `operation` and `path` name it
  // in an injected failure.
  template <typename Call>
  auto forwarded(Op op, const std::string& operation, const std::string& path, Call call) -> decltype(call()) {
    std::lock_guard guard(mutex_);
    const Verdict verdict = decide(op);
    if (verdict == Verdict::kFail) return injected(operation, path);
    auto result = call();
    after(verdict);
    return result;
  }

  std::optional<Key> key_of(const std::string& path);
  std::optional<Key> key_of_fd(int fd);
  std::optional<Key> dir_key(const std::string& path);  // the directory holding `path`
  // The bytes of `path`; a final symbolic link is followed only with `follow`.
  std::optional<std::string> content(const std::string& path, bool follow = false);
  void remember_before_change(int fd, const Key& key);
  void rename_names(const std::string& from, const std::string& to);
  Status rename_checked(const std::string& from, const std::string& to, bool no_replace);
  Status crash_locked();

  Env& base_;
  mutable std::mutex mutex_;
  Plan plan_;
  std::uint64_t counts_[kOpCount] = {};
  std::uint64_t failures_ = 0;
  int last_error_ = 0;
  std::map<Key, Unflushed> unflushed_;
  std::vector<PendingName> pending_;
  std::function<void()> power_cut_hook_;
};

}  // namespace velmora::fs
