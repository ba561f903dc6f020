// Asset files: capped reads, verified writes that keep a damaged file before replacing it, and the
// plain workspace store's two copies of every image.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "archive/files.h"
#include "assets/assets.h"
#include "core/sha256.h"
#include "fs/env.h"

namespace velmora::assets {
namespace {

// Reads and writes image files named by the digest of their content, so a copy can be proven by
// hashing it again. A write goes to a temporary beside the destination, is flushed, read back and
// compared, and only then renamed into place; a damaged file under that name is copied aside
// first. The store builds on this with two copies of an image: import writes the backup copy
// before the primary, get tries the primary before the backup, and restore rebuilds the primary
// from the copy that get returned.
std::string system_text(int error_number) { return std::generic_category().message(error_number); }

// "{process id}-{nanoseconds since the epoch}": the stem of an asset's temporary and kept names.
std::string process_time_stem() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 gives a negative count, which is written as 0 so that the stem keeps
  // its form: process 4242 would yield "4242-0".
  return std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" + std::to_string(nanos > 0 ? nanos : 0);
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".", so the result can always be opened as a
// directory.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens `path` for reading only when it is a regular file reached without a symbolic link.
Result<archive::UniqueFd> open_regular(const std::string& path) {
  // O_NONBLOCK: a FIFO put under an asset name must not hang the reader before it is refused.
  auto opened = fs::env().open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened.ok()) {
    // With O_NOFOLLOW the open fails with ELOOP when the last path component is a symbolic link.
    // It gets the same message as the other file types refused below.
    if (opened.error().code() == ELOOP) return Error::message("Asset non regolare");
    return std::move(opened).error();
  }
  archive::UniqueFd file = std::move(opened).value();
  // Asks about the open descriptor, not the path, so the answer holds for the file that will be
  // read even if the name is replaced meanwhile. A directory also opens for reading and is refused
  // here.
  const auto info = fs::env().fstat(file.get());
  if (!info.ok()) return fs::io_error(info.error().code(), "fstat", path);
  if (!info->is_regular()) return Error::message("Asset non regolare");
  return file;
}

// Copies the whole of `from` (however large) into a new file `to`, flushed.
Status copy_file(const std::string& from, const std::string& to) {
  // Streams in blocks of 65,536 bytes instead of calling read(), whose size cap would refuse an
  // oversized damaged file that has to be kept.
  VL_ASSIGN_OR_RETURN(archive::UniqueFd source, open_regular(from));
  VL_ASSIGN_OR_RETURN(archive::UniqueFd target, archive::exclusive_file(to));
  char buffer[1 << 16];
  for (;;) {
    const auto got = fs::env().read(source.get(), buffer);
    if (!got.ok()) return fs::io_error(got.error().code(), "read", from);
    if (*got == 0) break;
    VL_RETURN_IF_ERROR(archive::write_all(target.get(), std::string_view(buffer, *got)));
  }
  if (auto synced = fs::env().sync(target.get()); !synced.ok()) return fs::io_error(synced.error().code(), "fsync", to);
  // The result of closing is passed on because a write error may be reported only then.
  return target.close();
}

// Creates `dir` and any missing folder above it; an existing folder (not a file) is fine.
Status ensure_directory(const std::string& dir) {
  // The search starts at 1 to pass over a leading slash: "/a/b" is tried as "/a", then as "/a/b".
  // At the last step `slash` is npos and substr returns the whole path.
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (!prefix.empty()) {
      auto made = fs::env().mkdir(prefix, 0777);
      if (!made.ok() && made.error().code() != EEXIST) return Error::message("Directory asset: " + system_text(made.error().code()));
      if (!made.ok()) {
        // EEXIST says only that the name is taken. stat follows links, so a link to a directory is
        // accepted, while a plain file is reported as EEXIST.
        const auto info = fs::env().stat(prefix);
        if (!info.ok()) return Error::message("Directory asset: " + system_text(info.error().code()));
        if (!info->is_directory()) return Error::message("Directory asset: " + system_text(EEXIST));
      }
    }
    if (slash == std::string::npos) break;
  }
  return ok_status();
}

}  // namespace

Result<std::string> read(const std::string& path) {
  VL_ASSIGN_OR_RETURN(archive::UniqueFd file, open_regular(path));
  std::string bytes;
  char buffer[1 << 16];
  // One byte past the limit is enough to know the file is too large; more is never read.
  while (bytes.size() <= kMaxBytes) {
    // Near the limit the request shrinks: with 10 bytes still allowed it asks for 11, and
    // receiving the eleventh proves the file too large.
    const std::size_t want = std::min<std::size_t>(sizeof buffer, kMaxBytes + 1 - bytes.size());
    const auto got = fs::env().read(file.get(), std::span<char>(buffer, want));
    if (!got.ok()) return fs::io_error(got.error().code(), "read", path);
    if (*got == 0) break;
    bytes.append(buffer, *got);
  }
  if (bytes.size() > kMaxBytes) return Error::message("Asset troppo grande");
  return bytes;
}

// Success means that `dest` holds content with the digest `hash`. The destination keeps its old
// content until the final rename, so a failure in an earlier step leaves it as it was.
Status write_verified(const std::string& dest, std::string_view bytes, std::string_view hash) {
  bool exists = false;
  // lstat looks at the name itself, so a symbolic link is refused instead of followed, even when
  // its target is missing.
  if (const auto info = fs::env().lstat(dest); info.ok()) {
    if (!info->is_regular()) return Error::message("Destinazione asset non regolare: file conservato");
    exists = true;
  } else if (info.error().code() != ENOENT) {
    return fs::io_error(info.error().code(), "lstat", dest);
  }
  if (exists) {
    auto current = read(dest);
    // A good file is left untouched, which makes repeated imports cheap. One that is unreadable,
    // too large or has the wrong digest goes on to be replaced.
    if (current.ok() && digest(*current) == hash) return ok_status();
  }

  // The temporary and the preserved copy share this stem. Both lie in the destination's directory,
  // so the rename stays within one directory.
  const std::string stem = dest + "." + process_time_stem();
  const std::string temporary = stem + ".tmp";
  {
    auto created = archive::exclusive_file(temporary);
    if (!created.ok()) return Error::message("Creazione asset: " + system_text(created.error().code()));
    archive::UniqueFd file = std::move(created).value();
    Status written = archive::write_all(file.get(), bytes);
    // Each step runs only if the one before succeeded, so `written` keeps the first error.
    if (written.ok()) written = fs::env().sync(file.get());
    if (written.ok()) written = file.close();
    if (!written.ok()) {
      return Error::message("Scrittura asset fallita: " + system_text(written.error().code()) + "; temporaneo conservato");
    }
  }

  auto written_back = read(temporary);
  // The digest catches a caller whose bytes do not belong to `hash`, even if they were stored
  // perfectly; the comparison with `bytes` catches a bad write.
  if (!written_back.ok() || digest(*written_back) != hash || *written_back != bytes) {
    return Error::message("Verifica asset temporaneo fallita");
  }

  if (exists) {
    // The file under the name failed its digest: keep it before it is replaced.
    const Status kept = copy_file(dest, stem + ".preserved");
    if (!kept.ok()) return Error::message("Conservazione asset corrotto fallita: " + kept.error().text());
  }
  if (auto renamed = fs::env().rename(temporary, dest); !renamed.ok()) {
    return Error::message("Sostituzione asset fallita: " + system_text(renamed.error().code()) + "; file conservati");
  }
  // The file's own flush does not cover its directory entry; syncing the directory makes the
  // rename last through a power loss.
  return archive::sync_dir(parent_of(dest));
}

std::string AssetStore::primary_path(std::string_view hash) const { return root_ + "/assets/" + std::string(hash); }

std::string AssetStore::backup_path(std::string_view hash) const {
  return root_ + "/assets-backup/" + std::string(hash);
}

Result<StoredAsset> AssetStore::get(std::string_view hash) const {
  // The hash becomes part of a path, so its form is checked before either file is touched. "../x"
  // is refused here.
  if (!is_content_hash(hash)) return Error::message("Identificatore asset non valido");
  for (const bool from_backup : {false, true}) {
    auto bytes = read(from_backup ? backup_path(hash) : primary_path(hash));
    if (bytes.ok() && digest(*bytes) == hash) return StoredAsset{std::move(bytes).value(), from_backup};
  }
  return Error::message("Immagine " + std::string(hash) +
                        " mancante o corrotta in entrambe le copie. Riferimento conservato; reimporta il file "
                        "originale.");
}

Result<AssetMeta> AssetStore::import(std::string_view bytes) const {
  // Inspection comes first, so a refused image leaves no folders behind. It also supplies the id
  // used as file name and expected digest.
  VL_ASSIGN_OR_RETURN(AssetMeta meta, inspect(bytes));
  // The second copy first: when the primary one is written, a good copy already exists.
  VL_RETURN_IF_ERROR(ensure_directory(root_ + "/assets-backup"));
  VL_RETURN_IF_ERROR(write_verified(backup_path(meta.id), bytes, meta.id));
  VL_RETURN_IF_ERROR(ensure_directory(root_ + "/assets"));
  VL_RETURN_IF_ERROR(write_verified(primary_path(meta.id), bytes, meta.id));
  // The asset folders may be new, and their own entries live in the root directory.
  VL_RETURN_IF_ERROR(archive::sync_dir(root_));
  return meta;
}

// When the primary copy is already good, get returns it and write_verified finds nothing to do.
Status AssetStore::restore(std::string_view hash) const {
  VL_ASSIGN_OR_RETURN(StoredAsset stored, get(hash));
  VL_RETURN_IF_ERROR(ensure_directory(root_ + "/assets"));
  return write_verified(primary_path(hash), stored.bytes, hash);
}

// Covers the images the document refers to; a catalog entry that nothing refers to is not looked
// at. The first bad reference ends the check.
Status AssetStore::check_workspace(std::string_view document) const {
  VL_ASSIGN_OR_RETURN(Json parsed, parse_json(document));
  for (const std::string& hash : asset_refs(parsed)) {
    VL_ASSIGN_OR_RETURN(StoredAsset stored, get(hash));
    bool consistent = false;
    if (parsed.is_object() && parsed.contains("assets") && parsed["assets"].is_object()) {
      const Json& catalog = parsed["assets"];
      const auto entry = catalog.find(hash);
      if (entry != catalog.end() && entry->is_object()) {
        const auto length = entry->find("byteLength");
        // Only a non-negative integer counts: for a file of 68 bytes, 68 passes, while 68.0, "68"
        // and null do not.
        consistent = length != entry->end() && length->is_number_unsigned() &&
                     length->get<std::uint64_t>() == stored.bytes.size();
      }
    }
    if (!consistent) return Error::message("Metadati asset " + hash + " non coerenti");
  }
  return ok_status();
}

}  // namespace velmora::assets
