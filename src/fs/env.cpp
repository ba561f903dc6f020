// The POSIX Env: the only place where the program calls the operating system's file functions.
// Every call that can be interrupted by a signal is retried on EINTR, except close(), which Linux
// completes even when it reports EINTR.
#include "fs/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace velmora::fs {
namespace {

std::string system_text(int error_number) { return std::generic_category().message(error_number); }

// Runs `call` until it does not fail with EINTR; returns its last result.
template <class Call>
auto retry(Call call) {
  // Any other failure returns at once with errno still set for the caller to read. The call is
  // repeated with the same arguments, so it must be one that can simply be run again.
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// created_ns stays empty, because struct stat has no birth time.
FileStat from_stat(const struct stat& info) {
  FileStat out;
  out.mode = info.st_mode;
  out.device = static_cast<std::uint64_t>(info.st_dev);
  out.inode = static_cast<std::uint64_t>(info.st_ino);
  out.links = static_cast<std::uint64_t>(info.st_nlink);
  out.size = static_cast<std::int64_t>(info.st_size);
  // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give 2,000,000,005.
  out.modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec;
  return out;
}

// Calls that take a path or name report it through io_error; those that get just a descriptor have
// no path to show, so their text is "<operation>: <system text>".
class PosixEnv final : public Env {
 public:
  Result<UniqueFd> open(const std::string& path, int flags, mode_t mode) override {
    // O_CLOEXEC keeps the descriptor from leaking into programs started with exec.
    const int fd = retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return io_error(errno, "open", path);
    return UniqueFd(fd);
  }

  Result<std::size_t> read(int fd, std::span<char> buffer) override {
    const ssize_t got = retry([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (got < 0) return Error::io(errno, "read: " + system_text(errno));
    return static_cast<std::size_t>(got);
  }

  Status write(int fd, std::string_view bytes) override {
    // If 4 of 10 bytes are written, the next call starts at the fifth. Empty input makes no system
    // call, and after an error the earlier part may already be in the file.
    while (!bytes.empty()) {
      const ssize_t wrote = retry([&] { return ::write(fd, bytes.data(), bytes.size()); });
      if (wrote < 0) return Error::io(errno, "write: " + system_text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return ok_status();
  }

  Status sync(int fd) override {
    if (retry([&] { return ::fsync(fd); }) != 0) return Error::io(errno, "fsync: " + system_text(errno));
    return ok_status();
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (retry([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) return io_error(errno, "rename " + from + " ->", to);
    return ok_status();
  }

  Status rename_new(const std::string& from, const std::string& to) override {
    // The kernel checks for `to` and renames in one step; a separate check would leave a gap in
    // which another process could create the name.
    if (retry([&] { return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE); }) != 0) {
      return io_error(errno, "rename " + from + " ->", to);
    }
    return ok_status();
  }

  Status link(const std::string& from, const std::string& to) override {
    if (retry([&] { return ::link(from.c_str(), to.c_str()); }) != 0) return io_error(errno, "link " + from + " ->", to);
    return ok_status();
  }

  Status unlink(const std::string& path) override {
    if (retry([&] { return ::unlink(path.c_str()); }) != 0) return io_error(errno, "unlink", path);
    return ok_status();
  }

  Status unlink_at(int dir_fd, const std::string& name) override {
    // With flags 0 a directory is refused, since removing one would need AT_REMOVEDIR.
    if (retry([&] { return ::unlinkat(dir_fd, name.c_str(), 0); }) != 0) return io_error(errno, "unlinkat", name);
    return ok_status();
  }

  Status remove_dir(const std::string& path) override {
    // rmdir takes an empty directory only, so the caller must remove the contents first.
    if (retry([&] { return ::rmdir(path.c_str()); }) != 0) return io_error(errno, "rmdir", path);
    return ok_status();
  }

  Status mkdir(const std::string& path, mode_t mode) override {
    if (retry([&] { return ::mkdir(path.c_str(), mode); }) != 0) return io_error(errno, "mkdir", path);
    return ok_status();
  }

  Result<std::string> canonical(const std::string& path) override {
    // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return io_error(errno, "realpath", path);
    return std::string(resolved.get());
  }

  Result<FileStat> lstat(const std::string& path) override {
    // statx gives the birth time as well; lstat where the kernel has no statx.
    struct statx info {};
    if (retry([&] { return ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &info); }) != 0) {
      // ENOSYS alone leads to the fallback; a missing file, for example, is reported straight
      // away.
      if (errno != ENOSYS) return io_error(errno, "statx", path);
      struct stat old {};
      if (retry([&] { return ::lstat(path.c_str(), &old); }) != 0) return io_error(errno, "lstat", path);
      return from_stat(old);
    }
    FileStat out;
    out.mode = info.stx_mode;
    // Rebuilds the st_dev form from its two halves, so the value can be compared with the device
    // from stat or fstat.
    out.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    out.inode = info.stx_ino;
    out.links = info.stx_nlink;
    out.size = static_cast<std::int64_t>(info.stx_size);
    out.modified_ns = static_cast<std::int64_t>(info.stx_mtime.tv_sec) * 1'000'000'000 + info.stx_mtime.tv_nsec;
    out.changed_ns = static_cast<std::int64_t>(info.stx_ctime.tv_sec) * 1'000'000'000 + info.stx_ctime.tv_nsec;
    // The mask tells whether the file system supplied a birth time. Without the check, a missing
    // one would look like the start of 1970.
    if (info.stx_mask & STATX_BTIME) {
      out.created_ns = static_cast<std::int64_t>(info.stx_btime.tv_sec) * 1'000'000'000 + info.stx_btime.tv_nsec;
    }
    return out;
  }

  // Like fstat and lstat_at, this goes through struct stat and leaves created_ns empty, even for
  // an entry whose birth time lstat reports.
  Result<FileStat> stat(const std::string& path) override {
    struct stat info {};
    if (retry([&] { return ::stat(path.c_str(), &info); }) != 0) return io_error(errno, "stat", path);
    return from_stat(info);
  }

  Result<FileStat> fstat(int fd) override {
    struct stat info {};
    if (retry([&] { return ::fstat(fd, &info); }) != 0) return Error::io(errno, "fstat: " + system_text(errno));
    return from_stat(info);
  }

  Result<FileStat> lstat_at(int dir_fd, const std::string& name) override {
    struct stat info {};
    if (retry([&] { return ::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW); }) != 0) {
      return io_error(errno, "fstatat", name);
    }
    return from_stat(info);
  }

  Status lock(int fd) override {
    // The lock belongs to the open file description, so it lasts until that is closed, and a
    // second open of the same file conflicts even within one process.
    if (retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return Error::io(errno, "flock: " + system_text(errno));
    return ok_status();
  }

  Result<std::vector<std::string>> list(const std::string& dir) override {
    struct CloseDir {
      void operator()(DIR* handle) const { ::closedir(handle); }
    };
    std::unique_ptr<DIR, CloseDir> handle(::opendir(dir.c_str()));
    if (!handle) return io_error(errno, "opendir", dir);
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on failure, and errno alone tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(handle.get());
      if (entry == nullptr) {
        if (errno != 0) return io_error(errno, "readdir", dir);
        return names;
      }
      const std::string_view name = entry->d_name;
      // The name is copied because the next readdir may overwrite the entry it points into.
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
};

std::atomic<Env*>& current() {
  // Being a local static, the pointer is set up on first use, so env() also works during the
  // initialisation of other globals.
  static std::atomic<Env*> pointer{&posix_env()};
  return pointer;
}

}  // namespace

bool FileStat::is_regular() const { return S_ISREG(mode); }
bool FileStat::is_directory() const { return S_ISDIR(mode); }
bool FileStat::is_symlink() const { return S_ISLNK(mode); }

const char* op_name(Op op) {
  // Indexed by the value of Op, so the order must match the enum: kSyncDir is 4 and gives
  // "sync_dir". A new kind needs its name here and a larger kOpCount; a forgotten name would leave
  // a null pointer.
  static constexpr const char* kNames[kOpCount] = {"open", "read",  "write", "sync", "sync_dir", "rename", "link",
                                                   "unlink", "mkdir", "stat", "lock", "list"};
  return kNames[static_cast<int>(op)];
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // On self-assignment the code below would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// A failed close is lost here; callers that need to know call close() first.
UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must now close the descriptor; this object becomes invalid and its destructor does
// nothing.
int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Status UniqueFd::close() {
  if (fd_ < 0) return ok_status();
  // Given up before the system call, so the destructor cannot close the same number again after it
  // has been reused for another file. A second close() finds -1 and succeeds.
  const int fd = release();
  // Linux frees the descriptor even when close() fails, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return Error::io(errno, "close: " + system_text(errno));
  return ok_status();
}

Status Env::admit(Op, std::string_view) { return ok_status(); }

Status Env::sync_dir(const std::string& dir) {
  VL_ASSIGN_OR_RETURN(UniqueFd fd, open(dir, O_RDONLY | O_DIRECTORY));
  auto synced = sync(fd.get());
  // The error of sync() names no path, so it is rebuilt from its code with the directory.
  if (!synced.ok()) return io_error(synced.error().code(), "fsync", dir);
  return ok_status();
}

Env& posix_env() {
  static PosixEnv instance;
  return instance;
}

// The acquire load pairs with the release in ScopedEnv, so a thread that sees the new pointer also
// sees the object behind it fully built.
Env& env() { return *current().load(std::memory_order_acquire); }

// The exchange returns the Env in force until now, which lets scopes nest. They must end in
// reverse order, and `replacement` must outlive its scope, since only its address is kept.
ScopedEnv::ScopedEnv(Env& replacement) : previous_(current().exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedEnv::~ScopedEnv() { current().store(previous_, std::memory_order_release); }

Error io_error(int error_number, const std::string& operation, const std::string& path) {
  // Operation "rename a ->" with path "b" gives "rename a -> b: <system text>".
  return Error::io(error_number, operation + " " + path + ": " + system_text(error_number));
}

// Starts at the descriptor's current offset and leaves the descriptor open.
Result<std::string> read_all(Env& env, int fd) {
  std::string out;
  char buffer[1 << 16];
  for (;;) {
    VL_ASSIGN_OR_RETURN(const std::size_t got, env.read(fd, std::span<char>(buffer, sizeof buffer)));
    // Only 0 means the end; a short read just leads to another round.
    if (got == 0) return out;
    out.append(buffer, got);
  }
}

// Works on the text alone: links and ".." are not resolved, so "a/.." gives "a". For "/a//b/" the
// trailing slash goes first, the cut at the last slash leaves "/a/", and the second trim gives
// "/a".
std::optional<std::string> parent_dir(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  std::string parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // For "/a" the only slash is at position 0, so the cut leaves nothing and the parent is the
  // root.
  return parent.empty() ? std::string("/") : parent;
}

}  // namespace velmora::fs
