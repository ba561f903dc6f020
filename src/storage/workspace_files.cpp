#include "storage/workspace_files.h"

#include "archive/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::atomic<std::uint64_t> store_counter{0};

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

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return file_error("Scrittura/sincronizzazione temporaneo", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return ok_status();
}

Error not_regular() { return Error::message("Percorso archivio non regolare; non viene sostituito"); }

}  // namespace

std::string store_unique() {
  const std::uint64_t count = store_counter.fetch_add(1, std::memory_order_relaxed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  return std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" +
         decimal(nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0) + "-" + std::to_string(count);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

Error file_error(std::string_view operation, int errno_value) {
  return Error::io(errno_value, std::string(operation) + ": " + system_text(errno_value) +
                                    ". I file recuperabili sono conservati.");
}

Result<std::optional<std::string>> read_raw(const std::string& path) {
  struct stat meta {};
  if (::lstat(path.c_str(), &meta) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return file_error("Lettura metadati", errno);
  }
  if (!S_ISREG(meta.st_mode)) return not_regular();
  // O_NOFOLLOW and O_NONBLOCK: the entry may have been swapped for a link or a FIFO since lstat;
  // neither may be followed or block the reader.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) {
    if (errno == ELOOP) return not_regular();
    return file_error("Lettura archivio", errno);
  }
  UniqueFd fd(raw);
  if (::fstat(fd.get(), &meta) != 0) return file_error("Lettura archivio", errno);
  if (!S_ISREG(meta.st_mode)) return not_regular();
  if (static_cast<std::uint64_t>(meta.st_size) >= kMaxDocumentBytes) {
    return Error::message("Archivio troppo grande; originale conservato");
  }
  // The size cap is enforced on what is read, not on what stat said: the file may grow.
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(meta.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return file_error("Lettura archivio", errno);
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    if (bytes.size() >= kMaxDocumentBytes) {
      return Error::message("Archivio troppo grande; originale conservato");
    }
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_valid(const std::string& path, const Validator& validate) {
  VL_ASSIGN_OR_RETURN(std::optional<std::string> text, read_raw(path));
  if (text) VL_RETURN_IF_ERROR(validate(*text));
  return text;
}

Result<std::vector<std::string>> recoverable_files(const std::string& dir) {
  std::unique_ptr<DIR, CloseDir> handle(::opendir(dir.c_str()));
  if (!handle) return file_error("Lettura directory", errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return file_error("Elenco file recuperabili", errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name.size() > kDocumentName.size() && name.starts_with(kDocumentName)) {
      names.emplace_back(name);
    }
  }
  // std::string compares by unsigned bytes, which is the byte order.
  std::sort(names.begin(), names.end());
  return names;
}

Status write_new_file(const std::string& path, std::string_view bytes) {
  const int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw < 0) return file_error("Creazione file", errno);
  UniqueFd fd(raw);
  VL_RETURN_IF_ERROR(write_all(fd.get(), bytes));
  if (::fsync(fd.get()) != 0) return file_error("Scrittura/sincronizzazione temporaneo", errno);
  if (Status closed = fd.close(); !closed.ok()) {
    return file_error("Scrittura/sincronizzazione temporaneo", closed.error().code());
  }
  return ok_status();
}

Status sync_file(const std::string& path, std::string_view operation) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw < 0) return file_error(operation, errno);
  UniqueFd fd(raw);
  if (::fsync(fd.get()) != 0) return file_error(operation, errno);
  return ok_status();
}

Status sync_dir(const std::string& dir) {
  static constexpr std::string_view kOperation =
      "Sincronizzazione directory (la sostituzione può essere già avvenuta)";
  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return file_error(kOperation, errno);
  UniqueFd fd(raw);
  if (::fsync(fd.get()) != 0) return file_error(kOperation, errno);
  return ok_status();
}

Status rename_onto(const std::string& from, const std::string& to, std::string_view operation) {
  if (::rename(from.c_str(), to.c_str()) != 0) return file_error(operation, errno);
  return ok_status();
}

Status preserve(const std::string& dir, const std::string& name) {
  const std::string path = join(dir, name);
  struct stat meta {};
  if (::lstat(path.c_str(), &meta) != 0) {
    if (errno == ENOENT) return ok_status();
    return file_error("Metadati originale", errno);
  }
  if (!S_ISREG(meta.st_mode)) {
    return Error::message("Il file sospetto non è regolare: recupero manuale necessario");
  }
  const int raw_source = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (raw_source < 0) return file_error("Apertura originale da conservare", errno);
  UniqueFd source(raw_source);

  const std::string kept =
      join(dir, std::string(kDocumentName) + "." + name + "." + store_unique() + ".preserved");
  const int raw_copy = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (raw_copy < 0) return file_error("Creazione file", errno);
  UniqueFd copy(raw_copy);

  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(source.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return file_error("Conservazione originale", errno);
    }
    if (got == 0) break;
    std::string_view rest(chunk, static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const ssize_t written = ::write(copy.get(), rest.data(), rest.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return file_error("Conservazione originale", errno);
      }
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
  }
  if (::fsync(copy.get()) != 0) return file_error("Conservazione originale", errno);
  if (Status closed = copy.close(); !closed.ok()) {
    return file_error("Conservazione originale", closed.error().code());
  }
  return sync_dir(dir);
}

}  // namespace velmora::storage
