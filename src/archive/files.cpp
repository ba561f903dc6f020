// Safe file publication and locking over the file-system seam: metadata that never follows a
// final symbolic link, O_CREAT|O_EXCL for exclusive creation, the full flush of files and
// directories, link for publication (it refuses an existing name, unlike rename), and an
// exclusive flock for the inter-process archive lock.
#include "archive/files.h"
#include "core/utf8.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include "core/unique.h"

namespace velmora::archive {
namespace {

constexpr char kNotUtf8[] = "Percorso non UTF-8 non supportato; scegli un altro nome";
constexpr char kWrongExtension[] = "Scegli un file con estensione .velmoranotes";
constexpr char kNotAbsolute[] = "Percorso archivio assoluto richiesto";
constexpr char kNotRegular[] = "Percorso non regolare: originale conservato";
constexpr char kNotFresh[] =
    "Destinazione o suoi dati recuperabili già presenti: scegli un nuovo nome; nessun file sovrascritto";
constexpr char kNoDirectory[] = "Directory assente";
constexpr char kSymlink[] = "Collegamento simbolico non consentito";
constexpr char kHardLinks[] =
    "L’archivio ha più collegamenti fisici (hard link). Crea una copia indipendente prima di aprirlo o "
    "ripristinarlo; nessun dato modificato.";
constexpr char kLockNotRegular[] = "Lock archivio non regolare";
constexpr char kAlreadyOpen[] = "L’archivio è già aperto in un’altra istanza. Chiudilo lì e riprova.";

constexpr char kStoreSyncDir[] = "Sincronizzazione directory (la sostituzione può essere già avvenuta)";

// The plain workspace store's form: "{operation}: {system text}. I file recuperabili sono conservati."
Error store_error(int error_number, const std::string& operation) {
  return Error::io(error_number,
                   operation + ": " + std::generic_category().message(error_number) + ". I file recuperabili sono conservati.");
}

using fs::io_error;

// The last component of `path`, trailing slashes ignored ("" for "/" or "").
std::string_view file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return {};
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of a file name: the text after its last dot. A name whose only dot is its first
// character (".velmoranotes") is a hidden file without an extension, and so are "." and "..".
std::optional<std::string_view> extension(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

using fs::parent_dir;

Status fsync_fd(int fd, const std::string& path) {
  auto synced = fs::env().sync(fd);
  if (!synced.ok()) return io_error(synced.error().code(), "fsync", path);
  return ok_status();
}

Result<UniqueFd> open_fd(const std::string& path, int flags, mode_t mode = 0) { return fs::env().open(path, flags, mode); }

// Copies everything readable from `from` into `to`.
Status copy_bytes(int from, const std::string& from_path, int to, const std::string& to_path) {
  char buffer[1 << 16];
  for (;;) {
    auto read = fs::env().read(from, std::span<char>(buffer, sizeof buffer));
    if (!read.ok()) return io_error(read.error().code(), "read", from_path);
    const std::size_t got = *read;
    if (got == 0) return ok_status();
    auto written = write_all(to, std::string_view(buffer, static_cast<std::size_t>(got)));
    if (!written.ok()) return io_error(written.error().code(), "write", to_path);
  }
}

// Whether `text` has the form of unique(): three decimal numbers joined by "-".
bool unique_text(std::string_view text) {
  int groups = 0;
  bool digits = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '-' && digits && groups < 2) {
      ++groups;
      digits = false;
    } else {
      return false;
    }
  }
  return groups == 2 && digits;
}

// A crash between the link and the unlink of publish() leaves the new archive under two names,
// the second one its own staging name (stage_path) in the same folder. That name is removed; any
// other second link is left for check_archive_links to refuse.
Status release_staging_link(const std::string& archive_path) {
  auto archive = identity(archive_path);
  if (!archive.ok() || archive->links != 2) return ok_status();
  const auto parent = parent_dir(archive_path);
  if (!parent) return ok_status();
  const std::string prefix = std::string(file_name(archive_path)) + ".";
  auto names = fs::env().list(*parent);
  if (!names.ok()) return ok_status();
  for (const std::string& name : *names) {
    if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    if (!unique_text(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4))) continue;
    const std::string staging = *parent + "/" + name;
    auto other = identity(staging);
    if (!other.ok() || !other->same_file(*archive)) continue;
    VL_RETURN_IF_ERROR(fs::env().unlink(staging));
    return sync_dir(*parent);
  }
  return ok_status();
}

}  // namespace

StagedFile::~StagedFile() {
  if (path_.empty()) return;
  (void)fs::env().unlink(path_);
  (void)fs::env().unlink(path_ + "-journal");
}

// --- Names -------------------------------------------------------------------------------------

std::string sibling(const std::string& path, const std::string& suffix) { return path + suffix; }

std::string stage_path(const std::string& path) { return sibling(path, "." + unique() + ".tmp"); }

// --- Checks ------------------------------------------------------------------------------------

Status validate_path(const std::string& path) {
  if (!valid_utf8(path)) return Error::message(kNotUtf8);
  const auto ext = extension(file_name(path));
  if (!ext || !equals_ascii_case_insensitive(*ext, "velmoranotes")) return Error::message(kWrongExtension);
  if (path.empty() || path.front() != '/') return Error::message(kNotAbsolute);
  return ok_status();
}

Status regular(const std::string& path) {
  auto info = fs::env().lstat(path);
  if (!info.ok()) return io_error(info.error().code(), "lstat", path);
  if (!info->is_regular()) return Error::message(kNotRegular);
  return ok_status();
}

Status fresh_destination(const std::string& path) {
  for (const char* suffix : {"", ".bak", "-journal", "-wal", "-shm", ".plaintext-cleanup.json"}) {
    const std::string candidate = sibling(path, suffix);
    auto info = fs::env().lstat(candidate);
    if (info.ok()) return Error::message(kNotFresh);
    if (info.error().code() != ENOENT) return io_error(info.error().code(), "lstat", candidate);
  }
  return ok_status();
}

// --- Creation, flushing, publication ------------------------------------------------------------

Result<UniqueFd> exclusive_file(const std::string& path) {
  // O_EXCL also refuses a dangling symbolic link, so nothing is ever created through one.
  return open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0600);
}

Status write_all(int fd, std::string_view bytes) { return fs::env().write(fd, bytes); }

Status sync_file(const std::string& path) {
  VL_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(path, O_RDONLY));
  VL_RETURN_IF_ERROR(fsync_fd(fd.get(), path));
  auto closed = fd.close();
  if (!closed.ok()) return io_error(closed.error().code(), "close", path);
  return ok_status();
}

Status sync_dir(const std::string& dir) {
  VL_ASSIGN_OR_RETURN(UniqueFd fd, open_fd(dir, O_RDONLY | O_DIRECTORY));
  return fsync_fd(fd.get(), dir);
}

Status publish(const std::string& staging, const std::string& final_path) {
  const auto parent = parent_dir(final_path);
  if (!parent) return Error::io(ENOENT, kNoDirectory);
  // link() fails with EEXIST when anything (even a dangling symbolic link) holds the name, so an
  // existing file is never replaced. A crash from here on leaves nothing at the final name or
  // the whole file under both names.
  VL_RETURN_IF_ERROR(fs::env().link(staging, final_path));
  // Until the staging name is gone the publication is taken back on failure: the staged file
  // still holds everything, and a caller that reports "not published" must not leave a second
  // copy under the final name (failing attempts would pile up copies).
  auto take_back = [&](Status failure) -> Status {
    (void)fs::env().unlink(final_path);
    (void)sync_dir(*parent);
    return failure;
  };
  if (Status synced = sync_dir(*parent); !synced.ok()) return take_back(std::move(synced));
  // ENOENT: an instance that opened the new archive meanwhile took the staging name for what a
  // crash here would have left, and removed it already.
  if (Status removed = fs::env().unlink(staging); !removed.ok() && removed.error().code() != ENOENT) {
    return take_back(std::move(removed));
  }
  const auto staging_parent = parent_dir(staging);
  if (staging_parent && *staging_parent != *parent) {
    // A staging name in another folder would survive a crash as a second link that nothing
    // recognises: its removal must be durable.
    VL_RETURN_IF_ERROR(sync_dir(*parent));
    return sync_dir(*staging_parent);
  }
  // The final name is durable since the first flush. This one only makes the staging name's
  // removal durable; if it fails, a crash can bring that name back beside the archive, where
  // ArchiveLock::acquire removes it. The publication itself has succeeded.
  (void)sync_dir(*parent);
  return ok_status();
}

Result<std::optional<std::string>> preserve(const std::string& path) {
  if (auto info = fs::env().lstat(path); !info.ok()) {
    if (info.error().code() == ENOENT) return std::optional<std::string>();
    return io_error(info.error().code(), "lstat", path);
  }
  VL_RETURN_IF_ERROR(regular(path));

  // O_NOFOLLOW: the name must still be the regular file just checked, not a link put in its place.
  VL_ASSIGN_OR_RETURN(UniqueFd source, open_fd(path, O_RDONLY | O_NOFOLLOW));
  const std::string kept = sibling(path, "." + unique() + ".preserved");
  VL_ASSIGN_OR_RETURN(UniqueFd copy, exclusive_file(kept));

  Status copied = copy_bytes(source.get(), path, copy.get(), kept);
  if (copied.ok()) copied = fsync_fd(copy.get(), kept);
  if (copied.ok()) {
    copied = copy.close();
    if (!copied.ok()) copied = io_error(copied.error().code(), "close", kept);
  }
  if (!copied.ok()) {
    // An incomplete kept copy would later pass for a faithful one; it is this call's own file.
    copy = UniqueFd();
    (void)fs::env().unlink(kept);
    return std::move(copied).error();
  }
  const auto parent = parent_dir(path);
  Status listed = parent ? sync_dir(*parent) : Status(Error::io(ENOENT, kNoDirectory));
  if (!listed.ok()) {
    // A kept copy whose name may vanish in a crash is not the promised one; the original stays.
    (void)fs::env().unlink(kept);
    return std::move(listed).error();
  }
  return std::optional<std::string>(kept);
}

Result<UniqueFd> store_exclusive_file(const std::string& path) {
  auto file = open_fd(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file.ok()) return store_error(file.error().code(), "Creazione file");
  return file;
}

Status store_sync_dir(const std::string& dir) {
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return store_error(fd.error().code(), kStoreSyncDir);
  auto synced = fsync_fd(fd->get(), dir);
  if (!synced.ok()) return store_error(synced.error().code(), kStoreSyncDir);
  return ok_status();
}

// --- Identity and locking ---------------------------------------------------------------------------

Result<FileIdentity> identity(const std::string& path) {
  auto info = fs::env().lstat(path);
  if (!info.ok()) return std::move(info).error();
  if (info->is_symlink()) return Error::message(kSymlink);
  FileIdentity id;
  id.device = static_cast<std::uint32_t>(info->device);
  id.inode = info->inode;
  // Saturate instead of wrapping: 65,536 links must not read as 0.
  id.links = static_cast<std::uint16_t>(std::min<std::uint64_t>(info->links, std::numeric_limits<std::uint16_t>::max()));
  id.created_ns = info->created_ns;
  return id;
}

Status check_archive_links(const std::string& path) {
  auto id = identity(path);
  if (!id.ok()) {
    if (id.error().is_io() && id.error().code() == ENOENT) return ok_status();
    return std::move(id).error();
  }
  if (id->links >= 2) return Error::message(kHardLinks);
  return ok_status();
}

Result<ArchiveLock> ArchiveLock::acquire(const std::string& archive_path) {
  const std::string lock_path = sibling(archive_path, ".lock");
  if (auto info = fs::env().lstat(lock_path); info.ok()) {
    if (!info->is_regular()) return Error::message(kLockNotRegular);
  } else if (info.error().code() != ENOENT) {
    return io_error(info.error().code(), "lstat", lock_path);
  }

  // No O_TRUNC: the file is shared with the holder. O_NOFOLLOW keeps a link placed after the check
  // from redirecting the open.
  auto opened = open_fd(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!opened.ok()) {
    if (opened.error().code() == ELOOP || opened.error().code() == EISDIR) return Error::message(kLockNotRegular);
    return std::move(opened).error();
  }
  UniqueFd fd = std::move(opened).value();
  auto info = fs::env().fstat(fd.get());
  if (!info.ok()) return io_error(info.error().code(), "fstat", lock_path);
  if (!info->is_regular()) return Error::message(kLockNotRegular);

  if (auto locked = fs::env().lock(fd.get()); !locked.ok()) {
    if (locked.error().code() == EWOULDBLOCK) return Error::message(kAlreadyOpen);
    return Error::message("Impossibile proteggere l’archivio con un lock: " +
                          std::generic_category().message(locked.error().code()) + ". Nessun dato modificato.");
  }

  // On failure `fd` closes here and the lock goes with it.
  VL_RETURN_IF_ERROR(release_staging_link(archive_path));
  VL_RETURN_IF_ERROR(check_archive_links(archive_path));
  return ArchiveLock(std::move(fd), lock_path);
}

}  // namespace velmora::archive
