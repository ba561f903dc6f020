/*
 * Measures, compares and deletes backup copies by two separate routes. The file route starts from
 * a path: metadata gives a stamp, the raw bytes give a digest, and copy_state() and remove_copy()
 * hold what is on disk against the values in a receipt. The database route starts from an open
 * connection and feeds rows instead of bytes into one SHA-256, table by table. No state is kept
 * between calls, and file system failures leave as errors built from the errno value.
 */
#include "backups/copies.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "archive/files.h"
#include "backups/service_state.h"
#include "core/sha256.h"
#include "fs/env.h"

namespace velmora::backups {
namespace {

using detail::message;
using detail::os_error;

constexpr std::size_t kChunk = 65'536;
constexpr int kRowsPerStatement = 256;

// A length-prefixed field, so that no two different rows hash the same bytes.
void field(Sha256& hash, char type, std::string_view bytes) {
  // ("ab","c") hashes as "t2:abt1:c" and ("a","bc") as "t1:at2:bc"; without the lengths both would
  // read "tabtc".
  const std::string head = std::string(1, type) + std::to_string(bytes.size()) + ":";
  hash.update(head);
  hash.update(bytes);
}

// The leading "R" marks where a row begins: one row (1,2) gives "Ri1:1i1:2", two rows (1) and (2)
// give "Ri1:1Ri1:2". The type letter keeps the integer 1 ("i1:1") apart from the text '1'
// ("t1:1").
void row(Sha256& hash, const archive::Statement& statement, int first_column) {
  const int columns = sqlite3_column_count(statement.get());
  hash.update("R");
  for (int column = first_column; column < columns; ++column) {
    switch (statement.column_type(column)) {
      case SQLITE_NULL: field(hash, 'n', ""); break;
      case SQLITE_INTEGER: field(hash, 'i', std::to_string(statement.column_int(column))); break;
      case SQLITE_FLOAT: {
        const double value = statement.column_double(column);
        // Takes the double's bytes as they lie in memory, so no decimal formatting can round two
        // close values to the same text.
        field(hash, 'f', std::string_view(reinterpret_cast<const char*>(&value), sizeof value));
        break;
      }
      case SQLITE_BLOB: field(hash, 'b', statement.column_blob(column)); break;
      default: field(hash, 't', statement.column_text(column)); break;
    }
  }
}

// "name" with embedded quotes doubled: a table name read from the file itself is never trusted
// as SQL text.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

// The name goes in first, so an empty table still counts and rows moved to another table change
// the digest.
Status hash_table(Sha256& hash, const archive::Connection& db, const std::string& name) {
  field(hash, 'T', name);
  auto chunked =
      archive::Statement::prepare(db, "SELECT rowid,* FROM " + quoted(name) + " WHERE rowid>?1 ORDER BY rowid LIMIT " +
                                          std::to_string(kRowsPerStatement));
  // Any failure to prepare leads here, not just a missing rowid; an error that also hits the
  // second statement is returned from there.
  if (!chunked.ok()) {
    // A table without rowid is keyed: one pass in key order. These are the index's small
    // bookkeeping tables.
    VL_ASSIGN_OR_RETURN(archive::Statement all, archive::Statement::prepare(db, "SELECT * FROM " + quoted(name)));
    for (;;) {
      VL_ASSIGN_OR_RETURN(const bool more, all.step());
      if (!more) return ok_status();
      row(hash, all, 0);
    }
  }
  // Rowids may be negative, so the scan starts from the lowest int64; starting from 0 would skip
  // them.
  std::int64_t after = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    VL_RETURN_IF_ERROR(chunked->reset());
    VL_RETURN_IF_ERROR(chunked->bind(1, after));
    int seen = 0;
    for (;;) {
      VL_ASSIGN_OR_RETURN(const bool more, chunked->step());
      if (!more) break;
      // The last rowid read becomes the strict lower bound of the next chunk, so gaps between
      // rowids do no harm. Column 0 is also hashed, as the row's first field.
      after = chunked->column_int(0);
      row(hash, *chunked, 0);
      ++seen;
    }
    // Finish the statement so that no read lock outlives the chunk.
    VL_RETURN_IF_ERROR(chunked->reset());
    // A short chunk is the last one: 600 rows are read as 256, 256 and 88, while 512 rows need a
    // third, empty chunk to end the loop.
    if (seen < kRowsPerStatement) return ok_status();
  }
}

}  // namespace

Result<Stamp> stamp(const std::string& path) {
  VL_RETURN_IF_ERROR(archive::regular(path));
  VL_RETURN_IF_ERROR(archive::check_archive_links(path));
  auto meta = fs::env().lstat(path);
  if (!meta.ok()) return os_error(meta.error().code());
  VL_ASSIGN_OR_RETURN(const Identity id, identity(path));
  Stamp out;
  // A file rewritten in place keeps its identity, so size and modification time are recorded
  // beside it.
  out.identity = id;
  out.size = static_cast<std::uint64_t>(meta->size);
  out.modified_ns = meta->modified_ns;
  return out;
}

Result<std::string> digest(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link. O_NONBLOCK keeps it from waiting on a pipe without a
  // writer, which the type check below then refuses.
  auto fd = fs::env().open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd.ok()) return os_error(fd.error().code());
  auto meta = fs::env().fstat(fd->get());
  if (!meta.ok()) return os_error(meta.error().code());
  if (!meta->is_regular()) return os_error(EINVAL);
  Sha256 hash;
  std::vector<char> chunk(kChunk);
  for (;;) {
    auto got = fs::env().read(fd->get(), chunk);
    if (!got.ok()) return os_error(got.error().code());
    if (*got == 0) break;
    hash.update(chunk.data(), *got);
  }
  return hash.hex();
}

CopyState copy_state(const Receipt& receipt) {
  if (auto meta = fs::env().lstat(receipt.path); !meta.ok()) {
    const int code = meta.error().code();
    // ENOTDIR counts as missing too: some parent in the path is no longer a folder. Any other
    // error, such as EACCES, says nothing about whether the copy exists.
    return code == ENOENT || code == ENOTDIR ? CopyState::kMissing : CopyState::kUnavailable;
  }
  const Result<Stamp> now = stamp(receipt.path);
  if (!now.ok()) return CopyState::kUnavailable;
  return *now == receipt.stamp ? CopyState::kVerifiedAtRecordedTime : CopyState::kChanged;
}

Result<std::string> content_digest(const archive::Connection& db) {
  std::vector<std::string> tables;
  {
    VL_ASSIGN_OR_RETURN(archive::Statement list,
                        archive::Statement::prepare(db,
                                                    "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT "
                                                    "LIKE 'sqlite\\_%' ESCAPE '\\' AND sql NOT LIKE 'CREATE VIRTUAL%' "
                                                    "ORDER BY name"));
    for (;;) {
      VL_ASSIGN_OR_RETURN(const bool more, list.step());
      if (!more) break;
      tables.push_back(list.column_text(0));
    }
  }
  Sha256 hash;
  for (const std::string& table : tables) VL_RETURN_IF_ERROR(hash_table(hash, db, table));
  return hash.hex();
}

Result<std::int64_t> data_version(const archive::Connection& db) {
  // A value has meaning only beside an earlier one from the same connection, whose own commits do
  // not change it.
  VL_ASSIGN_OR_RETURN(const auto version, archive::query_int(db, "PRAGMA data_version"));
  if (!version) return Error::sqlite(SQLITE_ERROR, "PRAGMA data_version answered nothing");
  return *version;
}

Status remove_copy(const Receipt& receipt) {
  const std::filesystem::path path(receipt.path);
  const std::string folder = path.parent_path().string();
  const std::string name = path.filename().string();
  fs::Env& env = fs::env();
  // Every later step goes through this descriptor, so renaming the folder meanwhile cannot lead
  // the check and the deletion to different places.
  auto dir = env.open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir.ok()) return os_error(dir.error().code());
  auto folder_meta = env.fstat(dir->get());
  if (!folder_meta.ok()) return os_error(folder_meta.error().code());
  auto file_meta = env.lstat_at(dir->get(), name);
  if (!file_meta.ok()) return os_error(file_meta.error().code());
  // An inode number is unique only within its device, so both are compared. Size and time are not
  // looked at here.
  if (!receipt.parent_identity || !receipt.stamp.identity || folder_meta->device != receipt.parent_identity->device ||
      folder_meta->inode != receipt.parent_identity->inode || file_meta->device != receipt.stamp.identity->device ||
      file_meta->inode != receipt.stamp.identity->inode || !file_meta->is_regular()) {
    return message("Proprietà o integrità del backup non dimostrabile: copia conservata");
  }
  if (auto removed = env.unlink_at(dir->get(), name); !removed.ok()) return os_error(removed.error().code());
  // If this flush fails the caller gets an error although the name is already gone from the
  // folder.
  if (auto synced = env.sync(dir->get()); !synced.ok()) return os_error(synced.error().code());
  return ok_status();
}

std::string_view copy_state_name(CopyState state) {
  switch (state) {
    case CopyState::kVerifiedAtRecordedTime: return "verified-at-recorded-time";
    case CopyState::kChanged: return "changed";
    case CopyState::kMissing: return "missing";
    case CopyState::kUnavailable: return "unavailable";
  }
  return "unavailable";
}

}  // namespace velmora::backups
