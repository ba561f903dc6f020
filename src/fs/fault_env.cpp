// FaultEnv: counting and failing calls, and the bookkeeping that lets crash() put back what a
// power cut would lose. The names of an open file come from /proc/self/fd, so a file renamed
// after it was opened is still found under its current name.
#include "fs/fault_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <system_error>

namespace velmora::fs {

// The counters restart under the same lock that installs the plan, so `nth` counts calls from this
// point. last_error_ may stay stale, because decide() sets it before injected() reads it.
void FaultEnv::plan(const Plan& plan) {
  std::lock_guard lock(mutex_);
  plan_ = plan;
  std::fill(std::begin(counts_), std::end(counts_), 0);
  failures_ = 0;
}

// Takes no lock itself: plan() locks mutex_, and a std::mutex must not be locked twice by one
// thread.
void FaultEnv::fail(Op op, std::uint64_t nth, int error, bool sticky) {
  plan(Plan{Plan::Action::kFail, op, nth, error, sticky, false});
}

void FaultEnv::crash_after(Op op, std::uint64_t nth, bool power_cut) {
  plan(Plan{Plan::Action::kCrash, op, nth, 0, false, power_cut});
}

std::uint64_t FaultEnv::count(Op op) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<int>(op)];
}

std::uint64_t FaultEnv::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

// Counts first and looks at the plan afterwards, so calls of other Ops and failed calls count too.
// With nth 2 and sticky, call 1 passes and calls 2, 3 and later fail; without sticky only call 2
// fails, since n grows by one per call.
FaultEnv::Verdict FaultEnv::decide(Op op) {
  const std::uint64_t n = ++counts_[static_cast<int>(op)];
  if (plan_.action == Plan::Action::kNone || plan_.op != op) return Verdict::kPass;
  if (plan_.action == Plan::Action::kFail && (n == plan_.nth || (plan_.sticky && n > plan_.nth))) {
    ++failures_;
    last_error_ = plan_.error;
    return Verdict::kFail;
  }
  // A planned crash lets the call go ahead. The caller hands this verdict to after() once the call
  // and its bookkeeping are done.
  if (plan_.action == Plan::Action::kCrash && n == plan_.nth) return Verdict::kCrashAfter;
  return Verdict::kPass;
}

// Has to be the last step of a call: crash_locked() undoes only what is already recorded, so a
// call that reached this point before its bookkeeping would survive the power cut.
void FaultEnv::after(Verdict verdict) {
  if (verdict != Verdict::kCrashAfter) return;
  if (plan_.power_cut) {
    (void)crash_locked();
    // The hook runs with mutex_ still held, so it must not call a method of this object that
    // locks.
    if (power_cut_hook_) power_cut_hook_();
  }
  ::kill(::getpid(), SIGKILL);
  // Keeps this thread from returning to the caller, so no code after the Nth call runs before the
  // signal ends the process.
  for (;;) ::pause();
}

// Calls that know only a descriptor pass an empty path, and the message then names just the
// operation. Reads last_error_, so it belongs in the same locked section as the decide() that
// returned kFail.
Error FaultEnv::injected(const std::string& operation, const std::string& path) const {
  return path.empty() ? Error::io(last_error_, operation + ": " + std::generic_category().message(last_error_))
                      : io_error(last_error_, operation, path);
}

// --- Bookkeeping --------------------------------------------------------------------------------

std::optional<FaultEnv::Key> FaultEnv::key_of(const std::string& path) {
  // Goes to base_ directly, as all bookkeeping does: the FaultEnv method would lock mutex_ again
  // and count a call the program never made. lstat gives a symbolic link its own inode, not its
  // target's.
  auto info = base_.lstat(path);
  if (!info.ok()) return std::nullopt;
  return Key{info->device, info->inode};
}

std::optional<FaultEnv::Key> FaultEnv::key_of_fd(int fd) {
  auto info = base_.fstat(fd);
  // Only regular files have content to put back, so pipes, devices and directories get no key and
  // write() tracks nothing for them.
  if (!info.ok() || !info->is_regular()) return std::nullopt;
  return Key{info->device, info->inode};
}

std::optional<FaultEnv::Key> FaultEnv::dir_key(const std::string& path) {
  const auto parent = parent_dir(path);
  if (!parent) return std::nullopt;
  // Follows links, unlike key_of(), so that a directory reached through a link has the same key
  // sync() gets from fstat on the opened directory.
  auto info = base_.stat(*parent);
  if (!info.ok()) return std::nullopt;
  return Key{info->device, info->inode};
}

std::optional<std::string> FaultEnv::content(const std::string& path, bool follow) {
  // Without `follow`, O_NOFOLLOW makes the open fail on a final symbolic link, and the result is
  // empty.
  auto fd = base_.open(path, O_RDONLY | (follow ? 0 : O_NOFOLLOW));
  if (!fd.ok()) return std::nullopt;
  auto bytes = read_all(base_, fd->get());
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

namespace {

// The current name of an open descriptor, if it still has one.
std::optional<std::string> name_of(int fd) {
  char link[PATH_MAX];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t length = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (length <= 0) return std::nullopt;
  std::string name(link, static_cast<std::size_t>(length));
  // Linux appends this suffix to the link text once the name has been removed.
  if (name.ends_with(" (deleted)")) return std::nullopt;
  return name;
}

}  // namespace

// Keeps the content `fd`'s file had at its last sync, before the first change no sync covers.
void FaultEnv::remember_before_change(int fd, const Key& key) {
  auto name = name_of(fd);
  // try_emplace leaves an existing record alone, so the oldest content wins. After a sync at
  // "head", writing "+1" saves "head"; writing "+2" finds the record and at most adds a name.
  auto [record, fresh] = unflushed_.try_emplace(key);
  if (name) record->second.names.insert(*name);
  if (!fresh) return;
  // /proc/self/fd reopens the file itself, even when `fd` was opened for writing only.
  auto now = content("/proc/self/fd/" + std::to_string(fd), /*follow=*/true);
  record->second.durable = now.value_or(std::string());
}

void FaultEnv::rename_names(const std::string& from, const std::string& to) {
  for (auto& [key, record] : unflushed_) {
    // Whatever file was known under `to` has just lost that name, so it is dropped from each
    // record before the moved file's record takes it over.
    record.names.erase(to);
    if (record.names.erase(from) != 0) record.names.insert(to);
  }
}

// --- Calls --------------------------------------------------------------------------------------

Result<UniqueFd> FaultEnv::open(const std::string& path, int flags, mode_t mode) {
  std::lock_guard lock(mutex_);
  const Verdict verdict = decide(Op::kOpen);
  if (verdict == Verdict::kFail) return injected("open", path);
  // Must be asked before the open: afterwards a file that O_CREAT made looks like one that was
  // there all along.
  const bool existed = base_.lstat(path).ok();
  // O_TRUNC changes the data as a write does: keep what was there first.
  std::optional<std::string> before;
  std::optional<Key> before_key;
  if (existed && (flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
    before_key = key_of(path);
    // A file that already has a record keeps its older durable content; what it holds now includes
    // writes no sync has covered.
    if (before_key && unflushed_.count(*before_key) == 0) before = content(path);
  }
  auto opened = base_.open(path, flags, mode);
  if (opened.ok()) {
    // Recorded only after a successful open, since before_key is set for a truncation that may not
    // have happened.
    if (before_key) {
      auto [record, fresh] = unflushed_.try_emplace(*before_key);
      if (fresh) record->second.durable = before.value_or(std::string());
      record->second.names.insert(path);
    }
    if (!existed && (flags & O_CREAT) != 0) {
      const auto file = key_of(path);
      const auto dir = dir_key(path);
      if (file && dir) {
        pending_.push_back(PendingName{PendingName::Kind::kCreate, {}, path, *file, {*dir}, std::nullopt, 0});
        // A new file's durable content is nothing at all.
        auto [record, fresh] = unflushed_.try_emplace(*file);
        record->second.names.insert(path);
      }
    }
  }
  after(verdict);
  return opened;
}

Result<std::size_t> FaultEnv::read(int fd, std::span<char> buffer) {
  return forwarded(Op::kRead, "read", "", [&] { return base_.read(fd, buffer); });
}

Status FaultEnv::write(int fd, std::string_view bytes) {
  std::lock_guard lock(mutex_);
  const Verdict verdict = decide(Op::kWrite);
  // Done before the verdict is acted on, because a failing write also changes the file when it
  // leaves half its bytes.
  const auto key = key_of_fd(fd);
  if (key) remember_before_change(fd, *key);
  if (verdict == Verdict::kFail) {
    // Six bytes "abcdef" leave "abc", and seven bytes leave three. A single byte would halve to
    // nothing, so it is not written.
    if (bytes.size() > 1) (void)base_.write(fd, bytes.substr(0, bytes.size() / 2));
    return injected("write", "");
  }
  auto wrote = base_.write(fd, bytes);
  after(verdict);
  return wrote;
}

Status FaultEnv::sync(int fd) {
  std::lock_guard lock(mutex_);
  // The descriptor's type picks the Op, so it is read before counting. If fstat fails, the call
  // counts as kSync and nothing is marked durable.
  auto info = base_.fstat(fd);
  const bool directory = info.ok() && info->is_directory();
  const Verdict verdict = decide(directory ? Op::kSyncDir : Op::kSync);
  if (verdict == Verdict::kFail) return injected("fsync", "");
  auto synced = base_.sync(fd);
  if (synced.ok() && info.ok()) {
    const Key key{info->device, info->inode};
    if (directory) {
      // A name becomes durable when its last directory is struck off. A rename from one directory
      // to another stays pending after the first of the two syncs.
      for (auto& pending : pending_) pending.dirs.erase(key);
      std::erase_if(pending_, [](const PendingName& p) { return p.dirs.empty(); });
    } else {
      // With the record gone, the next write takes a new snapshot, which is the content this sync
      // flushed.
      unflushed_.erase(key);
    }
  }
  after(verdict);
  return synced;
}

Status FaultEnv::rename(const std::string& from, const std::string& to) { return rename_checked(from, to, false); }

Status FaultEnv::rename_new(const std::string& from, const std::string& to) { return rename_checked(from, to, true); }

Status FaultEnv::rename_checked(const std::string& from, const std::string& to, bool no_replace) {
  std::lock_guard lock(mutex_);
  const Verdict verdict = decide(Op::kRename);
  if (verdict == Verdict::kFail) return injected("rename " + from + " ->", to);
  PendingName pending{PendingName::Kind::kRename, from, to, {}, {}, std::nullopt, 0600};
  // The file under `to` has to be looked at before the rename, which takes its name away. With
  // no_replace there is nothing to save, as an existing `to` is not replaced.
  if (auto replaced = base_.lstat(to); !no_replace && replaced.ok() && replaced->is_regular()) {
    const Key key{replaced->device, replaced->inode};
    const auto record = unflushed_.find(key);
    // A target synced at "previous" and then appended to is saved as "previous". Without a record,
    // its present content counts as durable.
    pending.replaced = record != unflushed_.end() ? std::optional(record->second.durable) : content(to);
    pending.replaced_mode = replaced->mode & 07777;
  }
  // These keys are taken before the rename because `from` no longer leads to the file afterwards.
  const auto file = key_of(from);
  const auto old_dir = dir_key(from);
  const auto new_dir = dir_key(to);
  auto renamed = no_replace ? base_.rename_new(from, to) : base_.rename(from, to);
  if (renamed.ok()) {
    rename_names(from, to);
    if (file && old_dir && new_dir) {
      pending.file = *file;
      // dirs is a set, so a rename within one directory holds a single key and needs one sync.
      pending.dirs = {*old_dir, *new_dir};
      pending_.push_back(std::move(pending));
    }
  }
  after(verdict);
  return renamed;
}

Status FaultEnv::link(const std::string& from, const std::string& to) {
  std::lock_guard lock(mutex_);
  const Verdict verdict = decide(Op::kLink);
  if (verdict == Verdict::kFail) return injected("link " + from + " ->", to);
  auto linked = base_.link(from, to);
  if (linked.ok()) {
    const auto file = key_of(to);
    const auto dir = dir_key(to);
    if (file) {
      // Only a file with unflushed data has a record; the new name gives crash_locked() another
      // way to reach it if the old one is unlinked.
      if (auto record = unflushed_.find(*file); record != unflushed_.end()) record->second.names.insert(to);
    }
    if (file && dir) pending_.push_back(PendingName{PendingName::Kind::kLink, {}, to, *file, {*dir}, std::nullopt, 0});
  }
  after(verdict);
  return linked;
}

Status FaultEnv::unlink(const std::string& path) {
  std::lock_guard lock(mutex_);
  const Verdict verdict = decide(Op::kUnlink);
  if (verdict == Verdict::kFail) return injected("unlink", path);
  auto removed = base_.unlink(path);
  if (removed.ok()) {
    // A record left without names restores nothing in a crash, while one with another hard link
    // can still be reached through that. Pending entries for `path` stay and are passed over by
    // the inode check.
    for (auto& [key, record] : unflushed_) record.names.erase(path);
  }
  after(verdict);
  return removed;
}

Status FaultEnv::unlink_at(int dir_fd, const std::string& name) {
  return forwarded(Op::kUnlink, "unlinkat", name, [&] { return base_.unlink_at(dir_fd, name); });
}

Status FaultEnv::remove_dir(const std::string& path) {
  // Shares kUnlink with unlink() and unlink_at(), so an Nth removal counts files and directories
  // together.
  return forwarded(Op::kUnlink, "rmdir", path, [&] { return base_.remove_dir(path); });
}

Status FaultEnv::mkdir(const std::string& path, mode_t mode) {
  std::lock_guard lock(mutex_);
  const Verdict verdict = decide(Op::kMkdir);
  if (verdict == Verdict::kFail) return injected("mkdir", path);
  auto made = base_.mkdir(path, mode);
  if (made.ok()) {
    const auto dir = key_of(path);
    const auto parent = dir_key(path);
    if (dir && parent) pending_.push_back(PendingName{PendingName::Kind::kMkdir, {}, path, *dir, {*parent}, std::nullopt, 0});
  }
  after(verdict);
  return made;
}

Result<FileStat> FaultEnv::lstat(const std::string& path) {
  return forwarded(Op::kStat, "statx", path, [&] { return base_.lstat(path); });
}

Result<std::string> FaultEnv::canonical(const std::string& path) {
  return forwarded(Op::kStat, "realpath", path, [&] { return base_.canonical(path); });
}

Result<FileStat> FaultEnv::stat(const std::string& path) {
  return forwarded(Op::kStat, "stat", path, [&] { return base_.stat(path); });
}

Result<FileStat> FaultEnv::fstat(int fd) {
  return forwarded(Op::kStat, "fstat", "", [&] { return base_.fstat(fd); });
}

Result<FileStat> FaultEnv::lstat_at(int dir_fd, const std::string& name) {
  return forwarded(Op::kStat, "fstatat", name, [&] { return base_.lstat_at(dir_fd, name); });
}

Status FaultEnv::lock(int fd) {
  return forwarded(Op::kLock, "flock", "", [&] { return base_.lock(fd); });
}

Result<std::vector<std::string>> FaultEnv::list(const std::string& dir) {
  return forwarded(Op::kList, "opendir", dir, [&] { return base_.list(dir); });
}

Status FaultEnv::admit(Op op, std::string_view path) {
  std::lock_guard lock(mutex_);
  const Verdict verdict = decide(op);
  if (verdict == Verdict::kFail) return injected(op_name(op), std::string(path));
  // The database layer performs the call itself after this answer; a crash planned for it
  // happens before the call, which the layer's own crash mode covers more exactly.
  after(verdict);
  return ok_status();
}

// --- Crash --------------------------------------------------------------------------------------

Status FaultEnv::crash() {
  std::lock_guard lock(mutex_);
  return crash_locked();
}

void FaultEnv::on_power_cut(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  power_cut_hook_ = std::move(hook);
}

// Leaves the plan, the counters and the hook as they are.
void FaultEnv::settle() {
  std::lock_guard lock(mutex_);
  unflushed_.clear();
  pending_.clear();
}

Status FaultEnv::crash_locked() {
  Status first;
  // Remembers the first error and lets the remaining undos go on.
  auto keep = [&first](Status status) {
    if (first.ok() && !status.ok()) first = std::move(status);
  };
  // Data first, while the files are still under the names the calls gave them.
  for (const auto& [key, record] : unflushed_) {
    for (const auto& name : record.names) {
      // A recorded name may since have gone or come to hold another file, so it is used only while
      // it still leads to this inode.
      if (key_of(name) != key) continue;
      auto fd = base_.open(name, O_WRONLY | O_TRUNC | O_NOFOLLOW);
      if (!fd.ok()) {
        keep(std::move(fd).error());
        break;
      }
      keep(base_.write(fd->get(), record.durable));
      keep(base_.sync(fd->get()));
      // One name is enough, since hard links share the content.
      break;
    }
  }
  unflushed_.clear();
  // Then the names, newest first.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    const PendingName& p = *it;
    if (key_of(p.to) != p.file) continue;
    switch (p.kind) {
      case PendingName::Kind::kCreate:
      case PendingName::Kind::kLink:
        keep(base_.unlink(p.to));
        break;
      case PendingName::Kind::kMkdir:
        // Entries created later inside the directory have been undone by now; if anything is still
        // in it, the directory stays.
        if (auto names = base_.list(p.to); names.ok() && names->empty()) keep(base_.remove_dir(p.to));
        break;
      case PendingName::Kind::kRename:
        if (base_.lstat(p.from).ok()) break;  // something holds the old name again: leave both
        keep(base_.rename(p.to, p.from));
        if (p.replaced) {
          // The rename back has freed this name. If that rename failed, O_EXCL makes the open fail
          // instead of overwriting the file still there.
          auto fd = base_.open(p.to, O_WRONLY | O_CREAT | O_EXCL, p.replaced_mode);
          if (!fd.ok()) {
            keep(std::move(fd).error());
            break;
          }
          keep(base_.write(fd->get(), *p.replaced));
          keep(base_.sync(fd->get()));
        }
        break;
    }
  }
  pending_.clear();
  return first;
}

}  // namespace velmora::fs
