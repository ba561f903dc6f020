/*
 * Reads, creates, flushes, renames and copies the files of a workspace directory through
 * fs::env(), turning file system failures into results with a user-facing message. Reading checks
 * the entry twice, first by path and then by open descriptor, and caps the bytes it collects. A
 * new file is created exclusively and stays guarded by an archive::StagedFile until its data is
 * written, synced and closed, and only then does keep() let it stand. write_new_file does not
 * flush the directory entry, so a caller that needs the name to survive a crash must follow it
 * with sync_dir, as preserve does for its copy.
 */
#include "storage/workspace_files.h"

#include "archive/files.h"
#include "fs/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

namespace velmora::storage {
namespace {

using archive::UniqueFd;

// Shared by all threads of the process, so two calls in the same nanosecond still differ. It
// restarts at 0 in each process, where the process id and the time keep names apart.
std::atomic<std::uint64_t> store_counter{0};

// std::to_string has no overload for this type. Digits are put in front from the lowest up, so 120
// grows as "0", "20", "120"; zero is answered first because the loop would leave an empty string.
std::string decimal(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

std::string system_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(errno_value, buffer, sizeof buffer);
}

Status write_all(int fd, std::string_view bytes, std::string_view operation) {
  auto written = fs::env().write(fd, bytes);
  if (!written.ok()) return file_error(operation, written.error().code());
  return ok_status();
}

// Opens with the store's message for a failure.
Result<UniqueFd> open_as(const std::string& path, int flags, std::string_view operation, mode_t mode = 0) {
  // The mode counts only when the flags hold O_CREAT, so callers that open existing entries leave
  // it at 0.
  auto opened = fs::env().open(path, flags, mode);
  if (!opened.ok()) return file_error(operation, opened.error().code());
  return opened;
}

Status sync_as(int fd, std::string_view operation) {
  auto synced = fs::env().sync(fd);
  if (!synced.ok()) return file_error(operation, synced.error().code());
  return ok_status();
}

Error not_regular() { return Error::message("Percorso archivio non regolare; non viene sostituito"); }

}  // namespace

std::string store_unique() {
  // Relaxed order is enough: only the increment must be atomic, and no other data is published
  // through the counter.
  const std::uint64_t count = store_counter.fetch_add(1, std::memory_order_relaxed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge unsigned number,
  // so it becomes 0. Process 412 with counter 3 gives "412-{nanos}-3".
  return std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" +
         decimal(nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0) + "-" + std::to_string(count);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // A directory of "/" gains no second slash. An empty one gives "/name", a path from the root and
  // not a relative one.
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

Error file_error(std::string_view operation, int errno_value) {
  return Error::io(errno_value, std::string(operation) + ": " + system_text(errno_value) +
                                    ". I file recuperabili sono conservati.");
}

Result<std::optional<std::string>> read_raw(const std::string& path) {
  fs::Env& env = fs::env();
  if (const auto meta = env.lstat(path); !meta.ok()) {
    // Only ENOENT means "no document yet". Any other failure must stay an error, or a caller could
    // take an unreachable document for an absent one.
    if (meta.error().code() == ENOENT) return std::optional<std::string>();
    return file_error("Lettura metadati", meta.error().code());
  } else if (!meta->is_regular()) {
    return not_regular();
  }
  // O_NOFOLLOW and O_NONBLOCK: the entry may have been swapped for a link or a FIFO since lstat;
  // neither may be followed or block the reader.
  auto opened = env.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // An entry removed since the lstat ends here as an error, not as nullopt. One replaced by a
  // symbolic link gives ELOOP and gets the same refusal as a link seen by lstat.
  if (!opened.ok()) {
    if (opened.error().code() == ELOOP) return not_regular();
    return file_error("Lettura archivio", opened.error().code());
  }
  const UniqueFd fd = std::move(opened).value();
  const auto meta = env.fstat(fd.get());
  if (!meta.ok()) return file_error("Lettura archivio", meta.error().code());
  // A FIFO swapped in after the lstat opens without blocking, so this check on the descriptor is
  // what turns it away.
  if (!meta->is_regular()) return not_regular();
  if (static_cast<std::uint64_t>(meta->size) >= kMaxDocumentBytes) {
    return Error::message("Archivio troppo grande; originale conservato");
  }
  // The size cap is enforced on what is read, not on what stat said: the file may grow.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(meta->size));
  char chunk[65536];
  for (;;) {
    const auto got = env.read(fd.get(), chunk);
    if (!got.ok()) return file_error("Lettura archivio", got.error().code());
    if (*got == 0) break;
    bytes.append(chunk, *got);
    // The test follows the append, so the buffer can pass the cap by less than one chunk before
    // the read is refused.
    if (bytes.size() >= kMaxDocumentBytes) {
      return Error::message("Archivio troppo grande; originale conservato");
    }
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_valid(const std::string& path, const Validator& validate) {
  VL_ASSIGN_OR_RETURN(std::optional<std::string> text, read_raw(path));
  // An absent file is not judged: it comes back as a successful nullopt, so callers must test for
  // a value before using the text.
  if (text) VL_RETURN_IF_ERROR(validate(*text));
  return text;
}

Result<std::vector<std::string>> recoverable_files(const std::string& dir) {
  // Opening first tells a folder that cannot be read from a listing that breaks off.
  VL_RETURN_IF_ERROR(open_as(dir, O_RDONLY | O_DIRECTORY, "Lettura directory"));
  auto listed = fs::env().list(dir);
  if (!listed.ok()) return file_error("Elenco file recuperabili", listed.error().code());
  std::vector<std::string> names;
  for (std::string& name : *listed) {
    // The length test leaves out the document itself. Entries are matched by name alone, so a
    // directory with such a name would be listed too.
    if (name.size() > kDocumentName.size() && name.starts_with(kDocumentName)) names.push_back(std::move(name));
  }
  // std::string compares by unsigned bytes, which is the byte order.
  std::sort(names.begin(), names.end());
  return names;
}

Status write_new_file(const std::string& path, std::string_view bytes) {
  // The guard below must come after this open succeeds. If it existed earlier, an EEXIST failure
  // would remove the file that was already there.
  VL_ASSIGN_OR_RETURN(UniqueFd fd, open_as(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, "Creazione file", 0600));
  archive::StagedFile partial(path);
  VL_RETURN_IF_ERROR(write_all(fd.get(), bytes, "Scrittura/sincronizzazione temporaneo"));
  VL_RETURN_IF_ERROR(sync_as(fd.get(), "Scrittura/sincronizzazione temporaneo"));
  // Closing can still report a failed write, so it is done explicitly while the guard can remove
  // the file.
  if (Status closed = fd.close(); !closed.ok()) {
    return file_error("Scrittura/sincronizzazione temporaneo", closed.error().code());
  }
  partial.keep();
  return ok_status();
}

Status sync_file(const std::string& path, std::string_view operation) {
  // A read-only descriptor is enough, because syncing covers the file's data whichever descriptor
  // wrote it.
  VL_ASSIGN_OR_RETURN(const UniqueFd fd, open_as(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, operation));
  return sync_as(fd.get(), operation);
}

Status sync_dir(const std::string& dir) {
  static constexpr std::string_view kOperation =
      "Sincronizzazione directory (la sostituzione può essere già avvenuta)";
  VL_ASSIGN_OR_RETURN(const UniqueFd fd, open_as(dir, O_RDONLY | O_DIRECTORY, kOperation));
  return sync_as(fd.get(), kOperation);
}

// An existing `to` is replaced in one step. The new name is durable only once sync_dir has run on
// the directory.
Status rename_onto(const std::string& from, const std::string& to, std::string_view operation) {
  auto renamed = fs::env().rename(from, to);
  if (!renamed.ok()) return file_error(operation, renamed.error().code());
  return ok_status();
}

Status preserve(const std::string& dir, const std::string& name) {
  const std::string path = join(dir, name);
  fs::Env& env = fs::env();
  if (const auto meta = env.lstat(path); !meta.ok()) {
    if (meta.error().code() == ENOENT) return ok_status();
    return file_error("Metadati originale", meta.error().code());
  } else if (!meta->is_regular()) {
    return Error::message("Il file sospetto non è regolare: recupero manuale necessario");
  }
  VL_ASSIGN_OR_RETURN(const UniqueFd source,
                      open_as(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, "Apertura originale da conservare"));

  // The document name in front makes recoverable_files list the copy, even when `name` itself
  // lacks that prefix.
  const std::string kept =
      join(dir, std::string(kDocumentName) + "." + name + "." + store_unique() + ".preserved");
  VL_ASSIGN_OR_RETURN(UniqueFd copy, open_as(kept, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, "Creazione file", 0600));
  // An incomplete kept copy would later pass for a faithful one; the original stays in place.
  archive::StagedFile partial(kept);

  // The copy has no size cap and no validation, so a file that read_raw refuses as too large can
  // still be kept.
  char chunk[65536];
  for (;;) {
    const auto got = env.read(source.get(), chunk);
    if (!got.ok()) return file_error("Conservazione originale", got.error().code());
    if (*got == 0) break;
    VL_RETURN_IF_ERROR(write_all(copy.get(), std::string_view(chunk, *got), "Conservazione originale"));
  }
  VL_RETURN_IF_ERROR(sync_as(copy.get(), "Conservazione originale"));
  if (Status closed = copy.close(); !closed.ok()) {
    return file_error("Conservazione originale", closed.error().code());
  }
  // The directory is flushed before keep(), so success means that the copy's name is on disk as
  // well as its bytes. If this flush fails, the copy is removed and the caller must not replace
  // the original.
  VL_RETURN_IF_ERROR(sync_dir(dir));
  partial.keep();
  return ok_status();
}

}  // namespace velmora::storage
